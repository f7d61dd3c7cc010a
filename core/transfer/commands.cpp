/*
 * Turns command arguments into calls on the transfer engine and answers with JSON text, or with an
 * error text. A copy or a resumed job goes through run_described, which records the settings with
 * the job's control before run_job starts. During the run WireSink encodes each record, notes it
 * with the control and emits it. The sink also stores the finished report for the commands that
 * later show or save it, and hands the caller's version back as the command's answer.
 */
#include "core/transfer/commands.hpp"

#include "core/history.hpp"
#include "core/report_file.hpp"
#include "core/transfer/resume.hpp"
#include "core/transfer/reverify.hpp"
#include "core/transfer/undo.hpp"

namespace fernsift {
namespace {

// The job's sink on the wire: each record encoded as its event, and remembered by the job's
// control for current_job.
class WireSink final : public JobSink {
 public:
  WireSink(const EventSink& emit, JobControl& job, ReportFiles listed = ReportFiles::all)
      : emit_(emit), job_(job), listed_(listed) {}
  void copy_progress(const CopyProgress& p) override { send("copy-progress", to_json(p)); }
  void verify_progress(const VerifyProgress& p) override { send("verify-progress", to_json(p)); }
  // The history keeps the report with every task; the event and the command's answer list the
  // files their caller asked for (the same text when it asked for all).
  void completed(const CopyReport& r) override {
    JsonWriter w;
    w.begin_object().key("report");
    // The offsets around the nested report let one encoding serve twice: the whole payload is the
    // event, and the slice from start to end, without the wrapping object, becomes the answer.
    const size_t start = w.str().size();
    write_json(w, r, listed_);
    const size_t end = w.str().size();
    w.end_object();
    std::string payload = std::move(w).take();
    send("copy-completed", payload);
    report_ = payload.substr(start, end - start);
    if (listed_ == ReportFiles::all) {
      keep_report(report_, r.finishedAt);
    } else {
      // report_ lacks the files the caller did not ask for, so the full report is encoded
      // separately. Storing the short one would leave a later request for all files, or a saved
      // report, incomplete.
      JsonWriter full;
      write_json(full, r, ReportFiles::all);
      keep_report(full.str(), r.finishedAt);
    }
  }
  // Moves the text out, so call it once, after the run; it is empty if completed() was never
  // called.
  std::string take_report() { return std::move(report_); }

