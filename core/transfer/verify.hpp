// The two checks that a transferred file holds its source's content: the normal one (sizes, and
// SHA-256 of the whole file up to 8 MiB or of its first and last 4 MiB) and the strict one (SHA-256
// of the whole destination, read back from the device, against the digest taken while copying).
// Both answer yes or no and change no file.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace fernsift {

using Digest = std::array<unsigned char, 32>;

inline constexpr uint64_t kWholeReadLimit = 8'388'608;
inline constexpr uint64_t kSampleLength = 4'194'304;
inline constexpr uint64_t kDigestSlice = 67'108'864;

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

// SHA-256 of the whole file when expected_size <= 8 MiB, else of its first and last 4 MiB.
std::optional<Digest> sample_digest(const std::string& path, uint64_t expected_size);

// SHA-256 of the whole file, read through a read-only mapping in slices of at most 64 MiB.
std::optional<Digest> full_file_digest(const std::string& path);

bool normal_verification(const std::string& source, const std::string& destination);

// Flushes the destination to the device and drops its cached pages first, so the digest covers
// what the device holds.
bool strict_verification(const std::string& destination, const Digest& transfer_digest);

}  // namespace fernsift
