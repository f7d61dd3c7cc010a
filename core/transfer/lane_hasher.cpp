#include "core/transfer/lane_hasher.hpp"

#include <chrono>
#include <span>

#include "core/digest/sha256_policy.hpp"
#include "core/transfer/digest.hpp"

namespace fernsift {
namespace {

// How long the thread waits for more streams to fill the lanes before it hashes what it has:
// chunks are up to 8 MiB, so a millisecond's wait is small beside hashing one.
constexpr auto kGather = std::chrono::milliseconds(1);

}  // namespace

LaneHasher* LaneHasher::shared() {
  static LaneHasher* const hasher = []() -> LaneHasher* {
    const auto choice = digest::sha256_engine_for_this_machine();
    if (choice.engine != digest::Sha256Engine::lanes) return nullptr;
    try {
      // Lives as long as the process: copies may still hash while static objects go.
      return new LaneHasher(choice.kernels, std::max<size_t>(choice.min_streams, 1));
    } catch (...) {
      return nullptr;
    }
  }();
  return hasher;
}

LaneHasher::LaneHasher(std::vector<digest::LaneKernel> kernels, size_t min_streams)
    : min_streams_(min_streams), hasher_(std::move(kernels)) {
  thread_ = std::jthread([this] { run(); });
}

LaneHasher::~LaneHasher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
}

void LaneHasher::open(DigestPipe* pipe) { post({Kind::open, pipe}); }
void LaneHasher::feed(DigestPipe* pipe, const std::byte* data, size_t size) {
  post({Kind::feed, pipe, data, size});
}
void LaneHasher::close(DigestPipe* pipe) { post({Kind::close, pipe}); }
void LaneHasher::abort(DigestPipe* pipe) { post({Kind::abort, pipe}); }

void LaneHasher::post(Request r) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(r);
  }
  wake_.notify_one();
}

void LaneHasher::apply(const Request& r) {
  if (r.kind == Kind::open) {
    const digest::StreamId id = hasher_.open();
    streams_[r.pipe] = id;
    by_slot_[id.slot] = r.pipe;
    return;
  }
  const auto found = streams_.find(r.pipe);
  if (found == streams_.end()) {
    // Never opened here or already ended: nothing of it is borrowed.
    if (r.kind == Kind::feed) r.pipe->lane_returned();
    if (r.kind == Kind::close) r.pipe->lane_failed("hashing stream unknown");
    if (r.kind == Kind::abort) r.pipe->lane_aborted();
    return;
  }
  const digest::StreamId id = found->second;
  switch (r.kind) {
    case Kind::open:
      break;
    case Kind::feed: {
      const std::span bytes(reinterpret_cast<const unsigned char*>(r.data), r.size);
      if (auto fed = hasher_.feed(id, bytes, reinterpret_cast<uintptr_t>(r.pipe)); fed) {
        ++borrowed_;
      } else {
        r.pipe->lane_returned();
      }
      break;
    }
    case Kind::close:
      if (auto closed = hasher_.close(id); !closed) {
        streams_.erase(found);
        by_slot_.erase(id.slot);
        r.pipe->lane_failed(digest::describe(closed.error()));
      }
      break;
    case Kind::abort:
      (void)hasher_.abort(id, out_);
      deliver();
      streams_.erase(found);
      by_slot_.erase(id.slot);
      r.pipe->lane_aborted();
      break;
  }
}

// Hands back the chunks hashed and the digests finished since the last call.
void LaneHasher::deliver() {
  for (const auto& chunk : out_.returned) {
    --borrowed_;
    reinterpret_cast<DigestPipe*>(static_cast<uintptr_t>(chunk.tag))->lane_returned();
  }
  for (const auto& done : out_.finished) {
    const auto pipe = by_slot_.find(done.stream.slot);
    if (pipe == by_slot_.end()) continue;
    DigestPipe* owner = pipe->second;
    by_slot_.erase(pipe);
    streams_.erase(owner);
    owner->lane_finished(done.digest);
  }
  out_.clear();
}

void LaneHasher::run() {
  std::vector<Request> batch;
  // Whether the last pump left work behind: chunks still borrowed, or a closed stream's last
  // blocks (its chunks all returned) not yet hashed. Then the thread must not sleep for good.
  bool left_work = false;
  for (;;) {
    bool gathered = true;
    {
      std::unique_lock lock(mutex_);
      const auto woken = [this] { return !requests_.empty() || stopping_; };
      if (!left_work && borrowed_ == 0) {
        wake_.wait(lock, woken);
      } else {
        gathered = wake_.wait_for(lock, kGather, woken);
      }
      if (stopping_ && requests_.empty()) return;
      batch.swap(requests_);
    }
    for (const auto& r : batch) apply(r);
    batch.clear();
    // While new chunks keep coming, hash only as long as two or more streams fill the lanes;
    // when none came for a moment (their producers wait for buffers, or read slowly), all of it.
    const size_t min_ready = gathered && streams_.size() > 1 ? 2 : 1;
    hasher_.pump(out_, min_ready);
    left_work = min_ready > 1;
    deliver();
  }
}

}  // namespace fernsift
