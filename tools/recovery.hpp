// `fernsift-cli resume [--discard] [JOB]`: finishes (or discards) a job that was interrupted;
// `fernsift-cli undo [JOB]`: undoes a finished job, by default the last one.
#pragma once

#include <span>
#include <string_view>

namespace fernsift::cli {

extern const std::string_view kResumeSynopsis;
extern const std::string_view kUndoSynopsis;

int run_resume(std::span<const std::string_view> words);
int run_undo(std::span<const std::string_view> words);

}  // namespace fernsift::cli
