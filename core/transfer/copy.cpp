#include "core/transfer/copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "core/fd.hpp"

namespace fernsift {
namespace {

using Bytes = std::unique_ptr<unsigned char[]>;

constexpr int kPublishAttempts = 64;

StreamResult failed(std::string reason) {
  StreamResult r;
  r.status = StreamResult::Status::failed;
  r.reason = std::move(reason);
  return r;
}

std::string with_errno(std::string_view prefix, int error) {
  std::string out(prefix);
  out += system_text(error);
  return out;
}

// A fresh name of our own pattern in `dir`; never a camera file's name.
std::string new_temp_name(std::string_view dir) {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}() ^
                                      std::hash<std::thread::id>{}(std::this_thread::get_id())};
  char name[64];
  std::snprintf(name, sizeof name, ".fernsift-%08x-%016llx.part",
                static_cast<unsigned>(counter.fetch_add(1)),
                static_cast<unsigned long long>(random()));
  return join_path(dir, name);
}

// A second name of ours for the file at `path` (a hard link), so that it can be put back if
// what replaces it turns out bad; empty when there is nothing to keep or no link can be made.
std::string keep_as_backup(std::string_view dir, const std::string& path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string backup = new_temp_name(dir);
    if (::link(path.c_str(), backup.c_str()) == 0) return backup;
    if (errno != EEXIST) return {};
  }
  return {};
}

// A new, empty file of ours in the output folder, removed again unless it was published.
class TempFile {
 public:
  // Tries a few random names; fails with the errno of the last attempt.
  static std::expected<TempFile, int> create(std::string_view dir) {
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
      TempFile t;
      t.path_ = new_temp_name(dir);
      t.fd_ = UniqueFd(
          ::open(t.path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
      if (t.fd_) return t;
      error = errno;
    }
    return std::unexpected(error);
  }

  TempFile() = default;
  TempFile(TempFile&&) noexcept = default;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile() {
    fd_.reset();
    if (!path_.empty() && !published_) ::unlink(path_.c_str());
  }

  int fd() const noexcept { return fd_.get(); }
  const std::string& path() const noexcept { return path_; }
  // Closes the file; 0 or the errno of close().
  int close() noexcept { return fd_.reset() == 0 ? 0 : errno; }
  void mark_published() noexcept { published_ = true; }

 private:
  UniqueFd fd_;
  std::string path_;
  bool published_ = false;
};

bool renameat2_unsupported(int error) {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

// Publishes without replacing anything: 0, EEXIST when the name is taken, or another errno.
// File systems that refuse RENAME_NOREPLACE get a hard link, and failing that an exclusively
// created placeholder that the rename then replaces.
int publish_no_replace(TempFile& temp, const std::string& dest) {
  if (::renameat2(AT_FDCWD, temp.path().c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) {
    temp.mark_published();
    return 0;
  }
  int error = errno;
  if (!renameat2_unsupported(error)) return error;
  if (::link(temp.path().c_str(), dest.c_str()) == 0) {
    // The temporary name goes; the published one holds the data.
    temp.mark_published();
    ::unlink(temp.path().c_str());
    return 0;
  }
  error = errno;
  if (error == EEXIST || (error != EPERM && error != EOPNOTSUPP && error != ENOSYS &&
                          error != EMLINK && error != ENOTSUP)) {
    return error;
  }
  UniqueFd placeholder(
      ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
  if (!placeholder) return errno;
  placeholder.reset();
  if (::rename(temp.path().c_str(), dest.c_str()) == 0) {
    temp.mark_published();
    return 0;
  }
  error = errno;
  ::unlink(dest.c_str());
  return error;
}

// Writes all of buf; 0 or an errno value (a write that takes nothing is an error).
int write_all(int fd, const unsigned char* buf, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, buf, len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

ssize_t read_some(int fd, unsigned char* buf, size_t len) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, len);
    if (n >= 0 || errno != EINTR) return n;
  }
}

// A reusable copy buffer per worker thread: large files keep their pages between files.
unsigned char* thread_buffer(size_t len) {
  thread_local Bytes buffer;
  thread_local size_t capacity = 0;
  if (capacity < len) {
    buffer.reset();
    buffer = std::make_unique_for_overwrite<unsigned char[]>(len);
    capacity = len;
  }
  return buffer.get();
}

// Bytes read from the source travel to the hashing worker through a queue of at most four
// chunks; the worker hands each buffer back for the next read, so a strict copy allocates no
// more than the chunks in flight.
class DigestPipe {
 public:
  struct Chunk {
    Bytes data;
    size_t size = 0;
  };

  // Chunks hold at most kMaxDigestChunk bytes; their buffers outlive one file on the thread that
  // copies, so the next file does not fault in fresh pages.
  DigestPipe() {
    worker_ = std::jthread([this] { run(); });
  }
  ~DigestPipe() {
    abandon();
    for (auto& b : free_) {
      if (spare().size() < kDigestQueueChunks + 2) spare().push_back(std::move(b));
    }
  }
  DigestPipe(const DigestPipe&) = delete;
  DigestPipe& operator=(const DigestPipe&) = delete;

  Bytes take_buffer() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        Bytes b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    if (!spare().empty()) {
      Bytes b = std::move(spare().back());
      spare().pop_back();
      return b;
    }
    return std::make_unique_for_overwrite<unsigned char[]>(kMaxDigestChunk);
  }

  void give_back(Bytes b) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(b));
  }

  // Waits while four chunks are queued. False when the worker no longer takes chunks.
  bool push(Chunk chunk) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [this] { return queue_.size() < kDigestQueueChunks || closed_; });
    if (closed_) return false;
    queue_.push_back(std::move(chunk));
    ready_.notify_one();
    return true;
  }

  // End of input: the digest of everything pushed, or the worker's failure text.
  std::expected<Digest, std::string> finish() {
    close();
    if (worker_.joinable()) worker_.join();
    if (digest_) return *digest_;
    return std::unexpected(failure_.empty() ? std::string("hashing worker ended") : failure_);
  }

  // Stops the worker without caring for its result; chunks still queued are dropped.
  void abandon() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      queue_.clear();
    }
    ready_.notify_all();
    space_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

 private:
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
    space_.notify_all();
  }

  void run() {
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

  static std::vector<Bytes>& spare() {
    thread_local std::vector<Bytes> buffers;
    return buffers;
  }

  std::mutex mutex_;
  std::condition_variable ready_, space_;
  std::deque<Chunk> queue_;
  std::vector<Bytes> free_;
  bool closed_ = false;
  std::optional<Digest> digest_;
  std::string failure_;
  std::jthread worker_;  // last: started after the members it uses
};

