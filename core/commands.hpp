// Command bodies: decode the arguments in their contract order, call the plain function behind
// the command, encode its answer.
#pragma once

#include "core/dispatcher.hpp"

namespace fernsift {

CommandOutcome command_scan_source_folder(const ArgReader& args, const EventSink& emit);
CommandOutcome stream_scan_source_folder(const ArgReader& args, const EventSink& emit,
                                         const AnswerSink& answer);
CommandOutcome command_scan_target_folder(const ArgReader& args, const EventSink& emit);
CommandOutcome stream_scan_target_folder(const ArgReader& args, const EventSink& emit,
                                         const AnswerSink& answer);
CommandOutcome command_parse_list_file(const ArgReader& args, const EventSink& emit);
// Names pasted as text rather than read from a file; the same rules and answer.
CommandOutcome command_parse_list_text(const ArgReader& args, const EventSink& emit);
// The embedded preview of a file as {url, width, height} (a data URL), or null.
CommandOutcome command_candidate_preview(const ArgReader& args, const EventSink& emit);
CommandOutcome command_match_files(const ArgReader& args, const EventSink& emit);

}  // namespace fernsift
