// The small process-wide pool on which the two sample digests of a normal verification run side
// by side. Two workers, started on first use, stopped when the process exits.
#pragma once

#include <functional>

namespace fernsift {

// Runs both functions on the pool and returns when both have ended. Falls back to running them
// on the calling thread when the pool cannot take work.
void fork_join(const std::function<void()>& left, const std::function<void()>& right);

}  // namespace fernsift
