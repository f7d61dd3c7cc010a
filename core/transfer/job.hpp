// One transfer job: its options, the typed sink it reports to, the state its per-file transfers
// share (counters, tallies and lists, each behind its own lock), the rate rule of both progress
// events, and run_job, which runs a whole job on the calling thread until it ends or is stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/contract.hpp"
#include "core/json_writer.hpp"
#include "core/transfer/batch.hpp"
#include "core/transfer/copy_file.hpp"
#include "core/transfer/digest.hpp"
#include "core/transfer/journal.hpp"
#include "core/transfer/shot.hpp"
#include "core/transfer/source.hpp"

namespace fernsift {

struct JobOptions {
  std::vector<CopyTask> files;
  std::string outputDir;
  VerifyMode verifyMode = VerifyMode::normal;
  OperationMode operationMode = OperationMode::copy;
  ConflictMode conflictMode = ConflictMode::skip;
  bool copySidecarXmp = false;
  std::optional<uint32_t> parallelCount;
  // Also carry the camera's other files of each shot: the JPEG/HEIF twin of a RAW, the RAW of
  // a JPEG/HEIF.
  bool copyShotFiles = false;
  // SHA256SUMS in the output folder: absent means in strict mode only; in normal mode it costs a
  // full hash of every file while it is copied.
  std::optional<bool> manifest;
  // A move's verified sources go to the Trash of their volume, or are deleted.
  MovedSources movedSources = MovedSources::trash;
  bool wants_manifest() const noexcept {
    return manifest.value_or(verifyMode == VerifyMode::strict);
  }
};

// A copy an interrupted job published that still stands under its name, as its journal tells.
struct ResumedCopy {
  std::string name;  // in the output folder
  os::Info there;    // as it stands now
  std::optional<Digest> sha256;
  bool checked = false;   // compared with its source before it took the name
  bool verified = false;  // read back from the device afterwards
  // A move took the source away already (after the check), into the trash at this path or for
  // good (empty).
  bool source_gone = false;
  std::string source_trashed;
};

// An interrupted job taken up again: its journal (held), and per task what it had done.
struct Resume {
  std::unique_ptr<JobJournal> journal;
  std::vector<std::optional<ResumedCopy>> copies;  // by task
};

// What a job tells the outside world. Called from the job's threads; a sink must be safe for
// that. Exceptions from a sink are swallowed: a lost event never stops a job.
class JobSink {
 public:
  virtual ~JobSink() = default;
  virtual void copy_progress(const CopyProgress&) {}
  virtual void verify_progress(const VerifyProgress&) {}
  virtual void completed(const CopyReport&) {}
};

// The job's settings (every option but the files) as a JSON object: for current_job, and for
// the journal, from which an interrupted job is taken up again.
void write_job_settings(JsonWriter& w, const JobOptions& o);

// Absent gives 4; the rest is bounded to 1..8.
unsigned effective_parallelism(std::optional<uint32_t> parallel_count) noexcept;

using Clock = std::chrono::steady_clock;

struct Rate {
  uint64_t speedBps = 0;
  std::optional<uint64_t> etaSecs;
};

// Average speed since `started` and the whole seconds still to go.
Rate rate_rule(uint64_t bytes, uint64_t total, Clock::time_point started, Clock::time_point now);

// A strict copy waiting for its check: where it was published and what it must hash to.
struct PendingVerification {
  size_t task = 0;  // index in the job's files
  SourceRef source;
  std::string name;  // its final name in the output folder
  std::string path;  // output folder + name
  Digest transferDigest{};
  os::Info written;    // the file that was published
  std::string backup;  // overwrite: the replaced file, kept under a name of ours until checked
  // overwrite on a file system without hard links: the replaced file went to the trash already
  // (or was deleted for good, and why).
  std::optional<Trashed> replacedTrashed;
  std::string replacedNoTrash;
  uint64_t bytes = 0;  // its size as written
  AfterCheck after;
  // What was read back while it was written; the check reads only the rest.
  std::optional<ReadBackPrefix> readback;
};

struct Tally {
  std::mutex mutex;
  uint64_t value = 0;
  void add() {
    std::lock_guard lock(mutex);
    ++value;
  }
  void subtract() {
    std::lock_guard lock(mutex);
    --value;
  }
};

class StrictChecker;

struct TransferJob {
  TransferJob(const JobOptions& o, std::stop_token s, JobSink& k)
      : options(o), stop(std::move(s)), sink(k) {}

