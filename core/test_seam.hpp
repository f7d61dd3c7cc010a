// Crash points for tests: with FERNSIFT_TEST_CRASH_AT=<point>[:<n>] in the environment the
// process kills itself (SIGKILL, no clean-up of any kind) the n-th time (default the first) it
// passes `point`. Without the variable a crash point costs one relaxed load.
#pragma once

#include <string_view>

namespace fernsift {

// Points in use: "published" (a copy just took its final name), "verified" (a strict copy just
// passed its read-back), "source-gone" (a moved source was just trashed or deleted), "undo-step"
// (an undo just did one step).
void crash_point(std::string_view point) noexcept;

}  // namespace fernsift
