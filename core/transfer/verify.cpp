/*
 * Checks a copy in two ways: by sampled comparison with its source, and by a digest of what the
 * device gives back. compare_samples measures both files, lets sample_ranges pick the ranges and
 * has compare_range read them in step. strict_check runs begin_strict_check, which flushes the
 * file and drops its cached pages, then end_strict_check, which hashes through hash_from; the
 * order matters, as a read before the drop could be answered from memory. Read buffers belong to
 * the thread, so calls on different threads share none.
 */
#include "core/transfer/verify.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

namespace fernsift {
namespace {

constexpr size_t kCompareBlock = 1 << 20;
constexpr size_t kDigestBlock = 4 << 20;

// Grows the buffer when needed and does not shrink it, so bytes past a short read are leftovers
// from an earlier call.
std::span<std::byte> thread_block(std::vector<std::byte>& b, size_t len) {
  if (b.size() < len) b.resize(len);
  return {b.data(), len};
}

// Compares `length` bytes at `offset` of both files.
std::expected<void, Failure> compare_range(const os::File& a, const os::File& b, uint64_t offset,
                                           uint64_t length) {
  thread_local std::vector<std::byte> left, right;
  while (length > 0) {
    const size_t part = static_cast<size_t>(std::min<uint64_t>(length, kCompareBlock));
    const auto x = os::read_full_at(a, offset, thread_block(left, part));
    if (!x) return std::unexpected(failure(Cause::check_read, x.error()));
    const auto y = os::read_full_at(b, offset, thread_block(right, part));
    if (!y) return std::unexpected(failure(Cause::check_read, y.error()));
    // A file that ends early no longer has the size both were measured at.
    if (*x != part || *y != part) return std::unexpected(failure(Cause::mismatch));
    // Reached with both blocks filled to `part`, so leftovers in the reused buffers cannot take
    // part in the comparison.
    if (std::memcmp(left.data(), right.data(), part) != 0) {
      return std::unexpected(failure(Cause::mismatch));
    }
    offset += part;
    length -= part;
  }
  return {};
}

}  // namespace

SampleRanges sample_ranges(uint64_t size) noexcept {
  // 10,000,000 bytes give a head of 4,194,304 and a tail from 5,805,696, leaving 1,611,392 bytes
  // in the middle uncompared. At exactly 8,388,608 the head covers the file and the tail stays 0.
  if (size <= kWholeReadLimit) return {size, 0, 0};
  return {kSampleLength, size - kSampleLength, kSampleLength};
}

std::expected<void, Failure> compare_samples(const os::File& source, const os::File& copy) {
  const auto a = os::info(source);
  if (!a) return std::unexpected(failure(Cause::check_read, a.error()));
  const auto b = os::info(copy);
  if (!b) return std::unexpected(failure(Cause::check_read, b.error()));
  // Equal sizes let one set of ranges serve both files. Two empty files pass: the head is 0 and
  // compare_range reads nothing.
  if (a->size != b->size) return std::unexpected(failure(Cause::mismatch));
  const SampleRanges r = sample_ranges(a->size);
  if (auto head = compare_range(source, copy, 0, r.head); !head) return head;
  if (r.tail > 0) return compare_range(source, copy, r.tail_start, r.tail);
  return {};
}

std::expected<void, Failure> compare_samples(const std::string& source, const std::string& copy) {
  const auto a = os::open_read(source);
  if (!a) return std::unexpected(failure(Cause::check_read, a.error()));
  const auto b = os::open_read(copy);
  if (!b) return std::unexpected(failure(Cause::check_read, b.error()));
  return compare_samples(*a, *b);
}

std::expected<uint64_t, os::Error> hash_from(const os::File& file, uint64_t offset, Sha256& sha) {
  thread_local std::vector<std::byte> block;
  const auto span = thread_block(block, kDigestBlock);
  os::advise_sequential(file);
  // `start` keeps the first offset while `offset` advances, so the answer counts this call's bytes
  // alone: from 4 MiB in a 10 MiB file it is 6 MiB. Short reads are fine, as the loop ends at a
  // read of 0 bytes.
  for (const uint64_t start = offset;;) {
    const auto n = os::read_at(file, offset, span);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return offset - start;
    sha.update(span.data(), *n);
    offset += *n;
  }
}

std::expected<Digest, os::Error> digest_file(const os::File& file) {
  Sha256 sha;
  if (const auto n = hash_from(file, 0, sha); !n) return std::unexpected(n.error());
  const auto d = sha.finish();
  if (!d) return std::unexpected(EIO);
  return *d;
}

std::expected<Digest, os::Error> digest_file(const std::string& path) {
  const auto f = os::open_read(path);
  if (!f) return std::unexpected(f.error());
  return digest_file(*f);
}

std::expected<os::File, Failure> begin_strict_check(const std::string& path,
                                                    std::optional<os::Info> written,
                                                    bool written_back, bool prefetch) {
  auto f = os::open_read(path);
  if (!f) return std::unexpected(failure(Cause::strict_open, f.error(), path));
  if (written) {
    const auto now = os::info(*f);
    if (!now) return std::unexpected(failure(Cause::strict_read, now.error(), path));
    // Asked of the open handle, which is also the one returned, so a later change of what `path`
    // names does not alter which file is hashed.
    if (!now->same_file(*written)) return std::unexpected(failure(Cause::strict_replaced, 0, path));
  }
  // Clean pages can be dropped; dirty ones would stay. So write back first, then drop. The
  // file's flush (or its file system's) also makes its metadata and the drive's cache durable,
  // which the read-back of the leading ranges did not.
  if (!written_back) {
    if (os::Error e = os::sync_data(*f); e != 0) {
      return std::unexpected(failure(Cause::strict_flush, e, path));
    }
  }
  os::drop_cached(*f);
  // Comes after the drop, which would otherwise throw away the pages just read ahead.
  if (prefetch) os::prefetch(*f, 0, 0);
  return std::move(*f);
}

std::expected<void, Failure> end_strict_check(const os::File& copy, const std::string& path,
                                              const Digest& expected, ReadBackPrefix* begun) {
  Sha256 whole;
  Sha256* sha = &whole;
  uint64_t from = 0;
  if (begun && begun->length > 0) {
    // Looked at after the flush: a write to the file since its leading ranges were read makes
    // them worthless, and it would show here as another modification time.
    const auto now = os::info(copy);
    if (!now) return std::unexpected(failure(Cause::strict_read, now.error(), path));
    if (now->same_file(begun->file) && now->modified == begun->file.modified &&
        now->size >= begun->length) {
      // The digest goes on inside `begun` and is finished there, so a prefix serves one check.
      // When the test above fails, the fresh digest and offset 0 stay in place.
      sha = &begun->sha;
      from = begun->length;
    }
  }
  const auto read = hash_from(copy, from, *sha);
  if (!read) return std::unexpected(failure(Cause::strict_read, read.error(), path));
  const auto digest = sha->finish();
  if (!digest) return std::unexpected(failure(Cause::strict_read, EIO, path));
  if (*digest != expected) return std::unexpected(failure(Cause::strict_mismatch, 0, path));
  return {};
}

std::expected<void, Failure> strict_check(const std::string& path, const Digest& expected,
                                          std::optional<os::Info> written,
                                          ReadBackPrefix* begun) {
  const auto f = begin_strict_check(path, written, false, false);
  if (!f) return std::unexpected(f.error());
  return end_strict_check(*f, path, expected, begun);
}

}  // namespace fernsift
