#include "core/transfer/verify.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/fd.hpp"
#include "core/transfer/pool.hpp"

namespace fernsift {
namespace {

constexpr size_t kReadBlock = 1 << 20;

UniqueFd open_read(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
}

// Fills the buffer completely; false on a read error or an early end of file.
bool read_exact(int fd, unsigned char* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    const ssize_t n = ::read(fd, buf + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

class Mapping {
 public:
  Mapping(int fd, size_t len) : len_(len) {
    void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) addr_ = static_cast<const unsigned char*>(p);
  }
  ~Mapping() {
    if (addr_) ::munmap(const_cast<unsigned char*>(addr_), len_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  const unsigned char* data() const noexcept { return addr_; }

 private:
  const unsigned char* addr_ = nullptr;
  size_t len_;
};

std::optional<Digest> digest_open_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::nullopt;
  Sha256 sha;
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size == 0) return sha.finish();
  if (size > SIZE_MAX) return std::nullopt;
  Mapping map(fd, static_cast<size_t>(size));
  if (!map.data()) return std::nullopt;
  ::madvise(const_cast<unsigned char*>(map.data()), static_cast<size_t>(size), MADV_SEQUENTIAL);
  ::posix_fadvise(fd, 0, static_cast<off_t>(std::min(kDigestSlice, size)), POSIX_FADV_WILLNEED);
  for (uint64_t offset = 0; offset < size; offset += kDigestSlice) {
    const uint64_t len = std::min(kDigestSlice, size - offset);
    const uint64_t next = offset + len;
    if (next < size) {
      // Start reading the next slice while this one is digested.
      ::posix_fadvise(fd, static_cast<off_t>(next),
                      static_cast<off_t>(std::min(kDigestSlice, size - next)), POSIX_FADV_WILLNEED);
    }
    sha.update(map.data() + offset, static_cast<size_t>(len));
  }
  return sha.finish();
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
}

void Sha256::update(const void* data, size_t size) noexcept {
  if (ok_ && size > 0) ok_ = EVP_DigestUpdate(ctx_.get(), data, size) == 1;
}

std::optional<Digest> Sha256::finish() noexcept {
  Digest d{};
  unsigned int len = 0;
  if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), d.data(), &len) != 1 || len != d.size()) {
    ok_ = false;
    return std::nullopt;
  }
  ok_ = false;  // finished: no more updates
  return d;
}

Digest sha256_of_empty() {
  Sha256 sha;
  return sha.finish().value_or(Digest{});
}

std::optional<Digest> sample_digest(const std::string& path, uint64_t expected_size) {
  UniqueFd fd = open_read(path);
  if (!fd) return std::nullopt;
  // Read through one small buffer per thread and digest as we go: the same bytes in the same
  // order as reading the samples whole, without allocating and clearing megabytes per file.
  thread_local std::vector<unsigned char> buf(kReadBlock);
  Sha256 sha;
  if (expected_size <= kWholeReadLimit) {
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      sha.update(buf.data(), static_cast<size_t>(n));
    }
    return sha.finish();
  }
  const auto digest_exact = [&](uint64_t len) {
    while (len > 0) {
      const size_t part = static_cast<size_t>(std::min<uint64_t>(len, buf.size()));
      if (!read_exact(fd.get(), buf.data(), part)) return false;
      sha.update(buf.data(), part);
      len -= part;
    }
    return true;
  };
  if (!digest_exact(kSampleLength)) return std::nullopt;
  if (::lseek(fd.get(), -static_cast<off_t>(kSampleLength), SEEK_END) < 0) return std::nullopt;
  if (!digest_exact(kSampleLength)) return std::nullopt;
  return sha.finish();
}

std::optional<Digest> full_file_digest(const std::string& path) {
  UniqueFd fd = open_read(path);
  if (!fd) return std::nullopt;
  return digest_open_file(fd.get());
}

bool normal_verification(const std::string& source, const std::string& destination) {
  struct stat src {
  }, dst{};
  if (::stat(source.c_str(), &src) != 0) return false;
  if (::stat(destination.c_str(), &dst) != 0) return false;
  if (src.st_size != dst.st_size) return false;
  const auto size = static_cast<uint64_t>(src.st_size);
  std::optional<Digest> a, b;
  fork_join([&] { a = sample_digest(source, size); },
            [&] { b = sample_digest(destination, size); });
  return a && b && *a == *b;
}

bool strict_verification(const std::string& destination, const Digest& transfer_digest) {
  UniqueFd fd = open_read(destination);
  if (!fd) return false;
  // Clean pages can be dropped; dirty ones would stay. So write back first, then drop.
  if (::fdatasync(fd.get()) != 0) return false;
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED);
  const auto digest = digest_open_file(fd.get());
  return digest && *digest == transfer_digest;
}

}  // namespace fernsift
