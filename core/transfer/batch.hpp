// Normal copies made durable together. A copy that is complete and checked waits here, under its
// temporary name, until the batch is full (kBatchFiles files or kBatchBytes bytes) or the job's
// transfers have ended; then one flush of the output's file system writes all their data at once
// — instead of one flush per file, which on many small files costs more than the copying — and
// only then are they named. Nothing ever stands under a final name before its data is durable.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/contract.hpp"
#include "core/os/os.hpp"
#include "core/transfer/copy_file.hpp"

namespace fernsift {

inline constexpr size_t kBatchFiles = 64;
inline constexpr uint64_t kBatchBytes = 256ull << 20;

// A companion on its way: where it comes from and the name claimed for it beside its picture.
struct SidecarPlan {
  Companion companion;
  Resolution destination;
  // Whether an entry standing under the name may be replaced (overwrite at the asked stem).
  bool replace = false;
  size_t task = 0;  // the job's task it travels with, whose result lists it
};

// What follows a picture once it passed its check: its companions, and (overwrite) the names
// that attached to the picture it replaced and are not part of the new unit.
struct AfterCheck {
  std::vector<SidecarPlan> sidecars;
  std::vector<std::string> stale;
};

struct WaitingCopy {
  const CopyTask* task;
  PreparedCopy copy;
  AfterCheck after;  // what follows its publish (a picture without companions: stale names)
};

class PublishBatch {
 public:
  // Adds a copy. When that fills the batch, answers the whole batch for the caller to make
  // durable and publish; otherwise an empty list.
  std::vector<WaitingCopy> add(WaitingCopy copy);
  // Everything still waiting.
  std::vector<WaitingCopy> take_all();

 private:
  std::mutex mutex_;
  std::vector<WaitingCopy> waiting_;
  uint64_t bytes_ = 0;
};

// Writes the data of every copy in `batch` to the device: one flush of the file system holding
// `folder`; when that reports an error, each file on its own, so that each error is charged to
// the file it belongs to. Answers, per copy, 0 or its flush error.
std::vector<os::Error> make_durable(const os::Folder& folder,
                                    const std::vector<WaitingCopy>& batch);

}  // namespace fernsift
