#include "core/transfer/checker.hpp"

#include "core/test_seam.hpp"

#include <utility>

#include "core/text.hpp"
#include "core/transfer/batch.hpp"
#include "core/transfer/dispose.hpp"
#include "core/transfer/publish.hpp"
#include "core/transfer/task.hpp"
#include "core/transfer/verify.hpp"

namespace fernsift {
namespace {

constexpr auto kGatherTime = std::chrono::milliseconds(50);
constexpr uint64_t kCheckBatchBytes = 32ull << 20;

}  // namespace

StrictChecker::StrictChecker(TransferJob& job, unsigned threads)
    : job_(job), started_(Clock::now()) {
  try {
    for (unsigned t = 0; t < threads; ++t) threads_.emplace_back([this] { run(); });
  } catch (...) {
    // Fewer threads than asked; finish() checks on the caller's thread when none started.
  }
}

StrictChecker::~StrictChecker() { finish(); }

void StrictChecker::send_start() {
  if (started_event_) return;
  started_event_ = true;
  VerifyProgress first;
  {
    std::lock_guard totals(mutex_);
    first.total = total_;
    first.totalBytes = total_bytes_;
  }
  job_.send(first);
}

void StrictChecker::add(PendingVerification entry) {
  {
    std::lock_guard lock(mutex_);
    ++total_;
    total_bytes_ += entry.bytes;
    waiting_bytes_ += entry.bytes;
    waiting_.push_back(std::move(entry));
  }
  {
    std::lock_guard progress(job_.progress_mutex);
    send_start();
  }
  ready_.notify_one();
}

void StrictChecker::finish() {
  {
    std::lock_guard lock(mutex_);
    if (closed_ && threads_.empty()) return;
    closed_ = true;
  }
  ready_.notify_all();
  if (threads_.empty()) run();
  threads_.clear();  // joins
  {
    std::lock_guard progress(job_.progress_mutex);
    send_start();
    VerifyProgress last;
    last.completed = checked_;
    last.total = total_;
    last.bytesVerified = bytes_checked_;
    last.totalBytes = total_bytes_;
    last.etaSecs = 0;
    job_.send(last);
  }
  std::lock_guard lock(mutex_);
  std::lock_guard pending(job_.pending_mutex);
  for (auto& e : waiting_) {
    // A copy left unchecked is read back whole whenever it is checked.
    e.readback.reset();
    job_.pendingVerifications.push_back(std::move(e));
  }
  waiting_.clear();
}

void StrictChecker::run() {
  for (;;) {
    std::vector<PendingVerification> batch;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return closed_ || !waiting_.empty() || job_.cancelled(); });
      // Let a batch gather for a moment: small copies come quickly, and one flush for many of
      // them is what saves the time; a big copy fills the batch by its bytes alone.
      ready_.wait_for(lock, kGatherTime, [&] {
        return closed_ || job_.cancelled() || waiting_.size() >= kBatchFiles ||
               waiting_bytes_ >= kCheckBatchBytes;
      });
      if (job_.cancelled() || waiting_.empty()) return;
      while (!waiting_.empty() && batch.size() < kBatchFiles) {
        waiting_bytes_ -= waiting_.front().bytes;
        batch.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
      }
    }
    // One flush writes the whole batch to the device. When it fails, each copy is flushed on
    // its own, so that the error is charged to its file; when it works, nothing is left for them
    // to write (and a write the device lost is what the read-back below is there to find).
    if (job_.output.journal) job_.output.journal->sync();
    const bool written_back = batch.size() > 1 && os::sync_filesystem(job_.output.folder) == 0;
    bool synced = false;
    if (job_.options.operationMode == OperationMode::move) {
      synced = os::sync_folder(job_.output.folder) == 0;
    }
    // Every copy of the batch is dropped from the cache and its read from the device started
    // before the first is read, so the device serves them together instead of one at a time.
    std::vector<std::expected<os::File, Failure>> opened;
    opened.reserve(batch.size());
    uint64_t prefetched = 0;
    for (const PendingVerification& e : batch) {
      const bool prefetch = batch.size() > 1 && prefetched + e.bytes <= kCheckBatchBytes;
      if (prefetch) prefetched += e.bytes;
      opened.push_back(begin_strict_check(e.path, e.written, written_back, prefetch));
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      if (job_.cancelled()) {
        std::lock_guard lock(mutex_);
        for (size_t j = batch.size(); j-- > i;) {
          waiting_bytes_ += batch[j].bytes;
          waiting_.push_front(std::move(batch[j]));
        }
        return;
      }
      check(batch[i], synced, std::move(opened[i]));
    }
  }
}

namespace {

// Reading the copy back may have moved its access time: it gets the source's times again.
void restore_times(const os::Folder& folder, const PendingVerification& e) {
  const auto file = os::open_read_at(folder, e.name);
  if (!file) return;
  const auto now = os::info(*file);
  if (!now || !now->same_file(e.written)) return;
  os::set_times(*file, e.source.file.accessed, e.source.file.modified);
}

}  // namespace

void StrictChecker::check(PendingVerification& e, bool output_synced,
                          std::expected<os::File, Failure> opened) {
  const uint64_t size = e.bytes;
  std::string name = e.name;
  if (!is_valid_utf8(name)) name.clear();
  const auto verdict = [&]() -> std::expected<void, Failure> {
    if (!opened) return std::unexpected(opened.error());
    return end_strict_check(*opened, e.path, e.transferDigest, e.readback ? &*e.readback : nullptr);
  }();
  e.readback.reset();
  FileResult& result = job_.results[e.task];
  {
    std::lock_guard lock(job_.progress_mutex);
    send_start();
    VerifyProgress p;
    p.completed = ++checked_;
    bytes_checked_ += size;
    p.bytesVerified = bytes_checked_;
    p.currentFile = name;
    {
      std::lock_guard totals(mutex_);
      p.total = total_;
      p.totalBytes = total_bytes_;
    }
    const Rate rate = rate_rule(p.bytesVerified, p.totalBytes, started_, Clock::now());
    p.speedBps = rate.speedBps;
    p.etaSecs = rate.etaSecs;
    job_.send(p);
  }
  if (!verdict) {
    // A copy that does not match its source must not stand under a final name; the source
    // stays where it is, and so do its companions.
    e.after = {};
    withdraw_published(job_.output.folder, e.name, e.written, e.backup, job_.output.journal);
    e.backup.clear();
    if (e.replacedTrashed) {
      // The replaced file went to the trash before the copy took its name: it comes back.
      if (restore_from_trash(*e.replacedTrashed, job_.output.folder, e.name) == 0) {
        result.replacedTrashed.reset();
      }
    }
    result.outcome = FileOutcome::failed;
    result.reason = reason_text(verdict.error());
    result.destination.reset();
    job_.failed.add();
    job_.record_failure(name, result.reason);
    return;
  }
  if (job_.output.journal) job_.output.journal->verified(e.name, e.source.path);
  crash_point("verified");
  const Disposed replaced = dispose_backup(job_.output, e.backup, e.name);
  note_replaced(job_, e.task, replaced.trashed, replaced.no_trash, e.path);
  e.backup.clear();
  result.outcome = FileOutcome::succeeded;
  result.reason.clear();
  result.verification = VerifyLevel::readback;
  job_.succeeded.add();
  restore_times(job_.output.folder, e);
  finish_checked_file(job_, e.task, e.source, name, nullptr, nullptr, std::exchange(e.after, {}),
                      output_synced);
}

}  // namespace fernsift
