// The operating-system seam on Linux: POSIX and a few Linux calls (renameat2, copy_file_range,
// syncfs, sync_file_range). Interrupted calls are retried here; every call first asks the fault
// table whether a test wants it to fail.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/os/fault.hpp"
#include "core/os/os.hpp"

namespace fernsift::os {
namespace {

using fault::Effect;
using fault::Op;

// The fault's error for this call, or 0 to go ahead (EINTR faults are retried by the caller's
// loop).
int injected(Op op) noexcept {
  // Asking counts the call. A short transfer is answered as 0 like no fault at all, so functions
  // that can shorten their transfer ask fault::hit themselves.
  const auto h = fault::hit(op);
  if (!h) return 0;
  switch (h->effect) {
    case Effect::fail:
      return h->error;
    case Effect::interrupt:
      return EINTR;
    case Effect::short_transfer:
    case Effect::pause:
      return 0;
  }
  return 0;
}

// True when this call is to transfer fewer bytes than asked.
bool short_transfer(const std::optional<fault::Hit>& h) noexcept {
  return h && h->effect == Effect::short_transfer;
}

// The C calls need a terminating NUL, which a string_view does not promise.
std::string zstr(std::string_view s) { return std::string(s); }

Time to_time(const timespec& t) noexcept {
  return {static_cast<int64_t>(t.tv_sec), static_cast<uint32_t>(t.tv_nsec)};
}

// Sockets, FIFOs and devices all come out as `other`.
Kind kind_of(mode_t mode) noexcept {
  if (S_ISREG(mode)) return Kind::regular;
  if (S_ISDIR(mode)) return Kind::folder;
  if (S_ISLNK(mode)) return Kind::link;
  return Kind::other;
}

Info to_info(const struct stat& st) noexcept {
  Info i;
  i.device = static_cast<uint64_t>(st.st_dev);
  i.inode = static_cast<uint64_t>(st.st_ino);
  // st_size is signed; a negative value cast directly would become an enormous size.
  i.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  i.kind = kind_of(st.st_mode);
  i.modified = to_time(st.st_mtim);
  i.accessed = to_time(st.st_atim);
  i.links = static_cast<uint64_t>(st.st_nlink);
  // The mask drops the file type bits: 0100644 becomes 0644.
  i.mode = static_cast<uint32_t>(st.st_mode & 07777);
  i.owner = static_cast<uint32_t>(st.st_uid);
  return i;
}

template <class T>
Result<T> open_checked(int fd) {
  // errno is read before any other call can change it. From the next line on, the handle owns the
  // descriptor.
  if (fd < 0) return std::unexpected(errno);
  return T(fd);
}

// A path or name with a NUL in it would name a different file.
bool has_nul(std::string_view s) noexcept { return s.find('\0') != std::string_view::npos; }

// Answers that send publish_no_replace to its fallbacks: the kernel or the file system does not
// offer the flag. Any other error is a real result and goes back to the caller.
bool renameat2_unsupported(int error) noexcept {
  return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

// Shared by every rename of the seam. There is no retry loop here, so an interrupt fault is
// reported as EIO.
Error rename_call(int from_dir, std::string_view from, int to_dir, std::string_view to,
                  unsigned flags) {
  if (int e = injected(Op::rename)) return e == EINTR ? EIO : e;
  const std::string f = zstr(from), t = zstr(to);
  // Without flags the plain call is used, so an ordinary replacing rename does not depend on
  // renameat2 being supported.
  const int rc = flags == 0 ? ::renameat(from_dir, f.c_str(), to_dir, t.c_str())
                            : ::renameat2(from_dir, f.c_str(), to_dir, t.c_str(), flags);
  return rc == 0 ? 0 : errno;
}

}  // namespace

std::string error_text(Error code) {
  char buf[256];
  // The GNU strerror_r answers a pointer to the text, which may be a fixed string and not `buf`,
  // so the returned pointer is the one to use.
  return std::string(::strerror_r(code, buf, sizeof buf));
}

// The descriptor held so far is closed first and the error of that close is dropped; call close()
// beforehand where it matters. The self check keeps a handle from closing what it is about to
// keep.
Handle& Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    close();
    native_ = o.native_;
    o.native_ = -1;
  }
  return *this;
}

