/*
 * Runs two functions side by side and blocks the caller until both have ended. fork_join wraps
 * each function so that its end counts a latch down, then posts the wrapper to a queue guarded by
 * one mutex. The worker threads take wrappers off the front of that queue; a wrapper that cannot
 * be queued runs on the caller instead.
 */
#include "core/transfer/pool.hpp"

#include <condition_variable>
#include <deque>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

namespace fernsift {
namespace {

class WorkerPool {
 public:
  explicit WorkerPool(unsigned workers) {
    try {
      for (unsigned i = 0; i < workers; ++i) {
        threads_.emplace_back([this](std::stop_token stop) { run(stop); });
      }
    } catch (...) {
      // Fewer workers than asked; with none at all, work runs on the caller.
    }
  }
  ~WorkerPool() {
    for (auto& t : threads_) t.request_stop();
    cv_.notify_all();
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  bool post(std::function<void()> job) {
    if (threads_.empty()) return false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
  }

 private:
  void run(const std::stop_token& stop) {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, stop, [this] { return !queue_.empty(); });
        // The wait also ends on a stop request, so the queue decides: jobs still queued are run
        // before the worker leaves.
        if (queue_.empty()) return;  // stop requested
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::jthread> threads_;  // last: stopped and joined first
};

WorkerPool& pool() {
  static WorkerPool instance(2);
  return instance;
}

}  // namespace

void fork_join(const std::function<void()>& left, const std::function<void()>& right) {
  std::latch done(2);
  auto wrap = [&done](const std::function<void()>& f) {
    // Both references stay valid inside a worker because fork_join does not return before the
    // latch has reached zero.
    return [&done, &f] {
      try {
        f();
      } catch (...) {
        // The functions report through their own results; nothing may escape a worker.
      }
      done.count_down();
    };
  };
  for (const auto* f : {&left, &right}) {
    bool posted = false;
    try {
      posted = pool().post(wrap(*f));
    } catch (...) {
      // A post that threw has not queued the job, so running it here counts the latch down once,
      // not twice.
      posted = false;
    }
    if (!posted) wrap (*f)();
  }
  done.wait();
}

}  // namespace fernsift
