// Strict checks beside the copies. A strict copy is checked as soon as it is published, while
// later files are still being copied, instead of in a phase after all copying: checker threads
// take whatever copies are waiting, write them all to the device with one flush of the file
// system, and read each back (cache dropped) against the digest taken while copying. A copy that
// fails its check is withdrawn; one that passes lets its moved source go and its sidecar follow.
// A stop leaves the copies not yet checked in the job's list of pending checks.
#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <mutex>
#include <thread>
#include <vector>

#include "core/os/os.hpp"
#include "core/transfer/failure.hpp"
#include "core/transfer/job.hpp"

namespace fernsift {

class StrictChecker {
 public:
  StrictChecker(TransferJob& job, unsigned threads);
  ~StrictChecker();
  StrictChecker(const StrictChecker&) = delete;
  StrictChecker& operator=(const StrictChecker&) = delete;

  void add(PendingVerification entry);
  // No more copies will come: checks what is waiting (unless the job is stopped), waits for the
  // threads, and leaves what was not checked in job.pendingVerifications.
  void finish();

 private:
  void run();
  void check(PendingVerification& entry, bool output_synced, std::expected<os::File, Failure> opened);
  // The checks' first event (nothing checked yet), once; under job_.progress_mutex.
  void send_start();

  TransferJob& job_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<PendingVerification> waiting_;
  bool closed_ = false;
  uint64_t waiting_bytes_ = 0;  // under mutex_
  uint64_t total_ = 0;          // under mutex_
  uint64_t total_bytes_ = 0;    // under mutex_
  bool started_event_ = false;  // under job_.progress_mutex
  uint64_t checked_ = 0;        // under job_.progress_mutex
  uint64_t bytes_checked_ = 0;
  Clock::time_point started_;
  std::vector<std::jthread> threads_;
};

}  // namespace fernsift
