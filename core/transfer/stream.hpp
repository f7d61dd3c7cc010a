// Moving the bytes of one open file into another: the kernel's copy where it can, a read/write
// loop otherwise or when a digest of the bytes is wanted. Knows nothing of jobs, names or
// checks; a stop request is honoured before every chunk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>

#include "core/os/os.hpp"
#include "core/transfer/digest.hpp"
#include "core/transfer/failure.hpp"

namespace fernsift {

inline constexpr size_t kMinCopyBuffer = 65'536;
inline constexpr size_t kMaxCopyBuffer = 67'108'864;

// The source's size raised to 64 KiB and lowered to 64 MiB.
size_t copy_buffer_length(uint64_t size) noexcept;

// Told the bytes written so far after every chunk; a failure it answers stops the copy with it.
using WriteWatcher = std::function<std::optional<Failure>(uint64_t written)>;

// Copies from the current position of `from` to its end into `to`; with a pipe, every chunk read
// also goes to the hashing worker. Answers the bytes copied, or why it stopped (cancelled, read,
// write, or the watcher's failure).
std::expected<uint64_t, Failure> stream_bytes(const os::File& from, const os::File& to,
                                              uint64_t size, DigestPipe* pipe,
                                              std::stop_token stop,
                                              const WriteWatcher& watcher = {});

}  // namespace fernsift
