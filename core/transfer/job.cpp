#include "core/transfer/job.hpp"

#include <unistd.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>

#include "core/cancel.hpp"
#include "core/text.hpp"
#include "core/transfer/copy.hpp"
#include "core/transfer/naming.hpp"

namespace fernsift {
namespace {

// Runs work(i) for i in 0..count-1, in order of starting, with at most `parallel` at once.
template <class Work>
void run_bounded(size_t count, unsigned parallel, Work work) {
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i);
  };
  std::vector<std::jthread> threads;
  const size_t wanted = std::min<size_t>(parallel, count);
  try {
    threads.reserve(wanted);
    for (size_t t = 0; t < wanted; ++t) threads.emplace_back(worker);
  } catch (...) {
    // Not every thread could start; the ones that did, and this one, share the rest.
  }
  if (threads.empty()) worker();
}

// Remembers the file at `path` as a source of the job; answers its size (0 when it cannot be
// read), so one metadata query serves both the measuring and the protection of sources.
uint64_t remember_source(TransferJob& job, const std::string& path) {
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0) return 0;
  job.sources.emplace(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
  return st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

void verify_phase(TransferJob& job, unsigned parallel) {
  std::vector<PendingVerification> entries;
  {
    std::lock_guard lock(job.pending_mutex);
    entries = job.pendingVerifications;
  }
  const uint64_t verify_total = entries.size();
  uint64_t verify_total_bytes = 0;
  for (const auto& e : entries) verify_total_bytes += file_size_or_zero(e.destination);

  uint64_t verified_count = 0;  // under progress_mutex
  std::atomic<uint64_t> bytes_verified{0};
  const Clock::time_point verify_started_at = Clock::now();

  VerifyProgress first;
  first.total = verify_total;
  first.totalBytes = verify_total_bytes;
  job.send("verify-progress", to_json(first));

  const JobOptions& o = job.options;
  run_bounded(entries.size(), parallel, [&](size_t i) {
    if (job.cancelled()) return;
    const PendingVerification& e = entries[i];
    const uint64_t size = file_size_or_zero(e.destination);
    std::string name(final_component(e.destination));
    if (!is_valid_utf8(name)) name.clear();
    const bool ok = strict_verification(e.destination, e.transferDigest);
    {
      std::lock_guard lock(job.progress_mutex);
      VerifyProgress p;
      p.completed = ++verified_count;
      p.total = verify_total;
      p.currentFile = name;
      p.bytesVerified = bytes_verified.fetch_add(size) + size;
      p.totalBytes = verify_total_bytes;
      const Rate rate =
          rate_rule(p.bytesVerified, verify_total_bytes, verify_started_at, Clock::now());
      p.speedBps = rate.speedBps;
      p.etaSecs = rate.etaSecs;
      job.send("verify-progress", to_json(p));
    }
    if (!ok) {
      // A copy that does not match its source must not stand under a final name; the source
      // stays where it is.
      withdraw_published(e);
      job.succeeded.subtract();
      job.failed.add();
      job.record_failure(name, "Strict verify: data mismatch");
      return;
    }
    if (o.operationMode == OperationMode::move) {
      if (int err = delete_source_after_copy(o.outputDir, e.source); err != 0) {
        job.record_failure(name, "Failed to delete source file after copy: " + system_text(err));
      }
    }
    if (o.copySidecarXmp) {
      std::lock_guard lock(job.failures_mutex);
      transfer_sidecar(job, e.source, job.failures);
    }
  });

  VerifyProgress last;
  last.completed = verify_total;
  last.total = verify_total;
  last.bytesVerified = bytes_verified.load();
  last.totalBytes = verify_total_bytes;
  last.etaSecs = 0;
  job.send("verify-progress", to_json(last));
}

// Makes sure something exists at the output path; the error text when it cannot be made.
std::optional<std::string> prepare_output_folder(const std::string& dir) {
  const std::string prefix = "Failed to create output folder: ";
  // An empty path would quietly mean the current folder; a NUL would cut the path short.
  if (dir.empty()) return prefix + system_text(ENOENT);
  if (dir.find('\0') != std::string::npos) return prefix + system_text(EINVAL);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return std::nullopt;
  try {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return prefix + system_text(ec.value());
    return std::nullopt;
  } catch (...) {
    return prefix + "background task failed";
  }
}

}  // namespace

unsigned effective_parallelism(std::optional<uint32_t> parallel_count) noexcept {
  if (!parallel_count) return 4;
  return static_cast<unsigned>(std::clamp<uint32_t>(*parallel_count, 1, 8));
}

Rate rate_rule(uint64_t bytes, uint64_t total, Clock::time_point started, Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - started).count();
  Rate r;
  if (elapsed > 0) {
    const double speed = static_cast<double>(bytes) / elapsed;
    // 2^64 as a double; anything at or above it saturates.
    constexpr double kLimit = 18446744073709551616.0;
    if (!(speed > 0)) {
      r.speedBps = 0;
    } else if (speed >= kLimit) {
      r.speedBps = std::numeric_limits<uint64_t>::max();
    } else {
      r.speedBps = static_cast<uint64_t>(speed);
    }
  }
  if (r.speedBps != 0) r.etaSecs = (bytes > total ? 0 : total - bytes) / r.speedBps;
  return r;
}

void TransferJob::send(std::string_view event, const std::string& payload) const noexcept {
  try {
    if (emit) emit(event, payload);
  } catch (...) {
    // A failed delivery does not stop the job.
  }
}

std::expected<CopyReport, std::string> execute_copy(const JobOptions& options,
                                                    const EventSink& emit) {
  clear_cancellation();
  if (auto error = prepare_output_folder(options.outputDir)) return std::unexpected(*error);
  const unsigned parallel = effective_parallelism(options.parallelCount);

  TransferJob job(options, cancellation_flag(), emit);
  job.total = options.files.size();
  for (const auto& task : options.files) {
    job.totalBytes += remember_source(job, task.sourcePath);
    if (options.copySidecarXmp) {
      if (const auto sidecar = find_sidecar(task.sourcePath)) remember_source(job, sidecar->path);
    }
  }
  job.startedAt = Clock::now();

  run_bounded(options.files.size(), parallel,
              [&](size_t i) { transfer_file(job, options.files[i]); });

  const bool cancelled = job.cancelled();
  if (options.verifyMode == VerifyMode::strict && !cancelled) verify_phase(job, parallel);
  // Files replaced under overwrite were kept until their replacements were checked; what is
  // still kept now (checked, or left unchecked by a cancel) is no longer needed.
  for (const auto& e : job.pendingVerifications) {
    if (!e.replaced.empty()) ::unlink(e.replaced.c_str());
  }

  CopyReport report;
  report.total = job.total;
  {
    std::scoped_lock locks(job.succeeded.mutex, job.failed.mutex, job.skipped.mutex,
                           job.failures_mutex);
    report.succeeded = job.succeeded.value;
    report.failed = job.failed.value;
    report.skipped = job.skipped.value;
    report.failures = job.failures;
  }
  report.cancelled = cancelled;

  JsonWriter w;
  w.begin_object().key("report");
  write_json(w, report);
  w.end_object();
  job.send("copy-completed", std::move(w).take());
  return report;
}

}  // namespace fernsift
