// One transfer job: its options, the state its per-file transfers share (counters, tallies and
// lists, each tally and list behind its own lock), the rate rule of both progress events, and
// execute_copy, which runs a whole job on the calling thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/contract.hpp"
#include "core/dispatcher.hpp"
#include "core/transfer/naming.hpp"
#include "core/transfer/verify.hpp"

namespace fernsift {

struct JobOptions {
  std::vector<CopyTask> files;
  std::string outputDir;
  VerifyMode verifyMode = VerifyMode::normal;
  OperationMode operationMode = OperationMode::copy;
  ConflictMode conflictMode = ConflictMode::skip;
  bool copySidecarXmp = false;
  std::optional<uint32_t> parallelCount;
};

// Absent gives 4; the rest is bounded to 1..8.
unsigned effective_parallelism(std::optional<uint32_t> parallel_count) noexcept;

using Clock = std::chrono::steady_clock;

struct Rate {
  uint64_t speedBps = 0;
  std::optional<uint64_t> etaSecs;
};

// Average speed since `started` and the whole seconds still to go.
Rate rate_rule(uint64_t bytes, uint64_t total, Clock::time_point started, Clock::time_point now);

// Device and inode of a file we wrote, so that we only ever remove our own.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
};

struct PendingVerification {
  std::string source;
  std::string destination;
  Digest transferDigest{};
  FileIdentity written;
  std::string replaced;  // overwrite: the replaced file, kept under a name of ours until checked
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

struct TransferJob {
  TransferJob(const JobOptions& o, const std::atomic<bool>& c, const EventSink& e)
      : options(o), cancel(c), emit(e) {}

  const JobOptions& options;
  const std::atomic<bool>& cancel;
  const EventSink& emit;

  uint64_t total = 0;
  uint64_t totalBytes = 0;
  Clock::time_point startedAt;
  std::atomic<uint64_t> completed{0};
  std::atomic<uint64_t> bytesCopied{0};
  Tally succeeded, failed, skipped;
  std::mutex failures_mutex;
  std::vector<CopyFailure> failures;
  std::mutex pending_mutex;
  std::vector<PendingVerification> pendingVerifications;

  // Serialises "increment completed and send" so the events of a phase carry rising counts.
  std::mutex progress_mutex;
  NameClaims names;
  // Device and inode of every source of the job (main files and their sidecars): overwrite
  // never replaces one of them, it numbers the name instead.
  std::set<std::pair<uint64_t, uint64_t>> sources;

  bool cancelled() const noexcept { return cancel.load(); }
  void record_failure(std::string filename, std::string reason) {
    std::lock_guard lock(failures_mutex);
    failures.push_back({std::move(filename), std::move(reason)});
  }
  // Sends one event; a sink that fails is ignored.
  void send(std::string_view event, const std::string& payload) const noexcept;
};

// The whole job. Fails only when the output folder cannot be made; otherwise the report, which
// has also been sent as "copy-completed".
std::expected<CopyReport, std::string> execute_copy(const JobOptions& options,
                                                    const EventSink& emit);

}  // namespace fernsift
