/*
 * Runs the resume and undo subcommands: each parses its words, settles which job is meant, hands
 * the work to the core and turns the result into printed lines and an exit status. Resume takes
 * the named job or, without a name, the only interrupted one; it then either discards that job and
 * ends, or prepares it and runs it with a progress display fed by a small sink. Undo passes the
 * optional name on and leaves the default to the core. Errors go to stderr and reports to stdout.
 */
#include "tools/recovery.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/jobs.hpp"
#include "core/transfer/resume.hpp"
#include "core/transfer/undo.hpp"
#include "tools/args.hpp"
#include "tools/interrupt.hpp"
#include "tools/progress.hpp"

namespace fernsift::cli {
namespace {

// The text starts with a line break, so that printing it right after the synopsis, which ends in
// one, leaves a blank line between them.
constexpr std::string_view kResumeHelp = R"(
Without JOB, lists the jobs that were interrupted (the process killed, the power cut) and, when
there is exactly one, takes it up. Finishing a job checks every copy it had published against its
source (read back from the device when it was a move or a strict job), removes the sources of a
move once their copies are checked, carries missing sidecars, does the files it never reached and
removes what it left half-written; the report covers the whole job. --discard only removes what
it left half-written (and puts back files it had kept aside); nothing else changes.

Exit status: 0 done, every file transferred; 1 a file failed or several jobs wait (name one);
2 no such job or wrong arguments; 130 cancelled (Ctrl-C).
)";

constexpr std::string_view kUndoHelp = R"(
Undoes a finished job (by default the last one): removes the copies it made that are still byte
for byte what it wrote, puts the files it took away (moved sources, replaced files) back from the
Trash to their places and puts back the output folder's SHA256SUMS as it was. Anything changed
since the job is left as it is and listed. An undo that was interrupted can be run again.

Exit status: 0 the folders are back as before the job; 1 something was kept (listed);
2 no job to undo or wrong arguments.
)";

// Returns the usage status so that a caller can print and leave in one statement. The views carry
// no terminating zero, hence the explicit lengths, which printf wants as int.
int usage_error(std::string_view command, std::string_view synopsis, const std::string& message) {
  std::fprintf(stderr, "fernsift-cli %.*s: %s\nUsage:\n%.*s\nTry 'fernsift-cli %.*s --help'.\n",
               static_cast<int>(command.size()), command.data(), message.c_str(),
               static_cast<int>(synopsis.size()), synopsis.data(),
               static_cast<int>(command.size()), command.data());
  return kExitUsage;
}

// Only exactly 1 takes the singular: 0 gives "0 files", 1 gives "1 file".
std::string plural(uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// The temporary strings around to_string live until printf returns, so their c_str pointers hold
// for the call. The casts make the counts match %llu whatever their own width.
void list_jobs(const std::vector<InterruptedJob>& jobs) {
  for (const auto& j : jobs) {
    std::printf("%s  %s %s into %s, started %s: %llu of %llu files published\n", j.id.c_str(),
                std::string(to_string(j.operationMode)).c_str(),
                std::string(to_string(j.verifyMode)).c_str(), j.outputDir.c_str(),
                j.startedAt.c_str(), static_cast<unsigned long long>(j.published),
                static_cast<unsigned long long>(j.total));
  }
}

}  // namespace

// A const at namespace scope is private to its source file by default; the extern declaration in
// the header is what makes this one visible to others.
const std::string_view kResumeSynopsis =
    "  fernsift-cli resume [--discard] [JOB]   finish or discard an interrupted job\n";
const std::string_view kUndoSynopsis =
    "  fernsift-cli undo [JOB]                 undo a finished job (default: the last)\n";

