// The wire face of the transfer engine: decodes execute_copy's arguments, turns the job's typed
// progress and report into the JSON events "copy-progress", "verify-progress" and
// "copy-completed", and answers cancel_copy (stops every running job) and current_job (the
// running job's latest state, for a page that was re-created).
#pragma once

#include <expected>
#include <memory>

#include "core/dispatcher.hpp"
#include "core/jobs.hpp"
#include "core/transfer/job.hpp"

namespace fernsift {

CommandOutcome command_execute_copy(const ArgReader& args, const EventSink& emit, JobControl& job);
CommandOutcome command_cancel_copy(const ArgReader& args, const EventSink& emit);
CommandOutcome command_current_job(const ArgReader& args, const EventSink& emit);
// The newest kept job report, or null.
CommandOutcome command_last_report(const ArgReader& args, const EventSink& emit);
// Saves the newest kept report to `path` as "csv" or "json".
CommandOutcome command_save_report(const ArgReader& args, const EventSink& emit);
// Reads every file a folder's SHA256SUMS lists back from the device ("folder-verify-progress"
// after each); stopped by cancel_copy like a job.
CommandOutcome command_verify_folder(const ArgReader& args, const EventSink& emit, JobControl& job);

// Everything of execute_copy's arguments but the file list, into `o`: the job's settings as
// write_job_settings writes them.
std::expected<void, std::string> decode_job_settings(const ArgReader& args, JobOptions& o);

// Jobs interrupted by a crash: {"jobs":[{id, outputDir, operationMode, verifyMode, total,
// published, startedAt}]}, newest first.
CommandOutcome command_interrupted_jobs(const ArgReader& args, const EventSink& emit);
// {"id", "action": "finish"|"discard"}: finish runs as execute_copy does (the same events and
// answer, a report of the whole job); discard answers what it cleaned.
CommandOutcome command_resume_job(const ArgReader& args, const EventSink& emit, JobControl& job);
// {"id"?}: undoes the job (default the last finished one), with "undo-progress" events.
CommandOutcome command_undo_job(const ArgReader& args, const EventSink& emit);

// A whole job with its events as JSON, under a control enrolled for it (one is made when none
// is given). For the CLI and tests; the window goes through the dispatcher.
std::expected<CopyReport, std::string> execute_copy(const JobOptions& options,
                                                    const EventSink& emit,
                                                    std::shared_ptr<JobControl> job = nullptr);

}  // namespace fernsift
