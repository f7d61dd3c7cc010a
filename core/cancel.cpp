/*
 * Holds the cancellation flag; the build fails if its atomic would need a lock.
 */
#include "core/cancel.hpp"

namespace fernsift {
namespace {
constinit std::atomic<bool> g_cancelled{false};
static_assert(std::atomic<bool>::is_always_lock_free);
}  // namespace

std::atomic<bool>& cancellation_flag() noexcept { return g_cancelled; }

}  // namespace fernsift
