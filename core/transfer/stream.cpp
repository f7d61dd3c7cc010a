/*
 * Copies one open file into another in chunks, by one of two loops. With a digest pipe the bytes
 * must pass through memory, so the read/write loop runs from the start; without one the kernel
 * copies, and the read/write loop takes over where it stops. No offsets are passed, so both loops
 * work from the files' current positions, and the running count is handed across.
 */
#include "core/transfer/stream.hpp"

#include <algorithm>
#include <span>

namespace fernsift {
namespace {

// A reusable copy buffer per worker thread: large files keep their pages between files.
std::span<std::byte> thread_buffer(size_t len) {
  thread_local Bytes buffer;
  thread_local size_t capacity = 0;
  if (capacity < len) {
    // The old buffer is freed before the larger one is allocated, so a thread does not hold both
    // at once.
    buffer.reset();
    buffer = std::make_unique_for_overwrite<std::byte[]>(len);
    capacity = len;
  }
  return {buffer.get(), len};
}

std::expected<uint64_t, Failure> buffered_loop(const os::File& from, const os::File& to, size_t len,
                                               DigestPipe* pipe, uint64_t done,
                                               std::stop_token stop, const WriteWatcher& watcher) {
  for (;;) {
    if (stop.stop_requested()) return std::unexpected(failure(Cause::cancelled));
    Bytes owned = pipe ? pipe->take_buffer() : nullptr;
    // Pipe buffers must hold at least len bytes, since the span is built from the pointer alone.
    const std::span<std::byte> buf = pipe ? std::span(owned.get(), len) : thread_buffer(len);
    const auto n = os::read(from, buf);
    if (!n || *n == 0) {
      if (pipe) pipe->give_back(std::move(owned));
      if (!n) return std::unexpected(failure(Cause::read, n.error()));
      return done;
    }
    if (os::Error e = os::write_all(to, buf.first(*n)); e != 0) {
      return std::unexpected(failure(Cause::write, e));
    }
    done += *n;
    if (watcher) {
      if (auto f = watcher(done)) {
        if (pipe) pipe->give_back(std::move(owned));
        return std::unexpected(std::move(*f));
      }
    }
    // The buffer changes owner here, so the write above has to be finished with it first.
    if (pipe && !pipe->push({std::move(owned), *n})) return done;
  }
}

// The kernel copies between the two files. Anything unusual (another file system, a refusal, an
// error, a zero before the measured end) hands the rest to the read/write loop, which also tells
// a read error from a write error.
std::expected<uint64_t, Failure> kernel_loop(const os::File& from, const os::File& to, size_t len,
                                             uint64_t size, std::stop_token stop,
                                             const WriteWatcher& watcher) {
  uint64_t copied = 0;
  for (;;) {
    if (stop.stop_requested()) return std::unexpected(failure(Cause::cancelled));
    const auto n = os::copy_range(from, to, len);
    if (n && *n > 0) {
      copied += *n;
      if (watcher) {
        if (auto f = watcher(copied)) return std::unexpected(std::move(*f));
      }
      continue;
    }
    // With a size of 100, a zero after 40 bytes goes to the loop below with a count of 40. An
    // empty file goes there too, and its first read confirms the end. A file that has grown is
    // copied until the kernel answers zero.
    if (n && copied > 0 && copied >= size) return copied;  // end of file
    // The fallback buffer is capped at 65,536 * 16 bytes, or 1 MiB, however large the kernel's
    // chunks were.
    return buffered_loop(from, to, std::min(len, kMinCopyBuffer * 16), nullptr, copied, stop,
                         watcher);
  }
}

}  // namespace

size_t copy_buffer_length(uint64_t size) noexcept {
  // Clamping in 64 bits before the cast keeps a huge size from being cut where size_t is narrower.
  return static_cast<size_t>(std::clamp<uint64_t>(size, kMinCopyBuffer, kMaxCopyBuffer));
}

std::expected<uint64_t, Failure> stream_bytes(const os::File& from, const os::File& to,
                                              uint64_t size, DigestPipe* pipe,
                                              std::stop_token stop,
                                              const WriteWatcher& watcher) {
  const size_t len = copy_buffer_length(size);
  os::advise_sequential(from);
  if (pipe) return buffered_loop(from, to, std::min(len, kMaxDigestChunk), pipe, 0, stop, watcher);
  return kernel_loop(from, to, len, size, stop, watcher);
}

}  // namespace fernsift
