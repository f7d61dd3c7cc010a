#include "core/transfer/commands.hpp"

namespace fernsift {
namespace {

// The job's sink on the wire: each record encoded as its event, and remembered by the job's
// control for current_job.
class WireSink final : public JobSink {
 public:
  WireSink(const EventSink& emit, JobControl& job) : emit_(emit), job_(job) {}
  void copy_progress(const CopyProgress& p) override { send("copy-progress", to_json(p)); }
  void verify_progress(const VerifyProgress& p) override { send("verify-progress", to_json(p)); }
  void completed(const CopyReport& r) override {
    JsonWriter w;
    w.begin_object().key("report");
    write_json(w, r);
    w.end_object();
    send("copy-completed", std::move(w).take());
  }

 private:
  void send(std::string_view event, const std::string& payload) {
    job_.note_event(event, payload);
    if (emit_) emit_(event, payload);
  }
  const EventSink& emit_;
  JobControl& job_;
};

std::string describe(const JobOptions& o) {
  JsonWriter w;
  w.begin_object().key("outputDir").value(o.outputDir);
  w.key("verifyMode").value(to_string(o.verifyMode));
  w.key("operationMode").value(to_string(o.operationMode));
  w.key("conflictMode").value(to_string(o.conflictMode));
  w.key("copySidecarXmp").value(o.copySidecarXmp);
  w.key("parallelCount")
      .value(o.parallelCount ? std::optional<uint64_t>(*o.parallelCount) : std::nullopt);
  w.end_object();
  return std::move(w).take();
}

std::expected<CopyReport, std::string> run_described(const JobOptions& o, const EventSink& emit,
                                                     JobControl& job) {
  job.set_description(describe(o), o.files.size());
  WireSink sink(emit, job);
  return run_job(o, job.token(), sink);
}

}  // namespace

std::expected<CopyReport, std::string> execute_copy(const JobOptions& options,
                                                    const EventSink& emit,
                                                    std::shared_ptr<JobControl> job) {
  if (!job) job = enroll_job();
  return run_described(options, emit, *job);
}

CommandOutcome command_execute_copy(const ArgReader& args, const EventSink& emit, JobControl& job) {
  JobOptions o;
  auto files = args.list("files", decode_copy_task);
  if (!files) return std::unexpected(files.error());
  o.files = std::move(*files);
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
  o.parallelCount = *parallel;

  auto report = run_described(o, emit, job);
  if (!report) return std::unexpected(std::move(report.error()));
  return to_json(*report);
}

CommandOutcome command_cancel_copy(const ArgReader&, const EventSink&) {
  stop_all_jobs();
  return std::string("null");
}

CommandOutcome command_current_job(const ArgReader&, const EventSink&) {
  return current_job_json();
}

}  // namespace fernsift
