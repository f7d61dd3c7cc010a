/*
 * Turns termination signals into a cancelled job by handling them on an ordinary thread instead of
 * in a signal handler, so the cancel can go through the dispatcher like any other command. The
 * constructor blocks the signals and starts run(), which loops in sigwait. The destructor ends
 * that loop and joins the thread.
 */
#include "tools/interrupt.hpp"

#include <signal.h>

#include "core/dispatcher.hpp"

namespace fernsift::cli {
namespace {

// SIGUSR2 wakes the waiting thread when the watcher is destroyed.
sigset_t watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR2);
  return set;
}

void send_cancel() noexcept {
  if (const Command* cancel = find_command("cancel_copy")) {
    run_command(*cancel, "{}", [](std::string_view, std::string_view) {});
  }
}

}  // namespace

InterruptWatcher::InterruptWatcher() {
  const sigset_t set = watched_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this] { run(); });
}

InterruptWatcher::~InterruptWatcher() {
  // Set before the wake-up signal is sent, because run() ignores a SIGUSR2 that finds this flag
  // false and the join would then wait forever.
  stopping_.store(true);
  pthread_kill(thread_.native_handle(), SIGUSR2);
  thread_.join();
}

void InterruptWatcher::run() {
  const sigset_t set = watched_signals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (signal == SIGUSR2) {
      if (stopping_.load()) return;
      continue;
    }
    // exchange returns the old value: the first signal gets false and goes on to cancel, a later
    // SIGINT gets true and ends the process, and a later SIGTERM just cancels again.
    if (interrupted_.exchange(true) && signal == SIGINT) {
      // Second Ctrl-C: stop at once, killed by the signal as the shell expects.
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigaction(SIGINT, &dfl, nullptr);
      sigset_t just_int;
      sigemptyset(&just_int);
      sigaddset(&just_int, SIGINT);
      // The signal is still blocked in this thread, so without this raise would leave it pending.
      pthread_sigmask(SIG_UNBLOCK, &just_int, nullptr);
      raise(SIGINT);
      return;
    }
    send_cancel();
  }
}

}  // namespace fernsift::cli