enum class Side { none, read, write };
struct LoopError {
  Side side = Side::none;
  int error = 0;
  bool cancelled = false;
};

std::string loop_reason(const LoopError& e) {
  if (e.cancelled) return "Cancelled";
  if (e.side == Side::read) return with_errno("Failed to read file: ", e.error);
  return with_errno("Failed to write file: ", e.error);
}

// The read/write loop; with a pipe, every chunk read also goes to the hashing worker.
std::optional<LoopError> buffered_loop(int src, int dst, size_t len, DigestPipe* pipe,
                                       const std::atomic<bool>& cancel) {
  for (;;) {
    if (cancel.load()) return LoopError{Side::none, 0, true};
    Bytes owned = pipe ? pipe->take_buffer() : nullptr;
    unsigned char* buf = pipe ? owned.get() : thread_buffer(len);
    const ssize_t n = read_some(src, buf, len);
    if (n <= 0) {
      const int error = errno;
      if (pipe) pipe->give_back(std::move(owned));
      if (n < 0) return LoopError{Side::read, error, false};
      return std::nullopt;
    }
    const auto got = static_cast<size_t>(n);
    if (int err = write_all(dst, buf, got); err != 0) return LoopError{Side::write, err, false};
    if (pipe && !pipe->push({std::move(owned), got})) return std::nullopt;
  }
}

