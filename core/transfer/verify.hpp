// The two checks that a copy holds its source's content. The normal check compares sizes and the
// sampled content of both files byte for byte (the whole file up to 8 MiB, else its first and
// last 4 MiB). The strict check writes the copy to the device, drops it from the cache, reads it
// back and compares its SHA-256 with the digest taken while copying. Neither changes a file;
// each answers what it found, so a failing disk is a read error, never a "mismatch".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/os/os.hpp"
#include "core/transfer/digest.hpp"
#include "core/transfer/failure.hpp"

namespace fernsift {

inline constexpr uint64_t kWholeReadLimit = 8'388'608;
inline constexpr uint64_t kSampleLength = 4'194'304;

// The ranges the normal check compares for a file of `size` bytes.
struct SampleRanges {
  uint64_t head = 0;        // bytes from offset 0
  uint64_t tail_start = 0;  // where the tail sample starts
  uint64_t tail = 0;        // its length (0: the head covers the whole file)
};
SampleRanges sample_ranges(uint64_t size) noexcept;

// Normal check of two open files. Fails with mismatch (sizes or sampled bytes differ) or
// check_read (either could not be read).
std::expected<void, Failure> compare_samples(const os::File& source, const os::File& copy);
// The same by paths (opens both; an open failure is check_read).
std::expected<void, Failure> compare_samples(const std::string& source, const std::string& copy);

// SHA-256 of a whole open file, read with pread from offset 0; read errors are kept.
std::expected<Digest, os::Error> digest_file(const os::File& file);
std::expected<Digest, os::Error> digest_file(const std::string& path);
// Feeds `sha` with the file from `offset` to its end; answers the bytes read.
std::expected<uint64_t, os::Error> hash_from(const os::File& file, uint64_t offset, Sha256& sha);

// The leading part of a big copy that was read back while the copy was still being written:
// written to the device, dropped from the cache and hashed, in one digest the check goes on with.
struct ReadBackPrefix {
  // The file that was read (device and inode), with the modification time it had once the copy
  // was complete: a later write to it shows as a new time.
  os::Info file;
  uint64_t length = 0;  // bytes from offset 0 that went into `sha`
  Sha256 sha;
};

// Strict check of the copy at `path`: it must still be the file we wrote (`written`, when given),
// reach the device, and hash to `expected` when read back from it. With `begun`, the bytes it
// covers are not read again, unless the file is no longer the one they were read from (another
// file, or written to since): then the whole file is read back.
std::expected<void, Failure> strict_check(const std::string& path, const Digest& expected,
                                          std::optional<os::Info> written = std::nullopt,
                                          ReadBackPrefix* begun = nullptr);

// The strict check in two steps, so that the reads of a batch of copies reach the device together.
// The first opens the copy (it must still be `written`, when given), writes it to the device
// unless `written_back` (a flush of its file system already did, without error), drops its cached
// pages and, when `prefetch`, starts reading it back from the device. The second reads it (after
// `begun`'s bytes, as strict_check does) and compares its SHA-256 with `expected`.
std::expected<os::File, Failure> begin_strict_check(const std::string& path,
                                                    std::optional<os::Info> written,
                                                    bool written_back, bool prefetch);
std::expected<void, Failure> end_strict_check(const os::File& copy, const std::string& path,
                                              const Digest& expected,
                                              ReadBackPrefix* begun = nullptr);


}  // namespace fernsift