 private:
  void send(std::string_view event, const std::string& payload) {
    // Noted before it is emitted, so a receiver that reacts by asking for the current job finds
    // this event already recorded.
    job_.note_event(event, payload);
    if (emit_) emit_(event, payload);
  }
  // A reference, so the caller's EventSink must outlive this sink. It may be empty; events are
  // then noted but sent nowhere.
  const EventSink& emit_;
  JobControl& job_;
  ReportFiles listed_;
  std::string report_;
};

// The optional argument "reportFiles": "all" (the default) or "notable".
std::expected<ReportFiles, std::string> decode_report_files(const ArgReader& args) {
  // Two layers: the outer one holds a decoding error, the inner one is empty when the argument is
  // absent.
  auto text = args.optional("reportFiles", decode_text);
  if (!text) return std::unexpected(text.error());
  if (!*text || **text == "all") return ReportFiles::all;
  if (**text == "notable") return ReportFiles::notable;
  return std::unexpected(args.error("reportFiles", "unknown value \"" + **text + "\""));
}

std::string describe(const JobOptions& o) {
  JsonWriter w;
  write_job_settings(w, o);
  return std::move(w).take();
}

// Blocks until the job has ended. The description is set first so that it is there while the job
// runs. `resume` stays null for a new job.
std::expected<CopyReport, std::string> run_described(const JobOptions& o, WireSink& sink,
                                                     JobControl& job, Resume* resume = nullptr) {
  job.set_description(describe(o), o.files.size());
  return run_job(o, job.token(), sink, resume);
}

}  // namespace

// Fills `o` field by field and returns at the first error, so after a failure `o` is partly set
// and must not be run. `o.files` is left alone: a caller has to fill it separately.
std::expected<void, std::string> decode_job_settings(const ArgReader& args, JobOptions& o) {
  auto output_dir = args.required("outputDir", decode_path);
  if (!output_dir) return std::unexpected(output_dir.error());
  o.outputDir = std::move(*output_dir);
  auto verify = args.required("verifyMode", decode_verify_mode);
  if (!verify) return std::unexpected(verify.error());
  o.verifyMode = *verify;
  auto operation = args.required("operationMode", decode_operation_mode);
  if (!operation) return std::unexpected(operation.error());
  o.operationMode = *operation;
  auto conflict = args.required("conflictMode", decode_conflict_mode);
  if (!conflict) return std::unexpected(conflict.error());
  o.conflictMode = *conflict;
  auto sidecar = args.required("copySidecarXmp", decode_bool);
  if (!sidecar) return std::unexpected(sidecar.error());
  o.copySidecarXmp = *sidecar;
  auto parallel = args.optional("parallelCount", decode_u32);
  if (!parallel) return std::unexpected(parallel.error());
  // Stored as an optional: an absent count is passed on as absent instead of being given a default
  // here.
  o.parallelCount = *parallel;
  auto shot_files = args.optional("copyShotFiles", decode_bool);
  if (!shot_files) return std::unexpected(shot_files.error());
  o.copyShotFiles = shot_files->value_or(false);
  auto manifest = args.optional("writeManifest", decode_bool);
  if (!manifest) return std::unexpected(manifest.error());
  // Absent stays distinct from an explicit false, unlike copyShotFiles above, where absent means
  // false.
  o.manifest = *manifest;
  auto moved = args.optional("movedSources", decode_moved_sources);
  if (!moved) return std::unexpected(moved.error());
  // Without the argument, moved sources go to the trash, the choice that can still be taken back.
  o.movedSources = moved->value_or(MovedSources::trash);

  return {};
}

std::expected<CopyReport, std::string> execute_copy(const JobOptions& options,
                                                    const EventSink& emit,
                                                    std::shared_ptr<JobControl> job) {
  // The sink and the run use the control by reference, and this function's shared_ptr keeps it
  // alive until the run returns.
  if (!job) job = enroll_job();
  WireSink sink(emit, *job);
  return run_described(options, sink, *job);
}

CommandOutcome command_execute_copy(const ArgReader& args, const EventSink& emit, JobControl& job) {
  JobOptions o;
  auto files = args.list("files", decode_copy_task);
  if (!files) return std::unexpected(files.error());
  o.files = std::move(*files);
  if (auto settings = decode_job_settings(args, o); !settings) {
    return std::unexpected(settings.error());
  }

  // Decoded before the run, so a bad value is refused before any file is touched rather than after
  // the copying.
  auto listed = decode_report_files(args);
  if (!listed) return std::unexpected(listed.error());

  WireSink sink(emit, job, *listed);
  auto report = run_described(o, sink, job);
  if (!report) return std::unexpected(std::move(report.error()));
  return sink.take_report();
}

CommandOutcome command_last_report(const ArgReader& args, const EventSink&) {
  auto listed = decode_report_files(args);
  if (!listed) return std::unexpected(listed.error());
  auto kept = last_report();
  if (!kept) return std::string("null");
  // The kept report lists every file, so it can be returned as it is; the notable form is derived
  // from it on request.
  if (*listed == ReportFiles::all) return std::move(*kept);
  auto notable = report_notable(*kept);
  if (!notable) return std::unexpected(std::move(notable.error()));
  return std::move(*notable);
}

CommandOutcome command_save_report(const ArgReader& args, const EventSink&) {
  auto path = args.required("path", decode_path);
  if (!path) return std::unexpected(path.error());
  auto format = args.required("format", decode_text);
  if (!format) return std::unexpected(format.error());
  // An unknown format is refused here, so the code below can treat anything other than "csv" as
  // "json".
  if (*format != "csv" && *format != "json") {
    return std::unexpected(args.error("format", "unknown value \"" + *format + "\""));
  }
  const auto kept = last_report();
  if (!kept) return std::unexpected(std::string("No job report kept"));
  std::string csv;
  if (*format == "csv") {
    auto table = report_csv(*kept);
    if (!table) return std::unexpected(std::move(table.error()));
    csv = std::move(*table);
  }
  // Both branches give a view: of `csv`, declared outside the if so that it lives long enough, or
  // of the kept JSON, which is written unchanged.
  auto saved = save_text_file(*path, *format == "csv" ? std::string_view(csv) : *kept);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return std::string("null");
}

CommandOutcome command_verify_folder(const ArgReader& args, const EventSink& emit,
                                     JobControl& job) {
  auto path = args.required("path", decode_path);
  if (!path) return std::unexpected(path.error());
  // Only the running totals are sent as events; the per-file record is ignored. The lambda holds
  // `emit` by reference, which is fine because it is used only during check_folder.
  const FolderCheckSink progress = [&](const FolderCheckProgress& p, const CheckedFile&) {
    if (emit) emit("folder-verify-progress", to_json(p));
  };
  auto checked = check_folder(*path, job.token(), progress);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return to_json(*checked);
}

CommandOutcome command_cancel_copy(const ArgReader&, const EventSink&) {
  // Takes no job id: the stop goes to every job.
  stop_all_jobs();
  return std::string("null");
}

CommandOutcome command_current_job(const ArgReader&, const EventSink&) {
  return current_job_json();
}

CommandOutcome command_interrupted_jobs(const ArgReader&, const EventSink&) {
  JsonWriter w;
  // With nothing interrupted the answer is an object with an empty "jobs" array, not null. Each
  // "id" is what command_resume_job expects.
  w.begin_object().key("jobs").begin_array();
  for (const auto& j : interrupted_jobs()) {
    w.begin_object().key("id").value(j.id).key("outputDir").value(j.outputDir);
    w.key("operationMode").value(to_string(j.operationMode));
    w.key("verifyMode").value(to_string(j.verifyMode));
    w.key("total").value(j.total).key("published").value(j.published);
    w.key("startedAt").value(j.startedAt).end_object();
  }
  w.end_array().end_object();
  return std::move(w).take();
}

CommandOutcome command_resume_job(const ArgReader& args, const EventSink& emit, JobControl& job) {
  auto id = args.required("id", decode_text);
  if (!id) return std::unexpected(id.error());
  auto action = args.required("action", decode_text);
  if (!action) return std::unexpected(action.error());
  // Discarding runs no job: it answers with its own counts and returns before reportFiles is read,
  // so that argument matters only for "finish".
  if (*action == "discard") {
    auto d = discard_interrupted(*id);
    if (!d) return std::unexpected(std::move(d.error()));
    JsonWriter w;
    w.begin_object().key("discarded").value(true);
    w.key("temporariesRemoved").value(d->temporaries);
    w.key("keptRestored").value(d->kept_restored).end_object();
    return std::move(w).take();
  }
  if (*action != "finish") {
    return std::unexpected(args.error("action", "unknown value \"" + *action + "\""));
  }
  auto listed = decode_report_files(args);
  if (!listed) return std::unexpected(listed.error());
  auto prepared = prepare_resume(*id);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  WireSink sink(emit, job, *listed);
  // run_job receives a pointer into `prepared`, which therefore has to stay alive until the run
  // returns. The options come from the interrupted job, not from this command's arguments.
  auto report = run_described(prepared->options, sink, job, &prepared->resume);
  if (!report) return std::unexpected(std::move(report.error()));
  return sink.take_report();
}

CommandOutcome command_undo_job(const ArgReader& args, const EventSink& emit) {
  auto id = args.optional("id", decode_text);
  if (!id) return std::unexpected(id.error());
  const UndoProgress progress = [&](uint64_t done, uint64_t total) {
    if (!emit) return;
    JsonWriter w;
    w.begin_object().key("done").value(done).key("total").value(total).end_object();
    emit("undo-progress", w.str());
  };
  // The view points into `id`, which outlives the call. Without an id, nullopt leaves the choice
  // of job to undo_job.
  auto undone = undo_job(*id ? std::optional<std::string_view>(**id) : std::nullopt, progress);
  if (!undone) return std::unexpected(std::move(undone.error()));
  return to_json(*undone);
}

}  // namespace fernsift
