/*
 * Reads a growing file back in fixed ranges on a second thread and hashes what comes back. The
 * writer reports its progress through written, which wakes the thread once a further range is
 * complete and hands back a failure found so far. finish lets the thread work through the whole
 * ranges that remain, joins it and gives out the digest with the length it covers. The mutex
 * guards the progress, the flags and the failure; the digest and its length belong to the thread
 * until the join.
 */
#include "core/transfer/readback.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <span>
#include <string_view>

namespace fernsift {
namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kDefaultFrom = 256ull << 20;
constexpr uint64_t kDefaultRange = 64ull << 20;
constexpr uint64_t kBlock = 4ull << 20;

std::optional<uint64_t> parse_bytes(std::string_view text) {
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be one number: "12x", an empty half and a value beyond 64 bits are all
  // refused.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

}  // namespace

RangePlan range_plan_from_environment() {
  const RangePlan standard{kDefaultFrom, kDefaultRange};
  const char* value = std::getenv("FERNSIFT_READBACK_RANGES");
  if (!value || !*value) return standard;
  const std::string_view text(value);
  if (text == "0") return {};
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return standard;
  const auto from = parse_bytes(text.substr(0, colon));
  const auto range = parse_bytes(text.substr(colon + 1));
  // One bad half discards both and gives the standard plan. A range of 5000 is accepted and
  // becomes 8192 below, as (5000 + 4095) / 4096 is 2 pages.
  if (!from || !range || *range == 0) return standard;
  // Whole pages, so that writing out and dropping a range never touches the next one's.
  return {*from, (*range + kPage - 1) / kPage * kPage};
}

RangeReadBack::RangeReadBack(const os::File& file, std::string path, uint64_t range,
                             std::stop_token stop)
    : file_(file),
      path_(std::move(path)),
      range_(range),
      block_(static_cast<size_t>(std::min(range, kBlock))),
      stop_(std::move(stop)),
      thread_([this] { run(); }) {}

RangeReadBack::~RangeReadBack() {
  {
    std::lock_guard lock(mutex_);
    // complete_ ends the thread's wait and abandoned_ keeps it from reading ranges already
    // written; the destructor of thread_ then joins it.
    complete_ = true;
    abandoned_ = true;
  }
  ready_.notify_all();
}

std::optional<Failure> RangeReadBack::written(uint64_t total) {
  std::optional<Failure> failed;
  {
    std::lock_guard lock(mutex_);
    written_ = total;
    failed = failure_;
  }
  ready_.notify_one();
  return failed;
}

std::expected<ReadBackPrefix, Failure> RangeReadBack::finish() {
  {
    std::lock_guard lock(mutex_);
    complete_ = true;
  }
  ready_.notify_all();
  if (thread_.joinable()) thread_.join();
  // The join makes the thread's members readable without the mutex. The digest is moved out, so
  // finish is good for one call.
  if (failure_) return std::unexpected(*failure_);
  return ReadBackPrefix{{}, hashed_, std::move(sha_)};
}

void RangeReadBack::run() {
  for (uint64_t offset = 0;;) {
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return written_ >= offset + range_ || complete_; });
      // With ranges of 64 MiB and 150 MiB written in all, offsets 0 and 64 MiB are read; at 128
      // MiB the remaining 22 MiB are no whole range and the thread ends.
      if (abandoned_ || written_ < offset + range_) return;
    }
    if (!read_range(offset)) return;
    offset += range_;
  }
}

bool RangeReadBack::stopped() {
  std::lock_guard lock(mutex_);
  return abandoned_ || stop_.stop_requested();
}

bool RangeReadBack::fail(Failure f) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(f);
  return false;
}

bool RangeReadBack::read_range(uint64_t offset) {
  // Dirty pages would stay in the cache, and the read below could then be answered from memory, so
  // the range is written out before it is dropped.
  if (os::Error e = os::write_out_range(file_, offset, range_); e != 0) {
    return fail(failure(Cause::strict_flush, e, path_));
  }
  os::drop_cached_range(file_, offset, range_);
  for (uint64_t done = 0; done < range_;) {
    // A stop leaves the digest at a whole block, which the check can still go on from.
    if (stopped()) return false;
    const auto part = static_cast<size_t>(std::min<uint64_t>(range_ - done, block_.size()));
    const auto n = os::read_full_at(file_, offset + done, std::span(block_.data(), part));
    if (!n) return fail(failure(Cause::strict_read, n.error(), path_));
    // Shorter than its writer made it: not the copy that was written.
    if (*n != part) return fail(failure(Cause::strict_mismatch, 0, path_));
    sha_.update(block_.data(), part);
    done += part;
    // Set only after the block has entered the digest, so that hashed_ and sha_ describe the same
    // prefix wherever the loop ends.
    hashed_ = offset + done;
  }
  if (!sha_.ok()) return fail(failure(Cause::strict_read, EIO, path_));
  return true;
}

}  // namespace fernsift
