#include "core/transfer/digest.hpp"

namespace fernsift {
namespace {

// Buffers outlive one file on the thread that copies, so the next file does not fault in fresh
// pages.
std::vector<Bytes>& spare_buffers() {
  thread_local std::vector<Bytes> buffers;
  return buffers;
}

}  // namespace

std::string to_hex(const Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (size_t i = 0; i < d.size(); ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 0xF];
  }
  return out;
}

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

DigestPipe::DigestPipe() {
  worker_ = std::jthread([this] { run(); });
}

DigestPipe::~DigestPipe() {
  abandon();
  for (auto& b : free_) {
    if (spare_buffers().size() < kDigestQueueChunks + 2) spare_buffers().push_back(std::move(b));
  }
}

Bytes DigestPipe::take_buffer() {
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      Bytes b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  if (!spare_buffers().empty()) {
    Bytes b = std::move(spare_buffers().back());
    spare_buffers().pop_back();
    return b;
  }
  return std::make_unique_for_overwrite<std::byte[]>(kMaxDigestChunk);
}

void DigestPipe::give_back(Bytes b) {
  std::lock_guard lock(mutex_);
  free_.push_back(std::move(b));
}

bool DigestPipe::push(Chunk chunk) {
  std::unique_lock lock(mutex_);
  space_.wait(lock, [this] { return queue_.size() < kDigestQueueChunks || closed_; });
  if (closed_) return false;
  queue_.push_back(std::move(chunk));
  ready_.notify_one();
  return true;
}

std::expected<Digest, std::string> DigestPipe::finish() {
  close();
  if (worker_.joinable()) worker_.join();
  if (digest_) return *digest_;
  return std::unexpected(failure_.empty() ? std::string("hashing worker ended") : failure_);
}

void DigestPipe::abandon() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
  }
  ready_.notify_all();
  space_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void DigestPipe::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  ready_.notify_all();
  space_.notify_all();
}

void DigestPipe::run() {
  Sha256 sha;
  for (;;) {
    Chunk chunk;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return !queue_.empty() || closed_; });
      if (queue_.empty()) break;
      chunk = std::move(queue_.front());
      queue_.pop_front();
      space_.notify_one();
    }
    sha.update(chunk.data.get(), chunk.size);
    std::lock_guard lock(mutex_);
    if (!sha.ok()) {
      failure_ = "SHA-256 update failed";
      closed_ = true;
      queue_.clear();
      space_.notify_all();
      return;
    }
    free_.push_back(std::move(chunk.data));
  }
  auto d = sha.finish();
  std::lock_guard lock(mutex_);
  if (d) {
    digest_ = *d;
  } else {
    failure_ = "SHA-256 finish failed";
  }
}

}  // namespace fernsift
