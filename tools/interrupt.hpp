// Ctrl-C for the CLI: SIGINT and SIGTERM are blocked in every thread and taken by one thread
// that waits for them (sigwait). The first one cancels the running job the way the window's
// cancel button does, through the dispatcher's cancel_copy; a second SIGINT ends the process
// at once, as a plain Ctrl-C would.
#pragma once

#include <pthread.h>
#include <atomic>

#include <thread>

namespace fernsift::cli {

class InterruptWatcher {
 public:
  // Blocks the signals for the calling thread and every thread started after it, then starts
  // the waiting thread. Make it before any other thread.
  InterruptWatcher();
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // A cancel was asked for (the first signal arrived).
  bool interrupted() const noexcept { return interrupted_.load(); }

 private:
  void run();

  std::atomic<bool> interrupted_{false};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace fernsift::cli