int run_resume(std::span<const std::string_view> words) {
  static constexpr OptionSpec kOptions[] = {{"discard", false}};
  const auto parsed = parse_args(words, kOptions);
  if (!parsed) return usage_error("resume", kResumeSynopsis, parsed.error());
  // Help is answered before the operands are counted, so --help works together with surplus words
  // too.
  if (parsed->help) {
    std::printf("Usage:\n%.*s%.*s", static_cast<int>(kResumeSynopsis.size()),
                kResumeSynopsis.data(), static_cast<int>(kResumeHelp.size()), kResumeHelp.data());
    return kExitOk;
  }
  if (parsed->operands.size() > 1) return usage_error("resume", kResumeSynopsis, "expected one JOB");
  std::string id;
  if (parsed->operands.empty()) {
    // Without a name the count decides: none is a success with nothing to do, several are listed
    // and end as incomplete because choosing would be a guess, and exactly one goes on.
    const auto jobs = interrupted_jobs();
    if (jobs.empty()) {
      std::puts("No interrupted job.");
      return kExitOk;
    }
    if (jobs.size() > 1) {
      std::puts("Interrupted jobs (name one):");
      list_jobs(jobs);
      return kExitIncomplete;
    }
    // Printed before the work starts, so the user sees which job was picked for them.
    list_jobs(jobs);
    id = jobs.front().id;
  } else {
    id = parsed->operands[0];
  }

  // Discarding runs no job, so this branch returns before the interrupt watcher and the job's
  // token are set up.
  if (parsed->has("discard")) {
    const auto d = discard_interrupted(id);
    if (!d) {
      std::fprintf(stderr, "fernsift-cli resume: %s\n", d.error().c_str());
      return kExitUsage;
    }
    std::printf("Discarded: %s removed, %s put back.\n",
                plural(d->temporaries, "temporary file", "temporary files").c_str(),
                plural(d->kept_restored, "kept file", "kept files").c_str());
    return kExitOk;
  }

  // Declared before the job's control, the display and the sink, so it is destroyed after them and
  // stays in place for the whole run.
  InterruptWatcher interrupts;
  auto prepared = prepare_resume(id);
  if (!prepared) {
    std::fprintf(stderr, "fernsift-cli resume: %s\n", prepared.error().c_str());
    return kExitUsage;
  }
  const auto control = enroll_job();
  // The mode comes from the interrupted job's own options, not from this command line; it only
  // chooses the wording here.
  const bool move = prepared->options.operationMode == OperationMode::move;
  // The terminal test is on stderr because the display writes there; sending stdout to a file does
  // not change it.
  ProgressDisplay progress(stderr, isatty(STDERR_FILENO) == 1, move ? "move" : "copy");
  // Adapts the core's typed progress calls to the display, which takes a named event with JSON. It
  // keeps only a reference, so the display has to be declared first and outlive it.
  class Sink final : public JobSink {
   public:
    explicit Sink(ProgressDisplay& p) : p_(p) {}
    void copy_progress(const CopyProgress& c) override { p_.on_event("copy-progress", to_json(c)); }
    void verify_progress(const VerifyProgress& v) override {
      p_.on_event("verify-progress", to_json(v));
    }

   private:
    ProgressDisplay& p_;
  } sink(progress);
  // The last argument points into prepared, which therefore has to stay alive and in place until
  // run_job returns.
  const auto report = run_job(prepared->options, control->token(), sink, &prepared->resume);
  // Ends the display before anything else is printed, on the error path as well as before the
  // report.
  progress.finish();
  if (!report) {
    std::fprintf(stderr, "fernsift-cli resume: %s\n", report.error().c_str());
    return kExitIncomplete;
  }
  for (const auto& f : report->failures) {
    std::printf("failed: %s: %s\n", f.filename.c_str(), f.reason.c_str());
  }
  // For a move with 3 of 4 files done and 1 skipped the line reads "Finished the interrupted job:
  // 3 files moved, 1 skipped, 0 failed (of 4) into DIR."
  std::string line = report->cancelled ? "Cancelled: " : "Finished the interrupted job: ";
  line += plural(report->succeeded, move ? "file moved" : "file copied",
                 move ? "files moved" : "files copied");
  line += ", " + std::to_string(report->skipped) + " skipped, " +
          std::to_string(report->failed) + " failed";
  // These two counts are left out when zero, unlike skipped and failed.
  if (report->copiedNotVerified) line += ", " + std::to_string(report->copiedNotVerified) + " not verified";
  if (report->notProcessed) line += ", " + std::to_string(report->notProcessed) + " not processed";
  line += " (of " + std::to_string(report->total) + ") into " + report->outputDir + ".";
  std::puts(line.c_str());
  // Cancellation is tested first, so a cancelled run with failed files still reports the cancelled
  // status.
  if (report->cancelled) return kExitCancelled;
  return report->failed > 0 ? kExitIncomplete : kExitOk;
}

int run_undo(std::span<const std::string_view> words) {
  const auto parsed = parse_args(words, {});
  if (!parsed) return usage_error("undo", kUndoSynopsis, parsed.error());
  if (parsed->help) {
    std::printf("Usage:\n%.*s%.*s", static_cast<int>(kUndoSynopsis.size()), kUndoSynopsis.data(),
                static_cast<int>(kUndoHelp.size()), kUndoHelp.data());
    return kExitOk;
  }
  if (parsed->operands.size() > 1) return usage_error("undo", kUndoSynopsis, "expected one JOB");
  // Left empty when no JOB is given, which is how undo_job is asked for its default.
  std::optional<std::string_view> id;
  if (!parsed->operands.empty()) id = parsed->operands[0];
  const auto r = undo_job(id);
  if (!r) {
    std::fprintf(stderr, "fernsift-cli undo: %s\n", r.error().c_str());
    return kExitUsage;
  }
  // What was kept is listed with its reason first, so the summary stays the last line.
  for (const auto& k : r->kept) std::printf("kept: %s: %s\n", k.path.c_str(), k.reason.c_str());
  std::printf("%s %s: %s removed, %s put back%s.\n", r->complete ? "Undone" : "Partly undone",
              r->jobId.c_str(), plural(r->outputsRemoved, "copy", "copies").c_str(),
              plural(r->restored, "file", "files").c_str(),
              r->manifestRestored ? ", SHA256SUMS as it was" : "");
  // A partial undo is a result, not an error: it prints its report above and only the status
  // differs.
  return r->complete ? kExitOk : kExitIncomplete;
}

}  // namespace fernsift::cli
