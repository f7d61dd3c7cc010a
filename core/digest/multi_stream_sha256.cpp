// Scheduling many streams' blocks onto the lane kernels (see multi_stream_sha256.hpp).
#include "core/digest/multi_stream_sha256.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace fernsift::digest {
namespace {

constexpr size_t kMaxLanes = 16;

}  // namespace

const char* describe(StreamError error) {
  switch (error) {
    case StreamError::unknown_stream:
      return "unknown or finished stream";
    case StreamError::closed:
      return "stream already closed";
  }
  return "?";
}

MultiStreamSha256::MultiStreamSha256(std::vector<LaneKernel> kernels) {
  for (const LaneKernel& k : kernels) {
    if (k.lanes >= 1 && k.lanes <= kMaxLanes) kernels_.push_back(k);
  }
  if (std::none_of(kernels_.begin(), kernels_.end(),
                   [](const LaneKernel& k) { return k.lanes == 1; })) {
    kernels_.push_back(*lane_kernel(LaneIsa::portable));
  }
  std::stable_sort(kernels_.begin(), kernels_.end(),
                   [](const LaneKernel& a, const LaneKernel& b) { return a.lanes < b.lanes; });
  idle_states_.resize(kernels_.back().lanes, kInitialState);
}

StreamId MultiStreamSha256::open() {
  uint32_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    slot = static_cast<uint32_t>(streams_.size());
    streams_.emplace_back();
  }
  Stream& s = streams_[slot];
  s.phase = Phase::open;
  s.state = kInitialState;
  s.length = 0;
  s.buffered = 0;
  s.final_blocks = 0;
  s.final_done = 0;
  ++active_;
  return StreamId{slot, s.generation};
}

MultiStreamSha256::Stream* MultiStreamSha256::find(StreamId id) noexcept {
  if (id.slot >= streams_.size()) return nullptr;
  Stream& s = streams_[id.slot];
  if (s.phase == Phase::free || s.generation != id.generation) return nullptr;
  return &s;
}

std::expected<void, StreamError> MultiStreamSha256::feed(StreamId id,
                                                         std::span<const unsigned char> bytes,
                                                         uint64_t tag) {
  Stream* s = find(id);
  if (!s) return std::unexpected(StreamError::unknown_stream);
  if (s->phase != Phase::open) return std::unexpected(StreamError::closed);
  s->chunks.push_back(Chunk{bytes.data(), bytes.size(), 0, tag});
  s->length += bytes.size();
  return {};
}

std::expected<void, StreamError> MultiStreamSha256::close(StreamId id) {
  Stream* s = find(id);
  if (!s) return std::unexpected(StreamError::unknown_stream);
  if (s->phase != Phase::open) return std::unexpected(StreamError::closed);
  s->phase = Phase::closed;
  return {};
}

std::expected<void, StreamError> MultiStreamSha256::abort(StreamId id, Completions& out) {
  Stream* s = find(id);
  if (!s) return std::unexpected(StreamError::unknown_stream);
  for (const Chunk& c : s->chunks) out.returned.push_back(ReturnedChunk{id, c.tag});
  release(id.slot);
  return {};
}

void MultiStreamSha256::release(uint32_t slot) {
  Stream& s = streams_[slot];
  s.phase = Phase::free;
  ++s.generation;
  s.chunks.clear();
  free_slots_.push_back(slot);
  --active_;
}