  const JobOptions& options;
  std::stop_token stop;
  JobSink& sink;
  Trashes trashes;  // declared before the output, which refers to it
  Output output;
  PublishBatch batch;                // normal copies waiting for their flush
  StrictChecker* checker = nullptr;  // strict jobs: checks copies as they are published
  const Resume* resume = nullptr;    // a job taken up again after an interruption
  RangePlan readback_ranges;         // strict: big copies read back while they are written

  uint64_t total = 0;
  uint64_t totalBytes = 0;
  Clock::time_point startedAt;
  std::atomic<uint64_t> completed{0};
  std::atomic<uint64_t> bytesCopied{0};
  // A strict copy counts as succeeded only once its check passed; until then it is pending.
  Tally succeeded, failed, skipped;
  std::atomic<uint64_t> notStarted{0};
  std::mutex failures_mutex;
  std::vector<CopyFailure> failures;
  // Destination names of the files skipped under the conflict policy (guarded as failures).
  std::vector<std::string> skippedFiles;
  // Of those, the ones found already in the output folder with the same content.
  std::vector<std::string> identicalFiles;
  // Companions: how many travelled, those of transferred pictures that did not (and why), and
  // notes (a shared sidecar carried once, a unit skipped for a sidecar's name, a stale sidecar
  // of a replaced picture removed). Behind the failures' lock.
  uint64_t sidecars_carried = 0;
  uint64_t shot_files_carried = 0;
  std::vector<CopyFailure> sidecars_not_carried;
  std::vector<CopyFailure> sidecar_notes;
  SourceFolders source_folders{options.copySidecarXmp, options.copyShotFiles};
  // Files the job took away that no trash took (behind the failures' lock).
  std::vector<CopyFailure> deleted_permanently;
  std::mutex pending_mutex;
  std::vector<PendingVerification> pendingVerifications;
  // One per task, in task order. An entry is written by the thread that runs its task, then by
  // whichever thread takes the copy over (the publish batch, the checker), each handing over
  // under a lock; read once every thread has ended.
  std::vector<FileResult> results;

  // Serialises "increment completed and send" so the events of a phase carry rising counts.
  std::mutex progress_mutex;

  bool cancelled() const noexcept { return stop.stop_requested(); }
  void record_failure(std::string filename, std::string reason) {
    std::lock_guard lock(failures_mutex);
    failures.push_back({std::move(filename), std::move(reason)});
  }
  void record_skip(const std::string& filename) {
    skipped.add();
    std::lock_guard lock(failures_mutex);
    skippedFiles.push_back(filename);
  }
  void record_identical(const std::string& filename) {
    skipped.add();
    std::lock_guard lock(failures_mutex);
    skippedFiles.push_back(filename);
    identicalFiles.push_back(filename);
  }
  void record_note(std::string filename, std::string text) {
    std::lock_guard lock(failures_mutex);
    sidecar_notes.push_back({std::move(filename), std::move(text)});
  }
  void record_deleted(std::string path, std::string why) {
    std::lock_guard lock(failures_mutex);
    deleted_permanently.push_back({std::move(path), std::move(why)});
  }
  // Where a moved source goes: its volume's trash, unless the job was asked to delete them.
  Trashes* source_trash() noexcept {
    return options.movedSources == MovedSources::trash ? &trashes : nullptr;
  }
  size_t index_of(const CopyTask& task) const noexcept {
    return static_cast<size_t>(&task - options.files.data());
  }
  void send(const CopyProgress& p) noexcept;
  void send(const VerifyProgress& p) noexcept;
};

// The whole job. Fails only when the output folder cannot be made or opened; otherwise the
// report, which has also gone to the sink.
// A resumed job (`resume`) writes on in the interrupted job's journal and takes over what it had
// done: copies that stand are checked against their sources instead of being made again, and
// tasks whose move was finished are reported from the journal.
std::expected<CopyReport, std::string> run_job(const JobOptions& options, std::stop_token stop,
                                               JobSink& sink, Resume* resume = nullptr);

}  // namespace fernsift
