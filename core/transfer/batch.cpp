#include "core/transfer/batch.hpp"

#include <utility>

namespace fernsift {

std::vector<WaitingCopy> PublishBatch::add(WaitingCopy copy) {
  std::lock_guard lock(mutex_);
  bytes_ += copy.copy.bytes;
  waiting_.push_back(std::move(copy));
  if (waiting_.size() < kBatchFiles && bytes_ < kBatchBytes) return {};
  bytes_ = 0;
  return std::exchange(waiting_, {});
}

std::vector<WaitingCopy> PublishBatch::take_all() {
  std::lock_guard lock(mutex_);
  bytes_ = 0;
  return std::exchange(waiting_, {});
}

std::vector<os::Error> make_durable(const os::Folder& folder,
                                    const std::vector<WaitingCopy>& batch) {
  std::vector<os::Error> errors(batch.size(), 0);
  if (batch.empty()) return errors;
  // A single file gains nothing from flushing the whole file system, which may hold other
  // programs' writes too.
  if (batch.size() > 1 && os::sync_filesystem(folder) == 0) return errors;
  for (size_t i = 0; i < batch.size(); ++i) errors[i] = os::sync_data(batch[i].copy.file());
  return errors;
}

}  // namespace fernsift
