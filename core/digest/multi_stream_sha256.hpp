// SHA-256 of many streams at once on one thread: streams are opened, handed chunks of any length
// at their own pace and closed; whole blocks of up to 8 or 16 streams go through one SIMD kernel
// call, the odd bytes wait in a small per-stream buffer. Gives the same digests as OpenSSL.
//
// Ownership and threads: one MultiStreamSha256 belongs to one thread (no locking inside). Other
// threads hand work to that thread, e.g. through a queue that the owner drains before pump().
//
// Buffers are borrowed, not copied: feed() keeps a pointer to the caller's bytes, which must stay
// valid and unchanged until pump() (or abort()) lists its tag in Completions::returned. Chunks of a
// stream come back in the order they were fed, and all of them before that stream's digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "core/digest/sha256.hpp"
#include "core/digest/sha256_lanes.hpp"

namespace fernsift::digest {

struct StreamId {
  uint32_t slot = 0;
  uint32_t generation = 0;
  friend bool operator==(const StreamId&, const StreamId&) = default;
};

enum class StreamError {
  unknown_stream,  // never opened here, or already finished or aborted
  closed,          // close() was called already: no more chunks
};

const char* describe(StreamError error);

struct ReturnedChunk {
  StreamId stream;
  uint64_t tag;  // the caller's name for the buffer, as given to feed()
};

struct FinishedStream {
  StreamId stream;
  Digest digest;
  uint64_t length;  // bytes hashed
};

// What pump() and abort() hand back; the caller reads and clears it.
struct Completions {
  std::vector<ReturnedChunk> returned;
  std::vector<FinishedStream> finished;
  void clear() {
    returned.clear();
    finished.clear();
  }
};

// Counts per kernel: blocks hashed, and lane slots spent (blocks x the kernel's lanes), so that
// blocks / slots is how full the lanes were.
struct LaneUse {
  uint64_t calls = 0;
  uint64_t blocks = 0;
  uint64_t slots = 0;
};

class MultiStreamSha256 {
 public:
  // `kernels` as from available_lane_kernels() (or a subset of it, to force one instruction
  // set); the portable kernel is added when missing.
  explicit MultiStreamSha256(std::vector<LaneKernel> kernels = available_lane_kernels());
  // A copy would hold the same borrowed chunks twice.
  MultiStreamSha256(const MultiStreamSha256&) = delete;
  MultiStreamSha256& operator=(const MultiStreamSha256&) = delete;
  MultiStreamSha256(MultiStreamSha256&&) = default;
  MultiStreamSha256& operator=(MultiStreamSha256&&) = default;

  StreamId open();
  // Borrows `bytes` (any length, zero included) until pump() returns `tag`.
  std::expected<void, StreamError> feed(StreamId stream, std::span<const unsigned char> bytes,
                                        uint64_t tag);
  // No more chunks; the digest comes out of pump() once every byte is hashed.
  std::expected<void, StreamError> close(StreamId stream);
  // Drops the stream (a copy that failed): its chunks are returned at once, no digest follows.
  std::expected<void, StreamError> abort(StreamId stream, Completions& out);

  // Hashes while at least `min_ready` streams (at least 1) have a whole block ready; appends the
  // chunks no longer read and the finished digests to `out`. With min_ready = 1 every byte fed
  // so far is hashed (or waits, under 64 bytes, in its stream's buffer) and every closed stream
  // is finished. A larger min_ready lets the caller wait for more streams to fill the lanes; the
  // chunks not yet hashed stay borrowed.
  void pump(Completions& out, size_t min_ready = 1);

  // Streams opened and not yet finished or aborted.
  size_t active_streams() const noexcept { return active_; }
  const std::vector<LaneKernel>& kernels() const noexcept { return kernels_; }
  // Indexed by LaneIsa.
  const LaneUse& lane_use(LaneIsa isa) const noexcept;

 private:
  struct Chunk {
    const unsigned char* data;
    size_t size;
    size_t offset;
    uint64_t tag;
  };
  enum class Phase { free, open, closed, finishing };
  struct Stream {
    uint32_t generation = 0;
    Phase phase = Phase::free;
    ChainState state = kInitialState;
    uint64_t length = 0;
    std::deque<Chunk> chunks;
    // Up to 63 bytes between chunks, then the one or two padding blocks.
    alignas(64) unsigned char buffer[2 * kBlockSize];
    size_t buffered = 0;
    size_t final_blocks = 0;
    size_t final_done = 0;
  };
  // The blocks a stream can hand to a kernel now, without copying.
  struct Ready {
    uint32_t slot;
    const unsigned char* data;
    size_t blocks;
  };

  Stream* find(StreamId id) noexcept;
  void release(uint32_t slot);
  std::optional<Ready> settle(uint32_t slot, Completions& out);
  void advance(uint32_t slot, size_t blocks, Completions& out);
  const LaneKernel& kernel_for(size_t ready) const noexcept;

  std::vector<LaneKernel> kernels_;  // fewest lanes first
  std::vector<Stream> streams_;
  std::vector<uint32_t> free_slots_;
  size_t active_ = 0;
  size_t rotation_ = 0;
  LaneUse use_[3];
  // Per-call scratch, kept to avoid allocating in pump().
  std::vector<Ready> ready_;
  std::vector<ChainState> idle_states_;
};

}  // namespace fernsift::digest
