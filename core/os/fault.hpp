// Faults injected at the operating-system seam, for tests: the N-th call of one operation fails
// with a chosen error, is interrupted (EINTR), or transfers fewer bytes than asked. Unarmed, a
// check costs one relaxed atomic load.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/os/os.hpp"

namespace fernsift::os::fault {

enum class Op : uint8_t {
  open,
  create,
  read,
  write,
  copy_range,
  sync_data,
  sync_folder,
  sync_filesystem,
  rename,
  link,
  remove,
  info,
  set_times,
  sync_journal,
  sync_range,
  count_
};

// pause: the call first runs the hook given to arm_pause (a test holds a copy in the middle).
enum class Effect : uint8_t { fail, interrupt, short_transfer, pause };

struct Hit {
  Effect effect = Effect::fail;
  Error error = EIO;
};

// From now on the `at`-th call of `op` (1 = the next one) has `effect`; with `repeat`, every call
// from that one on. Arming an operation again replaces its fault and restarts its count.
void arm(Op op, uint64_t at, Effect effect = Effect::fail, Error error = EIO, bool repeat = false);
// The `at`-th call of `op` (with `repeat`, every call from then on) first runs `hook` on the
// calling thread, then proceeds normally.
void arm_pause(Op op, uint64_t at, std::function<void()> hook, bool repeat = false);
void disarm_all() noexcept;
// Calls of `op` seen since it was armed.
uint64_t calls(Op op) noexcept;

// For the seam's implementation: whether this call of `op` is to be faulted. A pause has already
// run its hook when this answers.
std::optional<Hit> hit(Op op) noexcept;

// Arms in the constructor, disarms everything when the scope ends.
class Scope {
 public:
  Scope(Op op, uint64_t at, Effect effect = Effect::fail, Error error = EIO, bool repeat = false) {
    arm(op, at, effect, error, repeat);
  }
  ~Scope() { disarm_all(); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

}  // namespace fernsift::os::fault