Error Handle::close() noexcept {
  if (native_ < 0) return 0;
  // Not retried on error: Linux gives the descriptor up even when close fails, and another thread
  // may already have been handed the same number.
  const int rc = ::close(native_);
  native_ = -1;
  return rc == 0 ? 0 : errno;
}

Result<File> open_read(const std::string& path) {
  if (has_nul(path)) return std::unexpected(EINVAL);
  // An interrupt fault counts as a call that was retried at once, so the real open goes ahead. The
  // same test appears in the other operations that ask through injected().
  if (int e = injected(Op::open); e && e != EINTR) return std::unexpected(e);
  // O_NONBLOCK keeps a FIFO or a device from holding the open; it is dropped again at once.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno);
  // Owned from here on, so it is closed on every way out. F_SETFL leaves the access mode and
  // close-on-exec as they are, so setting 0 clears only status flags.
  File f(fd);
  ::fcntl(fd, F_SETFL, 0);
  return f;
}

// The name is looked up from the open folder, so renaming that folder's path meanwhile does not
// lead elsewhere. An absolute name would ignore the folder.
Result<File> open_read_at(const Folder& folder, std::string_view name) {
  if (has_nul(name)) return std::unexpected(EINVAL);
  if (int e = injected(Op::open); e && e != EINTR) return std::unexpected(e);
  const std::string n = zstr(name);
  const int fd = ::openat(folder.native(), n.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno);
  File f(fd);
  ::fcntl(fd, F_SETFL, 0);
  return f;
}

