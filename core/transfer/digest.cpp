#include "core/transfer/digest.hpp"

#include <atomic>

#include "core/transfer/lane_hasher.hpp"

namespace fernsift {
namespace {

std::atomic<size_t>& live_pipes() {
  static std::atomic<size_t> count{0};
  return count;
}

// Buffers outlive one file on the thread that copies, so the next file does not fault in fresh
// pages.
std::vector<Bytes>& spare_buffers() {
  thread_local std::vector<Bytes> buffers;
  return buffers;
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

namespace {

// The lanes for a pipe opened now: only while enough copies hash at once for them to pay.
// Copies' chunks arrive unevenly, so the lanes are about half full: measured on a strict job
// (OpenSSL without SHA extensions), lanes cost 10-15 % more CPU at four copies and 20 % less
// with 16-lane kernels at eight. Hence twice the streams the kernels need; an override that
// asks for lanes (min_streams 1) takes them for every pipe.
LaneHasher* lanes_for_new_pipe() {
  LaneHasher* shared = LaneHasher::shared();
  if (!shared) return nullptr;
  const size_t from = shared->min_streams() == 1 ? 1 : 2 * shared->min_streams();
  return DigestPipe::live() + 1 >= from ? shared : nullptr;
}

}  // namespace

DigestPipe::DigestPipe() : DigestPipe(lanes_for_new_pipe()) {}

DigestPipe::DigestPipe(LaneHasher* lanes) : lanes_(lanes) {
  live_pipes().fetch_add(1);
  // Without lanes the pipe's thread starts with the second chunk or a large first one: a small
  // file's one chunk is hashed at its end on the copying thread, without a thread of its own.
  if (lanes_) lanes_->open(this);
}

size_t DigestPipe::live() { return live_pipes().load(); }

DigestPipe::~DigestPipe() {
  abandon();
  live_pipes().fetch_sub(1);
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
  if (lanes_) {
    space_.wait(lock, [this] { return lent_.size() < kDigestQueueChunks || closed_; });
    if (closed_) return false;
    const std::byte* data = chunk.data.get();
    lent_.push_back(std::move(chunk.data));
    lock.unlock();
    lanes_->feed(this, data, chunk.size);
    return true;
  }
  space_.wait(lock, [this] { return queue_.size() < kDigestQueueChunks || closed_; });
  if (closed_) return false;
  const size_t size = chunk.size;
  queue_.push_back(std::move(chunk));
  if (!worker_.joinable() && (queue_.size() > 1 || size > kInlineDigestBytes)) {
    worker_ = std::jthread([this] { run(); });  // waits for the lock held here
  }
  ready_.notify_one();
  return true;
}

std::expected<Digest, std::string> DigestPipe::finish() {
  if (lanes_) {
    std::unique_lock lock(mutex_);
    if (!closed_) {
      closed_ = true;
      lock.unlock();
      lanes_->close(this);
      lock.lock();
    }
    wait_lane_end(lock);
    if (digest_) return *digest_;
    return std::unexpected(failure_.empty() ? std::string("hashing stream dropped") : failure_);
  }
  close();
  if (worker_.joinable()) {
    worker_.join();
  } else {
    hash_inline();
  }
  if (digest_) return *digest_;
  return std::unexpected(failure_.empty() ? std::string("hashing worker ended") : failure_);
}

void DigestPipe::abandon() {
  if (lanes_) {
    std::unique_lock lock(mutex_);
    if (lane_ended_) return;
    if (!closed_) {
      closed_ = true;
      lock.unlock();
      lanes_->abort(this);
      lock.lock();
    }
    // Closed but not finished: the digest (or the failure) is on its way; the chunks must be
    // back before the buffers go.
    wait_lane_end(lock);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
  }
  ready_.notify_all();
  space_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void DigestPipe::wait_lane_end(std::unique_lock<std::mutex>& lock) {
  ready_.wait(lock, [this] { return lane_ended_ && lent_.empty(); });
}

void DigestPipe::lane_returned() {
  std::lock_guard lock(mutex_);
  if (!lent_.empty()) {
    free_.push_back(std::move(lent_.front()));
    lent_.pop_front();
  }
  space_.notify_one();
  if (lane_ended_) ready_.notify_all();
}

void DigestPipe::lane_finished(const Digest& d) {
  std::lock_guard lock(mutex_);
  digest_ = d;
  lane_ended_ = true;
  ready_.notify_all();
}

void DigestPipe::lane_failed(std::string text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
  lane_ended_ = true;
  ready_.notify_all();
}

void DigestPipe::lane_aborted() {
  std::lock_guard lock(mutex_);
  lane_ended_ = true;
  ready_.notify_all();
}

void DigestPipe::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  ready_.notify_all();
  space_.notify_all();
}

void DigestPipe::hash_inline() {
  Sha256 sha;
  for (Chunk& chunk : queue_) {
    sha.update(chunk.data.get(), chunk.size);
    free_.push_back(std::move(chunk.data));
  }
  queue_.clear();
  auto d = sha.ok() ? sha.finish() : std::nullopt;
  if (d) {
    digest_ = *d;
  } else {
    failure_ = "SHA-256 failed";
  }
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
