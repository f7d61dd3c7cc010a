// Undoing a finished job from its journal: the copies it made that are still byte for byte what
// it wrote are removed (anything changed since is kept and listed), the files it took away —
// moved sources, replaced files, stale sidecars — come back from the Trash to their places, and
// the output folder's SHA256SUMS is put back as it was. Every step first looks at what is there,
// so an undo that was interrupted is simply run again; the journal notes each step.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace fernsift {

struct UndoKept {
  std::string path;
  std::string reason;
};

struct UndoResult {
  std::string jobId;
  bool complete = false;  // the tree is back as it was before the job
  uint64_t outputsRemoved = 0;
  uint64_t restored = 0;  // files put back from the Trash
  bool manifestRestored = false;
  std::vector<UndoKept> kept;
};

using UndoProgress = std::function<void(uint64_t done, uint64_t total)>;

// Undoes the finished job `id`, or the last finished one. The error names what could not be
// started (no such job, its output folder gone or replaced, the journal held elsewhere).
std::expected<UndoResult, std::string> undo_job(std::optional<std::string_view> id,
                                                const UndoProgress& progress = {});

std::string to_json(const UndoResult& r);

}  // namespace fernsift
