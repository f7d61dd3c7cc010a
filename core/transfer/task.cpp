#include "core/transfer/task.hpp"

#include "core/transfer/verify.hpp"

namespace fernsift {
namespace {

void send_copy_progress(TransferJob& job, const std::string& name) {
  std::lock_guard lock(job.progress_mutex);
  CopyProgress p;
  p.completed = job.completed.fetch_add(1) + 1;
  p.total = job.total;
  p.bytesCopied = job.bytesCopied.load();
  p.totalBytes = job.totalBytes;
  p.currentFile = name;
  const Rate rate = rate_rule(p.bytesCopied, p.totalBytes, job.startedAt, Clock::now());
  p.speedBps = rate.speedBps;
  p.etaSecs = rate.etaSecs;
  job.send(p);
}

std::string changed_kept(const std::string& path) {
  return "Source changed during transfer; kept: " + path;
}

// Makes the output folder's new entries durable before a source, the only other copy, goes.
os::Error sync_output(TransferJob& job) { return os::sync_folder(job.output.folder); }

// Carries the sidecar of `source` along. The failure list is locked for the whole step.
void transfer_sidecar(TransferJob& job, const SourceRef& source) {
  const JobOptions& o = job.options;
  const auto sidecar = find_sidecar(source.path);
  if (!sidecar) return;
  std::lock_guard failures_lock(job.failures_mutex);
  auto& failures = job.failures;
  Resolution dest = job.output.names.claim(o.outputDir, sidecar->name, o.conflictMode);
  if (dest.kind == Resolution::Kind::skip) return;
  if (dest.kind == Resolution::Kind::failure) {
    failures.push_back({sidecar->name, "XMP: " + dest.name});
    return;
  }
  const bool move = o.operationMode == OperationMode::move;
  // Sidecars are checked and flushed like pictures: a move deletes the only other copy of the
  // edits.
  const CopyRequest request{.source = sidecar->path,
                            .wanted_name = sidecar->name,
                            .mode = o.conflictMode,
                            .destination = dest,
                            .want_digest = false,
                            .sync_data = true,
                            .check_before_publish = true};
  CopyOutcome copied = copy_to_output(request, job.output, job.stop);
  if (copied.status == CopyOutcome::Status::failed) {
    failures.push_back({sidecar->name, "XMP: " + reason_text(*copied.failure)});
    return;
  }
  if (copied.status == CopyOutcome::Status::skipped) return;
  if (!move) return;
  if (os::Error e = sync_output(job); e != 0) {
    failures.push_back(
        {sidecar->name, "Failed to delete XMP source after move: " + os::error_text(e)});
    return;
  }
  const Removal r =
      remove_source_if_unchanged(copied.source->ref, &copied.source->folder, &copied.source->file);
  if (r.outcome == RemoveOutcome::changed) {
    failures.push_back({sidecar->name, "XMP: " + changed_kept(sidecar->path)});
  } else if (r.outcome == RemoveOutcome::failed) {
    failures.push_back(
        {sidecar->name, "Failed to delete XMP source after move: " + os::error_text(r.error)});
  }
}

}  // namespace

void finish_checked_file(TransferJob& job, const SourceRef& source, const std::string& name,
                         const os::Folder* folder, const os::File* still_open) {
  const JobOptions& o = job.options;
  if (o.operationMode == OperationMode::move) {
    os::Error error = sync_output(job);
    RemoveOutcome outcome = RemoveOutcome::failed;
    if (error == 0) {
      const Removal r = remove_source_if_unchanged(source, folder, still_open);
      outcome = r.outcome;
      error = r.error;
    }
    if (outcome == RemoveOutcome::changed) {
      // Someone edited, replaced or moved the source after it was read: the copy holds the old
      // version, the source the new one. Both stay; the move did not happen.
      job.succeeded.subtract();
      job.failed.add();
      job.record_failure(name, changed_kept(source.path));
      return;
    }
    if (outcome == RemoveOutcome::failed) {
      job.record_failure(name, "Failed to delete source file after copy: " + os::error_text(error));
    }
  }
  if (o.copySidecarXmp) transfer_sidecar(job, source);
}

void transfer_file(TransferJob& job, const CopyTask& task) {
  if (job.cancelled()) {
    job.notStarted.fetch_add(1);
    return;
  }
  const JobOptions& o = job.options;
  const std::string& name = task.destinationFilename;

  if (!is_plain_file_name(name)) {
    job.failed.add();
    job.record_failure(name, "Invalid destination file name: " + name);
    send_copy_progress(job, name);
    return;
  }

  Resolution dest = job.output.names.claim(o.outputDir, name, o.conflictMode);
  if (dest.kind == Resolution::Kind::skip) {
    job.skipped.add();
    send_copy_progress(job, name);
    return;
  }
  if (dest.kind == Resolution::Kind::failure) {
    std::lock_guard failures(job.failures_mutex);
    job.failures.push_back({name, dest.name});
    job.failed.add();
    job.completed.fetch_add(1);
    return;
  }

  const bool strict = o.verifyMode == VerifyMode::strict;
  const CopyRequest request{.source = task.sourcePath,
                            .wanted_name = name,
                            .mode = o.conflictMode,
                            .destination = dest,
                            .want_digest = strict,
                            .sync_data = !strict,
                            .check_before_publish = !strict,
                            .keep_replaced = strict};
  CopyOutcome copied = copy_to_output(request, job.output, job.stop);
  if (copied.status == CopyOutcome::Status::failed) {
    // A copy that failed its check counts its bytes as copied, as before the check existed.
    const Cause cause = copied.failure->cause;
    if (cause == Cause::mismatch || cause == Cause::check_read) {
      job.bytesCopied.fetch_add(copied.bytes);
    }
    job.failed.add();
    job.record_failure(name, reason_text(*copied.failure));
    send_copy_progress(job, name);
    return;
  }
  if (copied.status == CopyOutcome::Status::skipped) {
    job.skipped.add();
    send_copy_progress(job, name);
    return;
  }

  job.bytesCopied.fetch_add(copied.bytes);

  if (strict) {
    // Succeeded only once the verification phase has read it back.
    job.unflushed.store(true);
    std::lock_guard lock(job.pending_mutex);
    job.pendingVerifications.push_back({copied.source->ref, copied.destination.name,
                                        copied.destination.path, copied.digest.value(),
                                        copied.written, std::move(copied.backup)});
  } else {
    job.succeeded.add();
    finish_checked_file(job, copied.source->ref, name, &copied.source->folder,
                        &copied.source->file);
  }
  send_copy_progress(job, name);
}

}  // namespace fernsift
