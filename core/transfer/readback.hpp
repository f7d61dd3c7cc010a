// Reading a big strict copy back while it is still being written, so that hashing the copy as it
// is made and hashing it as the device gives it back run on two cores at once instead of one
// after the other. Each finished leading range is written to the device, dropped from the cache
// and read back on a thread of its own, in one SHA-256 (OpenSSL) that the strict check goes on
// with for the rest of the file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/os/os.hpp"
#include "core/transfer/failure.hpp"
#include "core/transfer/verify.hpp"

namespace fernsift {

// Which copies are read back in ranges while they are written, and in ranges of what size.
struct RangePlan {
  uint64_t from_size = 0;  // copies of at least this many bytes; 0: none
  uint64_t range = 0;      // a multiple of the page size
  bool engages(uint64_t size) const noexcept { return from_size > 0 && size >= from_size; }
};

// Files of 256 MiB and more, in ranges of 64 MiB. FERNSIFT_READBACK_RANGES="<from>:<range>" (in
// bytes) sets other sizes, "0" turns the ranges off.
RangePlan range_plan_from_environment();

class RangeReadBack {
 public:
  // Reads back `file` (the copy being written at `path`, open for reading too) behind its
  // writer. A stop request ends the reading at the next block.
  RangeReadBack(const os::File& file, std::string path, uint64_t range, std::stop_token stop);
  ~RangeReadBack();
  RangeReadBack(const RangeReadBack&) = delete;
  RangeReadBack& operator=(const RangeReadBack&) = delete;

  // The writer has written `total` bytes from offset 0. Answers the failure of a range read
  // back so far (the copy then stops), else nothing.
  std::optional<Failure> written(uint64_t total);

  // The copy is complete: reads back every whole range it finished, then stops. Answers how much
  // was read and its digest so far (the caller fills in the file's identity), or the failure.
  std::expected<ReadBackPrefix, Failure> finish();

 private:
  void run();
  // One range at `offset`; false once stopped or failed (the failure kept in failure_).
  bool read_range(uint64_t offset);
  bool stopped();
  bool fail(Failure f);

  const os::File& file_;
  const std::string path_;
  const uint64_t range_;
  Sha256 sha_;           // the thread's until it has ended
  uint64_t hashed_ = 0;  // likewise
  std::vector<std::byte> block_;
  std::mutex mutex_;
  std::condition_variable ready_;
  uint64_t written_ = 0;            // under mutex_
  bool complete_ = false;           // under mutex_: nothing more will be written
  bool abandoned_ = false;          // under mutex_: the copy ended without being complete
  std::optional<Failure> failure_;  // under mutex_
  std::stop_token stop_;
  std::jthread thread_;  // last: started once the members it uses are
};

}  // namespace fernsift
