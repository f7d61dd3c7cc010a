#include "core/transfer/job.hpp"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

#include "core/rfc3339.hpp"
#include "core/text.hpp"
#include "core/transfer/checker.hpp"
#include "core/transfer/dispose.hpp"
#include "core/transfer/manifest.hpp"
#include "core/transfer/publish.hpp"
#include "core/transfer/task.hpp"
#include "core/transfer/verify.hpp"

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
  const auto i = os::info(path);
  if (!i) return 0;
  job.output.protected_files.emplace(i->device, i->inode);
  return i->size;
}

// Makes sure a folder exists at the output path; the error text, naming the path, when it
// cannot be made.
std::optional<std::string> prepare_output_folder(const std::string& dir) {
  const std::string prefix = "Failed to create output folder: ";
  // An empty path would quietly mean the current folder.
  if (dir.empty()) return prefix + os::error_text(ENOENT);
  if (os::info(dir)) return std::nullopt;
  if (os::Error e = os::make_folders(dir); e != 0) return prefix + dir + ": " + os::error_text(e);
  return std::nullopt;
}

template <class P>
void send_to(JobSink& sink, const P& p) noexcept {
  try {
    if constexpr (std::is_same_v<P, CopyProgress>) {
      sink.copy_progress(p);
    } else if constexpr (std::is_same_v<P, VerifyProgress>) {
      sink.verify_progress(p);
    } else {
      sink.completed(p);
    }
  } catch (...) {
    // A failed delivery does not stop the job.
  }
}

// Merges every copy that stands with its digest (and its companions) into the output folder's
// SHA256SUMS; answers the manifest's path, or records why it could not be written and answers "".
// Copies a stop left unchecked are listed too: their digest is of the source as it was read, so
// checking the folder later finishes their verification.
std::string write_manifest(TransferJob& job) {
  std::vector<ManifestEntry> entries;
  entries.reserve(job.results.size());
  auto add = [&](const std::optional<std::string>& destination,
                 const std::optional<Sha256Bytes>& digest) {
    if (destination && digest) {
      entries.push_back({std::string(final_component(*destination)), *digest});
    }
  };
  for (const auto& r : job.results) {
    if (r.outcome != FileOutcome::succeeded && r.outcome != FileOutcome::copied_not_verified) {
      continue;
    }
    add(r.destination, r.sha256);
    for (const auto& s : r.sidecars) add(s.destination, s.sha256);
  }
  if (entries.empty()) return {};
  if (os::Error e = merge_into_manifest(job.output.folder, entries, job.output.journal); e != 0) {
    job.record_failure(std::string(kManifestName),
                       "Failed to write SHA256SUMS: " + os::error_text(e));
    return {};
  }
  return join_path(job.options.outputDir, kManifestName);
}

std::string now_rfc3339() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  timespec t{};
  t.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  t.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return format_rfc3339(t);
}

}  // namespace

void write_job_settings(JsonWriter& w, const JobOptions& o) {
  w.begin_object().key("outputDir").value(o.outputDir);
  w.key("verifyMode").value(to_string(o.verifyMode));
  w.key("operationMode").value(to_string(o.operationMode));
  w.key("conflictMode").value(to_string(o.conflictMode));
  w.key("copySidecarXmp").value(o.copySidecarXmp);
  w.key("parallelCount")
      .value(o.parallelCount ? std::optional<uint64_t>(*o.parallelCount) : std::nullopt);
  w.key("copyShotFiles").value(o.copyShotFiles);
  w.key("writeManifest").value(o.wants_manifest());
  w.key("movedSources").value(to_string(o.movedSources));
  w.end_object();
}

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

void TransferJob::send(const CopyProgress& p) noexcept { send_to(sink, p); }
void TransferJob::send(const VerifyProgress& p) noexcept { send_to(sink, p); }

