// The process-wide cancellation flag: raised by cancel_copy (or SIGINT in the CLI), lowered by
// every new transfer job. Constant-initialised, so a signal handler may store to it.
#pragma once

#include <atomic>

namespace fernsift {

std::atomic<bool>& cancellation_flag() noexcept;

inline void raise_cancellation() noexcept { cancellation_flag().exchange(true); }
inline void clear_cancellation() noexcept { cancellation_flag().exchange(false); }
inline bool cancellation_requested() noexcept { return cancellation_flag().load(); }

}  // namespace fernsift