Result<Folder> open_folder(const std::string& path) {
  if (has_nul(path)) return std::unexpected(EINVAL);
  if (int e = injected(Op::open); e && e != EINTR) return std::unexpected(e);
  // O_DIRECTORY makes the open itself fail with ENOTDIR on anything but a folder, with no separate
  // check that could be overtaken.
  return open_checked<Folder>(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// O_NOFOLLOW covers only the last component of `name`; a link earlier in a longer relative path
// would still be followed.
Result<Folder> open_folder_at(const Folder& folder, std::string_view name) {
  if (has_nul(name)) return std::unexpected(EINVAL);
  if (int e = injected(Op::open); e && e != EINTR) return std::unexpected(e);
  const std::string n = zstr(name);
  return open_checked<Folder>(
      ::openat(folder.native(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Result<Folder> reach_folder(const std::string& path) {
  if (has_nul(path)) return std::unexpected(EINVAL);
  if (int e = injected(Op::open); e && e != EINTR) return std::unexpected(e);
  // fsync refuses an O_PATH descriptor with EBADF, so a folder meant for sync_folder has to come
  // from open_folder.
  return open_checked<Folder>(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// O_EXCL makes the check and the creation one step: of two callers with the same name, one gets
// EEXIST. A link under that name is refused too, even a dangling one.
Result<File> create_exclusive(const Folder& folder, std::string_view name) {
  if (has_nul(name)) return std::unexpected(EINVAL);
  if (int e = injected(Op::create); e && e != EINTR) return std::unexpected(e);
  const std::string n = zstr(name);
  // Read access too: the checks read the new file back through the same handle.
  return open_checked<File>(
      ::openat(folder.native(), n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
}

// O_APPEND puts each write at the current end of the file, whoever extended it last. The fault
// table counts this as `create` even when the file already exists.
Result<File> open_append(const std::string& path) {
  if (has_nul(path)) return std::unexpected(EINVAL);
  if (int e = injected(Op::create); e && e != EINTR) return std::unexpected(e);
  return open_checked<File>(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
}

Error make_folders(const std::string& path, unsigned mode) {
  if (path.empty()) return ENOENT;
  if (has_nul(path)) return EINVAL;
  struct stat st {};
  // An existing path ends here. stat follows links, so a link to a folder is good enough, while a
  // file in its place is ENOTDIR.
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  // Each missing component from the top down; one that appears meanwhile is fine.
  for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    // The search starts at 1 to skip a leading slash. "/a/b" gives "/a", then the whole path,
    // since substr up to npos takes everything. "a//b" gives "a", "a/" and "a//b", where the
    // repeat merely answers EEXIST.
    const std::string part = path.substr(0, end);
    if (!part.empty() && ::mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      return errno;
    }
    if (end == std::string::npos) break;
  }
  // EEXIST was accepted above without asking what exists, so a last look makes sure that the path
  // is a folder and not a file created meanwhile.
  if (::stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// Counted as `create`, together with new files, so a fault armed on that operation has to allow
// for both.
Error make_folder_at(const Folder& folder, std::string_view name, unsigned mode) {
  if (has_nul(name)) return EINVAL;
  if (int e = injected(Op::create); e && e != EINTR) return e;
  const std::string n = zstr(name);
  return ::mkdirat(folder.native(), n.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
}

Result<std::string> real_path(const std::string& path) {
  if (has_nul(path)) return std::unexpected(EINVAL);
  // With a null buffer realpath allocates one of the right size, which must be given back with
  // free() once copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::unexpected(errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

Result<Info> info(const File& file) {
  if (int e = injected(Op::info); e && e != EINTR) return std::unexpected(e);
  struct stat st {};
  if (::fstat(file.native(), &st) != 0) return std::unexpected(errno);
  return to_info(st);
}

// This overload does not ask the fault table, so looking at a folder handle never uses up an armed
// `info` call.
Result<Info> info(const Folder& folder) {
  struct stat st {};
  if (::fstat(folder.native(), &st) != 0) return std::unexpected(errno);
  return to_info(st);
}

Result<Info> info(const std::string& path, bool follow_links) {
  if (has_nul(path)) return std::unexpected(EINVAL);
  if (int e = injected(Op::info); e && e != EINTR) return std::unexpected(e);
  struct stat st {};
  // lstat describes a link itself, so a dangling link is still found; stat would answer ENOENT for
  // it.
  const int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return std::unexpected(errno);
  return to_info(st);
}

Result<Info> info_at(const Folder& folder, std::string_view name, bool follow_links) {
  if (has_nul(name)) return std::unexpected(EINVAL);
  if (int e = injected(Op::info); e && e != EINTR) return std::unexpected(e);
  const std::string n = zstr(name);
  struct stat st {};
  if (::fstatat(folder.native(), n.c_str(), &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errno);
  }
  return to_info(st);
}

Error set_times(const File& file, Time accessed, Time modified) {
  if (int e = injected(Op::set_times); e && e != EINTR) return e;
  // futimens takes the access time first and the modification time second.
  const timespec times[2] = {
      {static_cast<time_t>(accessed.seconds), static_cast<long>(accessed.nanoseconds)},
      {static_cast<time_t>(modified.seconds), static_cast<long>(modified.nanoseconds)}};
  return ::futimens(file.native(), times) == 0 ? 0 : errno;
}

// The whole publication counts as one `rename` call; the fallbacks do not ask the fault table
// again. A fault with an error such as ENOSYS therefore leads into them.
Error publish_no_replace(const Folder& folder, std::string_view from, std::string_view to) {
  const int dir = folder.native();
  Error error = rename_call(dir, from, dir, to, RENAME_NOREPLACE);
  if (error == 0 || !renameat2_unsupported(error)) return error;
  const std::string f = zstr(from), t = zstr(to);
  // link never replaces an existing name, so EEXIST keeps its meaning. Between the two calls both
  // names lead to the same file.
  if (::linkat(dir, f.c_str(), dir, t.c_str(), 0) == 0) {
    // The temporary name goes; the published one holds the data.
    ::unlinkat(dir, f.c_str(), 0);
    return 0;
  }
  error = errno;
  // Only errors saying that no hard link can be made here go on to the placeholder: links
  // unsupported or not permitted, or the file's link count used up.
  if (error == EEXIST || (error != EPERM && error != EOPNOTSUPP && error != ENOSYS &&
                          error != EMLINK && error != ENOTSUP)) {
    return error;
  }
  // Neither: claim the name with an empty placeholder, then rename over our own placeholder.
  const int placeholder =
      ::openat(dir, t.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
  // O_EXCL fails with EEXIST when the name is taken, which keeps the no-replace promise at this
  // step.
  if (placeholder < 0) return errno;
  ::close(placeholder);
  if (::renameat(dir, f.c_str(), dir, t.c_str()) == 0) return 0;
  // Kept before the placeholder is removed, because that call may overwrite errno.
  error = errno;
  ::unlinkat(dir, t.c_str(), 0);
  return error;
}

// The rename is atomic: whoever opens `to` gets either the old file or the new one, never a
// missing or half-written name.
Error replace(const Folder& folder, std::string_view from, std::string_view to) {
  return rename_call(folder.native(), from, folder.native(), to, 0);
}

// Has none of publish_no_replace's fallbacks: where the no-replace flag is unsupported, that error
// reaches the caller. Folders on different file systems give EXDEV.
Error rename_between(const Folder& from_folder, std::string_view from, const Folder& to_folder,
                     std::string_view to, bool no_replace) {
  return rename_call(from_folder.native(), from, to_folder.native(), to,
                     no_replace ? RENAME_NOREPLACE : 0);
}

Error link(const Folder& folder, std::string_view existing, std::string_view new_name) {
  if (int e = injected(Op::link); e && e != EINTR) return e;
  const std::string a = zstr(existing), b = zstr(new_name);
  // With flags 0 a symbolic link is linked as itself and not followed to its target.
  return ::linkat(folder.native(), a.c_str(), folder.native(), b.c_str(), 0) == 0 ? 0 : errno;
}

Error remove(const Folder& folder, std::string_view name) {
  if (has_nul(name)) return EINVAL;
  if (int e = injected(Op::remove); e && e != EINTR) return e;
  const std::string n = zstr(name);
  // Without AT_REMOVEDIR a folder is refused, so this cannot take one away by mistake.
  return ::unlinkat(folder.native(), n.c_str(), 0) == 0 ? 0 : errno;
}

Error remove_folder(const Folder& folder, std::string_view name) {
  if (has_nul(name)) return EINVAL;
  if (int e = injected(Op::remove); e && e != EINTR) return e;
  const std::string n = zstr(name);
  // Removes only an empty folder. It shares the `remove` fault count with files.
  return ::unlinkat(folder.native(), n.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

Result<std::vector<Entry>> list_folder(const Folder& folder) {
  // closedir closes the descriptor it was given, so a duplicate is handed over and the caller's
  // handle stays open. Both share one reading position, so two listings of the same handle must
  // not run at once.
  const int dup_fd = ::fcntl(folder.native(), F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(dup_fd);
  if (!dir) {
    // Saved before close can change it. Since fdopendir failed, the duplicate is still ours to
    // close.
    const int error = errno;
    ::close(dup_fd);
    return std::unexpected(error);
  }
  // fdopendir shares the position with the handle; start from the top whatever came before.
  ::rewinddir(dir);
  std::vector<Entry> out;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    Kind kind = Kind::other;
    // The type usually comes with the entry and saves a stat per name; some file systems answer
    // DT_UNKNOWN instead.
    switch (e->d_type) {
      case DT_REG:
        kind = Kind::regular;
        break;
      case DT_DIR:
        kind = Kind::folder;
        break;
      case DT_LNK:
        kind = Kind::link;
        break;
      case DT_UNKNOWN: {
        struct stat st {};
        if (::fstatat(folder.native(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          kind = kind_of(st.st_mode);
        }
        break;
      }
      default:
        break;
    }
    // The name is copied because the next readdir may overwrite the entry it points into.
    out.push_back({std::string(name), kind});
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return std::unexpected(error);
  return out;
}

Result<std::string> read_whole(const File& file) {
  std::string text;
  // The size is only a hint that saves regrowing. A failure is ignored, and the loop reads on to
  // the real end even if the file has grown. The look counts as an `info` call.
  if (const auto i = info(file)) text.reserve(i->size);
  std::byte block[65536];
  for (;;) {
    const auto n = read(file, block);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return text;
    text.append(reinterpret_cast<const char*>(block), *n);
  }
}

Result<size_t> read(const File& file, std::span<std::byte> buffer) {
  for (;;) {
    size_t len = buffer.size();
    const auto h = fault::hit(Op::read);
    if (h && h->effect == Effect::fail) return std::unexpected(h->error);
    // Asking again counts as a new call: interrupted at call 1, the retry is call 2 and normally
    // goes through.
    if (h && h->effect == Effect::interrupt) continue;
    // A request for 65536 bytes becomes 32768. A single byte is left whole, because asking for 0
    // would look like the end of the file.
    if (short_transfer(h) && len > 1) len /= 2;
    const ssize_t n = ::read(file.native(), buffer.data(), len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// pread neither uses nor moves the file position, so several threads can read through one handle.
// It shares the `read` fault count with read().
Result<size_t> read_at(const File& file, uint64_t offset, std::span<std::byte> buffer) {
  for (;;) {
    size_t len = buffer.size();
    const auto h = fault::hit(Op::read);
    if (h && h->effect == Effect::fail) return std::unexpected(h->error);
    if (h && h->effect == Effect::interrupt) continue;
    if (short_transfer(h) && len > 1) len /= 2;
    const ssize_t n = ::pread(file.native(), buffer.data(), len, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// With a buffer of 100 bytes and 60 left in the file, it reads 60, then 0, and answers 60; fewer
// bytes than asked thus means the end. On an error the count so far is not reported.
Result<size_t> read_full_at(const File& file, uint64_t offset, std::span<std::byte> buffer) {
  size_t done = 0;
  while (done < buffer.size()) {
    auto n = read_at(file, offset + done, buffer.subspan(done));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

// Empty data succeeds without a system call or a counted fault. After an error, part of the data
// may already be in the file.
Error write_all(const File& file, std::span<const std::byte> data) {
  while (!data.empty()) {
    size_t len = data.size();
    const auto h = fault::hit(Op::write);
    if (h && h->effect == Effect::fail) return h->error;
    if (h && h->effect == Effect::interrupt) continue;
    // Ten bytes under a short transfer go out as 5, and the loop sends the other 5 as a further
    // counted call.
    if (short_transfer(h) && len > 1) len /= 2;
    const ssize_t n = ::write(file.native(), data.data(), len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write that takes nothing would otherwise keep this loop going forever.
    if (n == 0) return EIO;
    data = data.subspan(static_cast<size_t>(n));
  }
  return 0;
}

Error write_all_gathered(const File& file, std::span<const std::byte> head,
                         std::span<const std::byte> tail) {
  if (int e = injected(Op::write); e && e != EINTR) return e;
  // iovec has no const pointer, but writev only reads from the buffers, so the cast changes
  // nothing in them.
  iovec parts[2] = {{const_cast<std::byte*>(head.data()), head.size()},
                    {const_cast<std::byte*>(tail.data()), tail.size()}};
  const size_t total = head.size() + tail.size();
  ssize_t n = -1;
  do {
    n = ::writev(file.native(), parts, 2);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  if (static_cast<size_t>(n) == total) return 0;
  // A partial gathered write: the rest goes out plainly.
  const auto done = static_cast<size_t>(n);
  // With a head of 10 bytes and a tail of 1, 4 bytes written leave 6 of the head and then the
  // tail; 10 written leave the tail from its offset 0.
  if (done < head.size()) {
    if (Error e = write_all(file, head.subspan(done)); e != 0) return e;
    return write_all(file, tail);
  }
  return write_all(file, tail.subspan(done - head.size()));
}

Result<size_t> copy_range(const File& from, const File& to, size_t length) {
  for (;;) {
    const auto h = fault::hit(Op::copy_range);
    if (h && h->effect == Effect::fail) return std::unexpected(h->error);
    if (h && h->effect == Effect::interrupt) continue;
    if (short_transfer(h) && length > 1) length /= 2;
    // Null offsets make the kernel use and advance both files' own positions, so repeated calls
    // carry on where the last one stopped. The answer may be less than `length`.
    const ssize_t n = ::copy_file_range(from.native(), nullptr, to.native(), nullptr, length, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

namespace {

// fdatasync, faulted and counted as `op`.
Error datasync(Op op, const File& file) {
  // Asked once, before the loop, so a flush retried after a signal still counts as one call.
  if (int e = injected(op); e && e != EINTR) return e;
  for (;;) {
    if (::fdatasync(file.native()) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

Error sync_data(const File& file) { return datasync(Op::sync_data, file); }

Error sync_journal(const File& file) { return datasync(Op::sync_journal, file); }

// New, renamed and removed names live in the folder, not in the file, so syncing the file alone
// does not make them durable.
Error sync_folder(const Folder& folder) {
  if (int e = injected(Op::sync_folder); e && e != EINTR) return e;
  for (;;) {
    if (::fsync(folder.native()) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

Error sync_filesystem(const Handle& any) {
  if (int e = injected(Op::sync_filesystem); e && e != EINTR) return e;
  // The handle only picks the file system, so a file or a folder serves equally well.
  return ::syncfs(any.native()) == 0 ? 0 : errno;
}

// Offset 0 and length 0 cover the file to its end. The result is dropped: this merely starts the
// work early, and sync_data is what reports errors.
void start_writeback(const File& file) {
  ::sync_file_range(file.native(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

Error write_out_range(const File& file, uint64_t offset, uint64_t length) {
  if (int e = injected(Op::sync_range); e && e != EINTR) return e;
  // Waits for pages already on their way, starts the dirty ones, then waits for those. Without the
  // first wait, a page changed again while being written could be passed over.
  constexpr unsigned kFlags =
      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
  for (;;) {
    if (::sync_file_range(file.native(), static_cast<off_t>(offset), static_cast<off_t>(length),
                          kFlags) == 0) {
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

// Length 0 means to the end of the file. Dirty pages stay cached, so the data has to be written
// out first for this to have its full effect.
void drop_cached(const File& file) { ::posix_fadvise(file.native(), 0, 0, POSIX_FADV_DONTNEED); }

// A page only partly inside the range is kept, so ranges should start and end on page boundaries.
// A length of 0 reaches to the end of the file.
void drop_cached_range(const File& file, uint64_t offset, uint64_t length) {
  ::posix_fadvise(file.native(), static_cast<off_t>(offset), static_cast<off_t>(length),
                  POSIX_FADV_DONTNEED);
}

void advise_sequential(const File& file) {
  ::posix_fadvise(file.native(), 0, 0, POSIX_FADV_SEQUENTIAL);
}

// Only starts the reading and does not wait for the data; being advice, it has no result to check.
void prefetch(const File& file, uint64_t offset, uint64_t length) {
  ::posix_fadvise(file.native(), static_cast<off_t>(offset), static_cast<off_t>(length),
                  POSIX_FADV_WILLNEED);
}

// flock ties the lock to the open file, not to the process: a second handle opened on the same
// file conflicts even within one process. A wait broken by a signal is taken up again.
Error lock_exclusive(const Handle& handle, bool wait) {
  for (;;) {
    if (::flock(handle.native(), LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

uint32_t process_id() noexcept { return static_cast<uint32_t>(::getpid()); }

bool process_alive(uint32_t pid) noexcept {
  // kill gives 0 and negative ids a group meaning: 4294967295 would turn into -1, which addresses
  // every process it may signal.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  // Signal 0 delivers nothing and only checks. EPERM means that the process exists but belongs to
  // someone else.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

uint32_t user_id() noexcept { return static_cast<uint32_t>(::getuid()); }

LocalTime local_time(int64_t seconds_since_epoch) noexcept {
  const auto t = static_cast<time_t>(seconds_since_epoch);
  struct tm parts {};
  ::localtime_r(&t, &parts);
  // tm counts years from 1900 and months from 0: March 2024 arrives as 124 and 2 and leaves as
  // 2024 and 3.
  return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
          parts.tm_hour,        parts.tm_min,     parts.tm_sec};
}

}  // namespace fernsift::os
