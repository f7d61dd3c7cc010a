// SHA-256 of one stream through OpenSSL, which uses the CPU's SHA extensions where it has them:
// the digest type every hashing path in the core agrees on, an incremental state and a one-shot
// call. The multi-lane hasher (multi_stream_sha256.hpp) gives the same digests.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace fernsift::digest {

using Digest = std::array<unsigned char, 32>;

// Incremental SHA-256 over OpenSSL's EVP interface. An OpenSSL failure (in practice: no memory)
// is kept and reported by finish(), with OpenSSL's own text.
class Sha256State {
 public:
  Sha256State();
  void update(std::span<const unsigned char> bytes) noexcept;
  void update(const void* data, size_t size) noexcept {
    update(std::span(static_cast<const unsigned char*>(data), size));
  }
  // Ends the stream. A second call, or an update after it, is reported as an error.
  std::expected<Digest, std::string> finish() noexcept;

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  std::string error_;  // the first failure; empty while all is well
  bool finished_ = false;
};

std::expected<Digest, std::string> sha256(std::span<const unsigned char> bytes) noexcept;

// Lower-case hexadecimal, for messages and test output.
std::string to_hex(const Digest& digest);

}  // namespace fernsift::digest
