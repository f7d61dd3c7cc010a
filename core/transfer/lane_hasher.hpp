// One thread that hashes the digest streams of every strict copy in the process side by side,
// through the SIMD lanes of digest::MultiStreamSha256: on a CPU without SHA extensions, eight
// streams cost one core instead of eight. Used by DigestPipe when the machine's SHA-256 choice
// says lanes and enough copies hash at once; the checks that read copies back keep OpenSSL, so
// the two digests of a strict check come from two implementations.
//
// Requests go through a queue to the hashing thread, which alone owns the hasher. A pipe's
// chunks stay borrowed until the thread hands them back (in the order they were fed).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/digest/multi_stream_sha256.hpp"

namespace fernsift {

class DigestPipe;

class LaneHasher {
 public:
  // The process's hasher when this machine hashes streams side by side through lanes, with the
  // number of streams from which that pays; nullptr when it does not. Started on first use.
  static LaneHasher* shared();
  size_t min_streams() const noexcept { return min_streams_; }

  LaneHasher(std::vector<digest::LaneKernel> kernels, size_t min_streams);
  ~LaneHasher();
  LaneHasher(const LaneHasher&) = delete;
  LaneHasher& operator=(const LaneHasher&) = delete;

  // Each answered on the hashing thread through the pipe's lane_* calls.
  void open(DigestPipe* pipe);
  void feed(DigestPipe* pipe, const std::byte* data, size_t size);  // borrowed until returned
  void close(DigestPipe* pipe);                                     // then lane_finished
  void abort(DigestPipe* pipe);  // chunks returned, then lane_aborted

 private:
  enum class Kind { open, feed, close, abort };
  struct Request {
    Kind kind;
    DigestPipe* pipe;
    const std::byte* data = nullptr;
    size_t size = 0;
  };
  void post(Request r);
  void run();
  void apply(const Request& r);
  void deliver();

  const size_t min_streams_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<Request> requests_;
  bool stopping_ = false;

  // Owned by the hashing thread.
  digest::MultiStreamSha256 hasher_;
  std::unordered_map<DigestPipe*, digest::StreamId> streams_;
  std::unordered_map<uint32_t, DigestPipe*> by_slot_;
  digest::Completions out_;
  size_t borrowed_ = 0;

  std::jthread thread_;  // last: started after the members it uses
};

}  // namespace fernsift
