// The table of armed faults: one slot per operation, counted with atomics so that concurrent
// transfers see each call exactly once.
#include "core/os/fault.hpp"

#include <array>
#include <atomic>
#include <mutex>

namespace fernsift::os::fault {
namespace {

// The operation's N-th call is found by counting in `count`. Each field is atomic because hit()
// may run on several threads while a test arms or disarms.
struct Slot {
  std::atomic<bool> armed{false};
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> at{0};
  std::atomic<uint8_t> effect{0};
  std::atomic<int> error{EIO};
  std::atomic<bool> repeat{false};
};

// The number of slots with `armed` set, so that hit() can leave after one load when nothing is
// armed.
constinit std::atomic<int> g_armed_slots{0};
std::array<Slot, static_cast<size_t>(Op::count_)> g_slots;

Slot& slot(Op op) { return g_slots[static_cast<size_t>(op)]; }

std::mutex g_hook_mutex;
std::function<void()> g_hook;

}  // namespace

void arm(Op op, uint64_t at, Effect effect, Error error, bool repeat) {
  Slot& s = slot(op);
  s.count.store(0);
  s.at.store(at);
  s.effect.store(static_cast<uint8_t>(effect));
  s.error.store(error);
  s.repeat.store(repeat);
  // Raised last, so that a thread seeing a newly armed slot finds its settings in place. Arming an
  // armed slot again leaves the total alone.
  if (!s.armed.exchange(true)) g_armed_slots.fetch_add(1);
}

void arm_pause(Op op, uint64_t at, std::function<void()> hook, bool repeat) {
  {
    std::lock_guard lock(g_hook_mutex);
    g_hook = std::move(hook);
  }
  arm(op, at, Effect::pause, 0, repeat);
}

void disarm_all() noexcept {
  for (auto& s : g_slots) {
    if (s.armed.exchange(false)) g_armed_slots.fetch_sub(1);
    s.count.store(0);
  }
}

uint64_t calls(Op op) noexcept { return slot(op).count.load(); }

std::optional<Hit> hit(Op op) noexcept {
  if (g_armed_slots.load(std::memory_order_relaxed) == 0) return std::nullopt;
  Slot& s = slot(op);
  if (!s.armed.load()) return std::nullopt;
  const uint64_t n = s.count.fetch_add(1) + 1;
  const uint64_t at = s.at.load();
  // With `at` 3, only the third call matches; with `repeat`, the third, fourth and so on.
  if (n == at || (s.repeat.load() && n > at)) {
    const Hit h{static_cast<Effect>(s.effect.load()), s.error.load()};
    if (h.effect == Effect::pause) {
      std::function<void()> hook;
      {
        // The hook is copied and run outside the lock, so a hook that blocks does not hold up
        // arm_pause or other paused calls.
        std::lock_guard lock(g_hook_mutex);
        hook = g_hook;
      }
      try {
        if (hook) hook();
      } catch (...) {
      }
      return std::nullopt;
    }
    return h;
  }
  return std::nullopt;
}

}  // namespace fernsift::os::fault
