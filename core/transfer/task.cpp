#include "core/transfer/task.hpp"

#include "core/transfer/batch.hpp"
#include "core/transfer/checker.hpp"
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
                         const os::Folder* folder, const os::File* still_open, bool output_synced) {
  const JobOptions& o = job.options;
  if (o.operationMode == OperationMode::move) {
    os::Error error = output_synced ? 0 : sync_output(job);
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

namespace {

// Tallies a copy that ended before it was published.
void count_unpublished(TransferJob& job, const std::string& name, const CopyOutcome& outcome) {
  if (outcome.status == CopyOutcome::Status::skipped) {
    job.record_skip(name);
    return;
  }
  // A copy that failed its check counts its bytes as copied, as before the check existed.
  const Cause cause = outcome.failure->cause;
  if (cause == Cause::mismatch || cause == Cause::check_read) {
    job.bytesCopied.fetch_add(outcome.bytes);
  }
  job.failed.add();
  job.record_failure(name, reason_text(*outcome.failure));
}

// Tallies a publish and starts what follows it: a strict copy waits for its check; a normal one
// was checked already, so a move's source may go. `counted_bytes`: the bytes were added to the
// job's count when the copy was prepared.
void finish_published(TransferJob& job, const std::string& name, CopyOutcome copied,
                      bool output_synced, bool counted_bytes = false) {
  if (copied.status != CopyOutcome::Status::copied) {
    count_unpublished(job, name, copied);
    return;
  }
  if (!counted_bytes) job.bytesCopied.fetch_add(copied.bytes);
  if (job.options.verifyMode == VerifyMode::strict) {
    // Succeeded only once its check has read it back; a strict job always has its checker.
    PendingVerification entry{
        copied.source->ref,    copied.destination.name, copied.destination.path,
        copied.digest.value(), copied.written,          std::move(copied.backup),
        copied.bytes};
    job.checker->add(std::move(entry));
    return;
  }
  job.succeeded.add();
  finish_checked_file(job, copied.source->ref, name, &copied.source->folder, &copied.source->file,
                      output_synced);
}

// Makes a batch of prepared normal copies durable with one flush, names them, and then — after
// one flush of the output folder, so the new names survive a power cut — lets moved sources go.
void publish_batch(TransferJob& job, std::vector<WaitingCopy> batch) {
  if (batch.empty()) return;
  const std::vector<os::Error> flushed = make_durable(job.output.folder, batch);
  std::vector<CopyOutcome> outcomes;
  outcomes.reserve(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    if (flushed[i] != 0) {
      CopyOutcome failed;
      failed.failure = failure(Cause::flush, flushed[i]);
      outcomes.push_back(std::move(failed));
      PreparedCopy dropped(std::move(batch[i].copy));  // its temporary file goes
      continue;
    }
    outcomes.push_back(publish_copy(std::move(batch[i].copy), true));
  }
  bool synced = false;
  if (job.options.operationMode == OperationMode::move) {
    synced = sync_output(job) == 0;
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    finish_published(job, batch[i].task->destinationFilename, std::move(outcomes[i]), synced, true);
  }
}

}  // namespace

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
    job.record_skip(name);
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
  auto prepared = prepare_copy(request, job.output, job.stop);
  if (!prepared) {
    count_unpublished(job, name, prepared.error());
    send_copy_progress(job, name);
    return;
  }
  if (strict) {
    finish_published(job, name, publish_copy(std::move(*prepared), false), false);
    send_copy_progress(job, name);
    return;
  }
  // A normal copy is complete and checked: it waits for the batch's flush to be named.
  job.bytesCopied.fetch_add(prepared->bytes);
  send_copy_progress(job, name);
  auto full = job.batch.add({&task, std::move(*prepared)});
  if (!full.empty()) publish_batch(job, std::move(full));
}

void publish_waiting(TransferJob& job) { publish_batch(job, job.batch.take_all()); }

}  // namespace fernsift
