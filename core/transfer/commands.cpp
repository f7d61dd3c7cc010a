#include "core/transfer/commands.hpp"

#include "core/cancel.hpp"
#include "core/transfer/job.hpp"

namespace fernsift {

CommandOutcome command_execute_copy(const ArgReader& args, const EventSink& emit) {
  JobOptions o;
  auto files = args.list("files", decode_copy_task);
  if (!files) return std::unexpected(files.error());
  o.files = std::move(*files);
  auto output_dir = args.required("outputDir", decode_text);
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

  auto report = execute_copy(o, emit);
  if (!report) return std::unexpected(std::move(report.error()));
  return to_json(*report);
}

CommandOutcome command_cancel_copy(const ArgReader&, const EventSink&) {
  raise_cancellation();
  return std::string("null");
}

}  // namespace fernsift
