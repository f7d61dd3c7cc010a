/*
 * Parses the crash setting once, on the first crash_point call, then counts passes of the armed
 * point until the process kills itself.
 */
#include "core/test_seam.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>

namespace fernsift {
namespace {

struct Armed {
  std::string point;
  long at = 1;
  std::atomic<long> passed{0};
};

Armed* armed() {
  static Armed* const a = []() -> Armed* {
    const char* v = std::getenv("FERNSIFT_TEST_CRASH_AT");
    if (!v || !*v) return nullptr;
    auto* out = new Armed;
    std::string_view text(v);
    // The last colon splits: "published:3" arms "published" with at = 3.
    if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
      out->at = std::strtol(text.data() + colon + 1, nullptr, 10);
      text = text.substr(0, colon);
    }
    out->point = std::string(text);
    if (out->at < 1) out->at = 1;
    return out;
  }();
  return a;
}

}  // namespace

void crash_point(std::string_view point) noexcept {
  Armed* a = armed();
  if (!a || a->point != point) return;
  // The atomic count gives racing threads distinct numbers, so exactly one reaches `at`.
  if (a->passed.fetch_add(1) + 1 == a->at) ::raise(SIGKILL);
}

}  // namespace fernsift
