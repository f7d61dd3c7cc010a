// SHA-256 for the engine: the incremental digest over OpenSSL, and the hashing pipeline of a
// strict copy — chunks read from the source travel to a hashing worker through a queue of four,
// so the copy reads and writes the next chunk while the worker digests the last. The worker is
// the pipe's own thread over OpenSSL, or, where this machine hashes side by side through SIMD
// lanes and enough copies hash at once, the process's LaneHasher.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/digest/sha256.hpp"

namespace fernsift {

using Digest = std::array<unsigned char, 32>;

// Lower-case hexadecimal, 64 characters.
inline std::string to_hex(const Digest& d) { return digest::to_hex(d); }

// Incremental SHA-256 over OpenSSL's EVP interface. Any OpenSSL failure makes ok() false.
class Sha256 {
 public:
  Sha256();
  bool ok() const noexcept { return ok_; }
  void update(const void* data, size_t size) noexcept;
  std::optional<Digest> finish() noexcept;

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  bool ok_ = false;
};

Digest sha256_of_empty();

inline constexpr size_t kDigestQueueChunks = 4;
inline constexpr size_t kMaxDigestChunk = 8 << 20;
// A stream whose one chunk is no larger is hashed on the thread that finishes it.
inline constexpr size_t kInlineDigestBytes = 1 << 20;

using Bytes = std::unique_ptr<std::byte[]>;

class LaneHasher;

class DigestPipe {
 public:
  struct Chunk {
    Bytes data;
    size_t size = 0;
  };

  // Through the process's LaneHasher where this machine hashes side by side and enough pipes
  // are alive, else through the pipe's own thread (or, for one small chunk, on finish()).
  DigestPipe();
  // Through `lanes`, or through the pipe's own thread when it is nullptr.
  explicit DigestPipe(LaneHasher* lanes);
  ~DigestPipe();
  DigestPipe(const DigestPipe&) = delete;
  DigestPipe& operator=(const DigestPipe&) = delete;

  // A buffer of kMaxDigestChunk bytes: one the worker has finished with, else a fresh one.
  Bytes take_buffer();
  void give_back(Bytes b);

  // Waits while four chunks are queued. False when the worker no longer takes chunks.
  bool push(Chunk chunk);

  // End of input: the digest of everything pushed, or the worker's failure text.
  std::expected<Digest, std::string> finish();

  // Stops the worker without caring for its result; chunks still queued are dropped.
  void abandon();

  // Whether the chunks go to the process's LaneHasher (else to the pipe's own thread).
  bool lanes() const noexcept { return lanes_ != nullptr; }

  // From the LaneHasher's thread: the oldest chunk fed is hashed; the digest; a failure; the
  // stream dropped after abort (every chunk returned before).
  void lane_returned();
  void lane_finished(const Digest& d);
  void lane_failed(std::string text);
  void lane_aborted();

  // Pipes alive now, each hashing one copy.
  static size_t live();

 private:
  void close();
  void run();
  // The queued chunks hashed on the caller's thread (no worker was started).
  void hash_inline();
  void wait_lane_end(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable ready_, space_;
  std::deque<Chunk> queue_;
  std::vector<Bytes> free_;
  bool closed_ = false;
  std::optional<Digest> digest_;
  std::string failure_;
  LaneHasher* lanes_ = nullptr;
  std::deque<Bytes> lent_;  // chunks fed to the LaneHasher, oldest first
  bool lane_ended_ = false;
  std::jthread worker_;  // last: started after the members it uses
};

}  // namespace fernsift
