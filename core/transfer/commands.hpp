// The command bodies of the transfer engine: execute_copy runs a whole job on the calling
// thread; cancel_copy raises the process-wide cancellation flag and answers at once.
#pragma once

#include "core/dispatcher.hpp"

namespace fernsift {

CommandOutcome command_execute_copy(const ArgReader& args, const EventSink& emit);
CommandOutcome command_cancel_copy(const ArgReader& args, const EventSink& emit);

}  // namespace fernsift