// The kernel copies between the two files; cancel is checked before every chunk. Anything
// unusual (another file system, a refusal, an error, a zero before the measured end) hands the
// rest of the file to the read/write loop, which also tells a read error from a write error.
std::optional<LoopError> kernel_loop(int src, int dst, size_t len, uint64_t size,
                                     const std::atomic<bool>& cancel) {
  uint64_t copied = 0;
  for (;;) {
    if (cancel.load()) return LoopError{Side::none, 0, true};
    const ssize_t n = ::copy_file_range(src, nullptr, dst, nullptr, len, 0);
    if (n > 0) {
      copied += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 && copied > 0 && copied >= size) return std::nullopt;  // end of file
    return buffered_loop(src, dst, std::min(len, kMinCopyBuffer * 16), nullptr, cancel);
  }
}

}  // namespace

std::string system_text(int error) {
  char buf[256];
  return std::string(::strerror_r(error, buf, sizeof buf));
}

size_t copy_buffer_length(uint64_t size) noexcept {
  return static_cast<size_t>(std::clamp<uint64_t>(size, kMinCopyBuffer, kMaxCopyBuffer));
}

StreamResult stream_copy(const StreamRequest& request, const std::atomic<bool>& cancel,
                         NameClaims& names) {
  // The claim on the destination's name is given back unless something was published there.
  Resolution dest = request.destination;
  struct Release {
    NameClaims& names;
    Resolution& dest;
    bool keep = false;
    ~Release() {
      if (!keep && dest.kind == Resolution::Kind::path) names.release(dest.name);
    }
  } release{names, dest};

  // A path with a NUL in it would name a different file.
  if (request.source.find('\0') != std::string::npos) {
    return failed(with_errno("Failed to open source file: ", EINVAL));
  }
  // O_NONBLOCK keeps a FIFO from hanging the job; it is dropped again at once.
  UniqueFd src(::open(request.source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!src) return failed(with_errno("Failed to open source file: ", errno));
  ::fcntl(src.get(), F_SETFL, 0);
  struct stat src_st {};
  const bool src_known = ::fstat(src.get(), &src_st) == 0;

  ConflictMode mode = request.mode;
  struct stat dst_st {};
  if (::stat(dest.path.c_str(), &dst_st) == 0) {
    if (src_known && dst_st.st_dev == src_st.st_dev && dst_st.st_ino == src_st.st_ino) {
      return failed("Source and destination are the same file");
    }
    if (mode == ConflictMode::overwrite && S_ISDIR(dst_st.st_mode)) {
      return failed(with_errno("Failed to create destination file: ", EISDIR));
    }
    if (mode == ConflictMode::overwrite && request.protected_files &&
        request.protected_files->contains(
            {static_cast<uint64_t>(dst_st.st_dev), static_cast<uint64_t>(dst_st.st_ino)})) {
      // Another source of this job stands under the name: number the name instead.
      mode = ConflictMode::rename;
      names.release(dest.name);
      dest = names.claim(request.output_dir, request.wanted_name, mode);
      if (dest.kind == Resolution::Kind::failure) return failed(dest.name);
    }
  }

  auto temp = TempFile::create(request.output_dir);
  if (!temp) return failed(with_errno("Failed to create destination file: ", temp.error()));

  const uint64_t size = src_known && src_st.st_size > 0 ? static_cast<uint64_t>(src_st.st_size) : 0;
  const size_t len = copy_buffer_length(size);
  ::posix_fadvise(src.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  // A strict copy may have six chunks in flight; smaller chunks keep eight such copies within
  // the memory of eight plain ones.
  std::optional<DigestPipe> pipe;
  const size_t chunk = std::min(len, kMaxDigestChunk);
  if (request.want_digest) pipe.emplace();
  const auto loop_error = pipe ? buffered_loop(src.get(), temp->fd(), chunk, &*pipe, cancel)
                               : kernel_loop(src.get(), temp->fd(), len, size, cancel);
  if (loop_error) return failed(loop_reason(*loop_error));
  // The strict check writes this file back to the device before it rereads it; starting that
  // now lets the device work while other files are copied.
  if (pipe) ::sync_file_range(temp->fd(), 0, 0, SYNC_FILE_RANGE_WRITE);

  if (request.sync_data && ::fdatasync(temp->fd()) != 0) {
    return failed(with_errno("Failed to flush file: ", errno));
  }
  StreamResult result;
  if (struct stat temp_st{}; ::fstat(temp->fd(), &temp_st) == 0) {
    result.published = {static_cast<uint64_t>(temp_st.st_dev),
                        static_cast<uint64_t>(temp_st.st_ino)};
  }
  if (int err = temp->close(); err != 0) return failed(with_errno("Failed to flush file: ", err));
  // The check reads the source through the descriptor we copied from (/proc/self/fd), so a
  // source that was unlinked meanwhile is still compared, and its only copy is kept.
  const std::string source_now = "/proc/self/fd/" + std::to_string(src.get());
  const bool via_fd = ::access(source_now.c_str(), R_OK) == 0;
  if (request.verify_before_publish &&
      !normal_verification(via_fd ? source_now : request.source, temp->path())) {
    result.status = StreamResult::Status::unverified;
    return result;  // the temporary file and the name's claim go with it
  }

  if (pipe) {
    auto digest = pipe->finish();
    if (!digest) return failed("Hash computation failed: " + digest.error());
    result.digest = *digest;
  }
  src.reset();

  for (int attempt = 0;; ++attempt) {
    int err = 0;
    if (mode == ConflictMode::overwrite) {
      std::string backup;
      if (request.keep_replaced) backup = keep_as_backup(request.output_dir, dest.path);
      err = ::rename(temp->path().c_str(), dest.path.c_str()) == 0 ? 0 : errno;
      if (err == 0) {
        temp->mark_published();
        result.replaced = std::move(backup);
      } else if (!backup.empty()) {
        ::unlink(backup.c_str());
      }
    } else {
      err = publish_no_replace(*temp, dest.path);
    }
    if (err == 0) break;
    if (err != EEXIST || attempt + 1 == kPublishAttempts) {
      return failed(with_errno("Failed to create destination file: ", err));
    }
    // Someone else took the name since it was chosen: choose again.
    names.release(dest.name);
    dest = names.claim(request.output_dir, request.wanted_name, mode);
    if (dest.kind == Resolution::Kind::skip) {
      result.status = StreamResult::Status::skipped;
      return result;
    }
    if (dest.kind == Resolution::Kind::failure) return failed(dest.name);
  }
  release.keep = true;
  result.status = StreamResult::Status::copied;
  result.destination = dest;
  return result;
}

void withdraw_published(const PendingVerification& entry) {
  struct stat st {};
  const bool ours = ::lstat(entry.destination.c_str(), &st) == 0 &&
                    static_cast<uint64_t>(st.st_dev) == entry.written.device &&
                    static_cast<uint64_t>(st.st_ino) == entry.written.inode;
  if (ours) {
    if (!entry.replaced.empty() &&
        ::rename(entry.replaced.c_str(), entry.destination.c_str()) == 0) {
      return;
    }
    ::unlink(entry.destination.c_str());
  }
  if (!entry.replaced.empty()) ::unlink(entry.replaced.c_str());
}

uint64_t file_size_or_zero(const std::string& path) {
  struct stat st {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 || st.st_size < 0) {
    return 0;
  }
  return static_cast<uint64_t>(st.st_size);
}

int delete_source_after_copy(const std::string& output_dir, const std::string& source) {
  // The new entry must survive a power cut before the only other copy goes.
  UniqueFd dir(::open(output_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errno;
  if (::fsync(dir.get()) != 0) return errno;
  return ::unlink(source.c_str()) == 0 ? 0 : errno;
}

namespace {

void send_copy_progress(TransferJob& job, const std::string& name) {
  std::lock_guard lock(job.progress_mutex);
  CopyProgress p;
  p.completed = job.completed.fetch_add(1) + 1;
  p.total = job.total;
  p.bytesCopied = job.bytesCopied.load();
  p.totalBytes = job.totalBytes;
  p.currentFile = name;
  const Rate rate = rate_rule(p.bytesCopied, p.totalBytes, job.startedAt, Clock::now());
  p.speedBps = rate.speedBps;
  p.etaSecs = rate.etaSecs;
  job.send("copy-progress", to_json(p));
}

}  // namespace

void transfer_file(TransferJob& job, const CopyTask& task) {
  if (job.cancelled()) return;
  const JobOptions& o = job.options;
  const std::string& name = task.destinationFilename;

  if (!is_plain_file_name(name)) {
    job.failed.add();
    job.record_failure(name, "Invalid destination file name: " + name);
    send_copy_progress(job, name);
    return;
  }

  Resolution dest = job.names.claim(o.outputDir, name, o.conflictMode);
  if (dest.kind == Resolution::Kind::skip) {
    job.skipped.add();
    send_copy_progress(job, name);
    return;
  }
  if (dest.kind == Resolution::Kind::failure) {
    std::lock_guard failures(job.failures_mutex);
    job.failures.push_back({name, dest.name});
    job.failed.add();
    job.completed.fetch_add(1);
    return;
  }

  const uint64_t size = file_size_or_zero(task.sourcePath);
  const bool strict = o.verifyMode == VerifyMode::strict;
  const bool move = o.operationMode == OperationMode::move;
  const StreamRequest request{.source = task.sourcePath,
                              .output_dir = o.outputDir,
                              .wanted_name = name,
                              .mode = o.conflictMode,
                              .destination = dest,
                              .want_digest = strict,
                              .sync_data = move && !strict,
                              .verify_before_publish = !strict,
                              .keep_replaced = strict,
                              .protected_files = &job.sources};
  StreamResult copied = stream_copy(request, job.cancel, job.names);
  if (copied.status == StreamResult::Status::unverified) {
    // Counted as a copy that then failed its check; nothing was published.
    job.bytesCopied.fetch_add(size);
    job.failed.add();
    job.record_failure(name, "Verification failed (size or data mismatch)");
    send_copy_progress(job, name);
    return;
  }
  if (copied.status == StreamResult::Status::failed) {
    job.failed.add();
    job.record_failure(name, std::move(copied.reason));
    send_copy_progress(job, name);
    return;
  }
  if (copied.status == StreamResult::Status::skipped) {
    job.skipped.add();
    send_copy_progress(job, name);
    return;
  }
  const std::string& destination = copied.destination.path;

  job.bytesCopied.fetch_add(size);
  job.succeeded.add();

  if (strict) {
    std::lock_guard lock(job.pending_mutex);
    job.pendingVerifications.push_back({task.sourcePath, destination, copied.digest.value(),
                                        copied.published, std::move(copied.replaced)});
  } else {
    if (move) {
      if (int err = delete_source_after_copy(o.outputDir, task.sourcePath); err != 0) {
        job.record_failure(name, with_errno("Failed to delete source file after copy: ", err));
      }
    }
    if (o.copySidecarXmp) {
      std::lock_guard lock(job.failures_mutex);
      transfer_sidecar(job, task.sourcePath, job.failures);
    }
  }
  send_copy_progress(job, name);
}

void transfer_sidecar(TransferJob& job, const std::string& source,
                      std::vector<CopyFailure>& failures) {
  const JobOptions& o = job.options;
  const auto sidecar = find_sidecar(source);
  if (!sidecar) return;
  Resolution dest = job.names.claim(o.outputDir, sidecar->name, o.conflictMode);
  if (dest.kind == Resolution::Kind::skip) return;
  if (dest.kind == Resolution::Kind::failure) {
    failures.push_back({sidecar->name, "XMP: " + dest.name});
    return;
  }
  const bool move = o.operationMode == OperationMode::move;
  // Sidecars are checked like main files: a move deletes the only other copy of the edits.
  const StreamRequest request{.source = sidecar->path,
                              .output_dir = o.outputDir,
                              .wanted_name = sidecar->name,
                              .mode = o.conflictMode,
                              .destination = dest,
                              .want_digest = false,
                              .sync_data = move,
                              .verify_before_publish = true,
                              .protected_files = &job.sources};
  StreamResult copied = stream_copy(request, job.cancel, job.names);
  if (copied.status == StreamResult::Status::failed) {
    failures.push_back({sidecar->name, "XMP: " + copied.reason});
    return;
  }
  if (copied.status == StreamResult::Status::unverified) {
    failures.push_back({sidecar->name, "XMP: Verification failed (size or data mismatch)"});
    return;
  }
  if (copied.status == StreamResult::Status::skipped) return;
  if (move) {
    if (int err = delete_source_after_copy(o.outputDir, sidecar->path); err != 0) {
      failures.push_back(
          {sidecar->name, with_errno("Failed to delete XMP source after move: ", err)});
    }
  }
}

}  // namespace fernsift