std::optional<MultiStreamSha256::Ready> MultiStreamSha256::settle(uint32_t slot, Completions& out) {
  Stream& s = streams_[slot];
  switch (s.phase) {
    case Phase::free:
      return std::nullopt;
    case Phase::finishing:
      return Ready{slot, s.buffer + s.final_done * kBlockSize, s.final_blocks - s.final_done};
    case Phase::open:
    case Phase::closed:
      break;
  }
  for (;;) {
    if (s.buffered == kBlockSize) return Ready{slot, s.buffer, 1};
    if (s.chunks.empty()) {
      if (s.phase != Phase::closed) return std::nullopt;
      s.final_blocks = pad_final_blocks(s.buffer, s.buffered, s.length);
      s.final_done = 0;
      s.phase = Phase::finishing;
      return Ready{slot, s.buffer, s.final_blocks};
    }
    Chunk& c = s.chunks.front();
    const size_t left = c.size - c.offset;
    if (s.buffered == 0 && left >= kBlockSize) {
      return Ready{slot, c.data + c.offset, left / kBlockSize};
    }
    // Fewer than 64 bytes left in this chunk, or the buffer already holds some: move them into
    // the buffer, and give the chunk back once nothing of it is left.
    const size_t n = std::min(kBlockSize - s.buffered, left);
    if (n > 0) std::memcpy(s.buffer + s.buffered, c.data + c.offset, n);
    s.buffered += n;
    c.offset += n;
    if (c.offset == c.size) {
      out.returned.push_back(ReturnedChunk{StreamId{slot, s.generation}, c.tag});
      s.chunks.pop_front();
    }
  }
}

// Accounts for `blocks` blocks compressed from what settle() offered.
void MultiStreamSha256::advance(uint32_t slot, size_t blocks, Completions& out) {
  Stream& s = streams_[slot];
  if (s.phase == Phase::finishing) {
    s.final_done += blocks;
    if (s.final_done == s.final_blocks) {
      out.finished.push_back(
          FinishedStream{StreamId{slot, s.generation}, digest_of(s.state), s.length});
      release(slot);
    }
    return;
  }
  if (s.buffered == kBlockSize) {
    s.buffered = 0;
    return;
  }
  Chunk& c = s.chunks.front();
  c.offset += blocks * kBlockSize;
  if (c.offset == c.size) {
    out.returned.push_back(ReturnedChunk{StreamId{slot, s.generation}, c.tag});
    s.chunks.pop_front();
  }
}

// One ready stream goes through the one-lane kernel, two or more through the widest kernel,
// even when that leaves lanes idle: a 16-lane AVX-512 call costs less than an 8-lane AVX2 call
// (one instruction per rotate, one per three-input logic), and an 8-lane AVX2 call costs about
// two to three portable blocks (measured on AMD Zen 4, whose vector shifts are its AVX2
// bottleneck; Intel's AVX2 cores shift twice as fast).
const LaneKernel& MultiStreamSha256::kernel_for(size_t ready) const noexcept {
  return ready <= 1 ? kernels_.front() : kernels_.back();
}

void MultiStreamSha256::pump(Completions& out, size_t min_ready) {
  min_ready = std::max<size_t>(min_ready, 1);
  for (;;) {
    ready_.clear();
    const size_t n = streams_.size();
    for (size_t k = 0; k < n; ++k) {
      const auto slot = static_cast<uint32_t>((rotation_ + k) % n);
      if (auto r = settle(slot, out)) ready_.push_back(*r);
    }
    if (ready_.size() < min_ready) return;
    const LaneKernel& kernel = kernel_for(ready_.size());
    const size_t used = std::min(kernel.lanes, ready_.size());
    size_t run = ready_[0].blocks;
    for (size_t i = 1; i < used; ++i) run = std::min(run, ready_[i].blocks);
    uint32_t* states[kMaxLanes];
    const unsigned char* data[kMaxLanes];
    for (size_t i = 0; i < kernel.lanes; ++i) {
      // Idle lanes hash a copy of lane 0's blocks into a scratch state.
      states[i] = i < used ? streams_[ready_[i].slot].state.data() : idle_states_[i].data();
      data[i] = i < used ? ready_[i].data : ready_[0].data;
    }
    kernel.compress(states, data, run);
    LaneUse& use = use_[static_cast<size_t>(kernel.isa)];
    ++use.calls;
    use.blocks += run * used;
    use.slots += run * kernel.lanes;
    for (size_t i = 0; i < used; ++i) advance(ready_[i].slot, run, out);
    ++rotation_;
  }
}

const LaneUse& MultiStreamSha256::lane_use(LaneIsa isa) const noexcept {
  return use_[static_cast<size_t>(isa)];
}

}  // namespace fernsift::digest
