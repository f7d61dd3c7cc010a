// SHA-256 for the engine: the incremental digest over OpenSSL, and the hashing pipeline of a
// strict copy — chunks read from the source travel to a hashing worker through a queue of four,
// so the copy reads and writes the next chunk while the worker digests the last.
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

namespace fernsift {

using Digest = std::array<unsigned char, 32>;

// Lower-case hexadecimal, 64 characters.
std::string to_hex(const Digest& d);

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

using Bytes = std::unique_ptr<std::byte[]>;

class DigestPipe {
 public:
  struct Chunk {
    Bytes data;
    size_t size = 0;
  };

  DigestPipe();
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

 private:
  void close();
  void run();

  std::mutex mutex_;
  std::condition_variable ready_, space_;
  std::deque<Chunk> queue_;
  std::vector<Bytes> free_;
  bool closed_ = false;
  std::optional<Digest> digest_;
  std::string failure_;
  std::jthread worker_;  // last: started after the members it uses
};

}  // namespace fernsift