std::expected<CopyReport, std::string> run_job(const JobOptions& options, std::stop_token stop,
                                               JobSink& sink, Resume* resume) {
  if (auto error = prepare_output_folder(options.outputDir)) return std::unexpected(*error);
  const unsigned parallel = effective_parallelism(options.parallelCount);

  TransferJob job(options, std::move(stop), sink);
  job.output.path = options.outputDir;
  job.output.trash = &job.trashes;
  // The output folder is opened once: every copy is made and named through this handle. A file
  // where the folder should be leaves the handle empty, and every file then fails on its own.
  if (auto folder = os::open_folder(options.outputDir)) {
    job.output.folder = std::move(*folder);
    if (auto info = os::info(job.output.folder)) job.output.info = *info;
  } else {
    job.output.open_error = folder.error();
  }
  std::unique_ptr<JobJournal> journal;
  if (resume) {
    // The interrupted job's journal goes on; what it left in the output was swept already.
    journal = std::move(resume->journal);
    job.output.journal = journal.get();
    job.resume = resume;
  } else if (job.output.folder) {
    sweep_interrupted_jobs(job.output.folder, job.output.info);
    journal = JobJournal::start(options.outputDir, job.output.info);
    job.output.journal = journal.get();
    if (journal) {
      JsonWriter settings;
      write_job_settings(settings, options);
      journal->plan(settings.str(), options.files);
    }
  }

  job.total = options.files.size();
  job.results.resize(options.files.size());
  for (size_t i = 0; i < options.files.size(); ++i) {
    job.results[i].source = options.files[i].sourcePath;
  }
  for (const auto& task : options.files) job.totalBytes += remember_source(job, task.sourcePath);
  // The tasks of one shot travel as a unit with their companions; without companions every task
  // is a unit of its own, still named so that it takes on no sidecar already in the output.
  UnitPlan plan;
  if (options.copySidecarXmp || options.copyShotFiles) {
    plan = plan_units(options.files, job.source_folders);
    for (const auto& unit : plan.units) {
      for (const auto& own : unit.own) {
        for (const auto& c : own) remember_source(job, c.path);
      }
      for (const auto& c : unit.shared) remember_source(job, c.path);
    }
    job.sidecar_notes = std::move(plan.notes);
  } else {
    plan.units.resize(options.files.size());
    for (size_t i = 0; i < options.files.size(); ++i) {
      plan.units[i].tasks = {i};
      plan.units[i].own.resize(1);
    }
  }
  if (job.output.folder) job.output.names.index_output(job.output.folder);
  job.startedAt = Clock::now();

  // Strict copies are checked while later ones are copied; two checkers keep the device busy
  // reading back without taking every core from the copies.
  std::optional<StrictChecker> checker;
  if (options.verifyMode == VerifyMode::strict) {
    checker.emplace(job, std::min(parallel, 2u));
    job.checker = &*checker;
    job.readback_ranges = range_plan_from_environment();
  }
  run_bounded(plan.units.size(), parallel, [&](size_t i) { transfer_unit(job, plan.units[i]); });
  publish_waiting(job);
  if (checker) checker->finish();
  bool cancelled = job.cancelled();
  // Copies a stop left unchecked are neither succeeded nor failed; a stop that left any behind
  // cancelled the job as much as one that kept files from being copied.
  // (The checker leaves only the copies it never checked in the list.)
  const uint64_t not_verified = job.pendingVerifications.size();
  if (not_verified > 0) cancelled = true;

  // Files replaced under overwrite were kept until their replacements were checked; what is
  // still kept now (left unchecked by a stop) is no longer needed. The companions of copies
  // left unchecked stay at their sources.
  for (auto& e : job.pendingVerifications) {
    const Disposed d = dispose_backup(job.output, e.backup, e.name);
    note_replaced(job, e.task, d.trashed, d.no_trash, e.path);
    settle_unchecked(job, e.after);
    e.after = {};
  }
  std::string manifest;
  if (options.wants_manifest() && job.output.folder) manifest = write_manifest(job);
  // Nothing is reported before it is durable: copies a stop left unchecked still have their
  // data in the cache, and every new name must survive a power cut.
  if (job.output.folder) {
    if (journal) journal->sync();
    if (not_verified > 0) os::sync_filesystem(job.output.folder);
    os::sync_folder(job.output.folder);
  }
  CopyReport report;
  if (journal) {
    report.jobId = journal->id();
    journal->finish();
  }

  report.total = job.total;
  {
    std::scoped_lock locks(job.succeeded.mutex, job.failed.mutex, job.skipped.mutex,
                           job.failures_mutex);
    report.succeeded = job.succeeded.value;
    report.failed = job.failed.value;
    report.skipped = job.skipped.value;
    report.failures = job.failures;
    report.skippedFiles = job.skippedFiles;
    report.identicalFiles = job.identicalFiles;
    report.sidecarsCarried = job.sidecars_carried;
    report.shotFilesCarried = job.shot_files_carried;
    report.sidecarsNotCarried = job.sidecars_not_carried;
    report.sidecarNotes = job.sidecar_notes;
    report.deletedPermanently = job.deleted_permanently;
  }
  report.cancelled = cancelled;
  report.copiedNotVerified = not_verified;
  report.notProcessed = job.notStarted.load();
  report.outputDir = options.outputDir;
  report.verifyMode = options.verifyMode;
  report.operationMode = options.operationMode;
  report.finishedAt = now_rfc3339();
  report.manifest = std::move(manifest);
  report.files = std::move(job.results);
  send_to(sink, report);
  return report;
}

}  // namespace fernsift
