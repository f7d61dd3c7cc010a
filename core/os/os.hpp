// The operating-system seam of the core: the few file operations the engine and the catalogue
// need, as plain functions over small handle types. Every system call of the core goes through
// here; a second platform is a second implementation file (posix.cpp is this one), and tests
// can inject faults at a chosen call (fault.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fernsift::os {

// A system error code (errno on POSIX); 0 means success where a plain int is answered.
using Error = int;

template <class T>
using Result = std::expected<T, Error>;

// The system's text for an error code, e.g. "Input/output error".
std::string error_text(Error code);

// One open file or folder. Closed once when the handle goes; close() reports the result.
class Handle {
 public:
  Handle() = default;
  explicit Handle(int native) noexcept : native_(native) {}
  Handle(Handle&& o) noexcept : native_(o.native_) { o.native_ = -1; }
  Handle& operator=(Handle&& o) noexcept;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { close(); }

  explicit operator bool() const noexcept { return native_ >= 0; }
  int native() const noexcept { return native_; }
  // 0, or the error of the close (the handle is gone either way).
  Error close() noexcept;

 private:
  int native_ = -1;
};

// Distinct names for what a handle refers to, so a folder is never passed as a file.
struct File : Handle {
  using Handle::Handle;
};
struct Folder : Handle {
  using Handle::Handle;
};

enum class Kind { regular, folder, link, other };

struct Time {
  int64_t seconds = 0;
  uint32_t nanoseconds = 0;
  bool operator==(const Time&) const = default;
};

struct Info {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  Kind kind = Kind::other;
  Time modified;
  Time accessed;
  uint64_t links = 0;
  uint32_t mode = 0;   // permission bits with set-id and sticky bits (07777)
  uint32_t owner = 0;  // user id
  bool same_file(const Info& o) const noexcept { return device == o.device && inode == o.inode; }
};

// --- opening ---
// Opens a file for reading, following links; never waits on a FIFO or device (the caller checks
// the kind through info()).
Result<File> open_read(const std::string& path);
Result<File> open_read_at(const Folder& folder, std::string_view name);
Result<Folder> open_folder(const std::string& path);
// A folder inside `folder` for listing, not through a link (ELOOP / ENOTDIR for a link).
Result<Folder> open_folder_at(const Folder& folder, std::string_view name);
// A folder handle for reaching names inside it (open, metadata, rename, remove) only: no listing,
// no sync, and no read permission needed.
Result<Folder> reach_folder(const std::string& path);
// A new file that did not exist before (mode 0666 less the umask), opened for writing.
Result<File> create_exclusive(const Folder& folder, std::string_view name);
// Opens or creates a file for appending (journals); mode 0600.
Result<File> open_append(const std::string& path);
// Creates the folder and its missing parents; 0 when it exists afterwards.
Error make_folders(const std::string& path, unsigned mode = 0777);
// Creates one folder inside `folder`; EEXIST when the name is taken.
Error make_folder_at(const Folder& folder, std::string_view name, unsigned mode);
// The absolute path of an existing folder or file with every link and "." / ".." resolved.
Result<std::string> real_path(const std::string& path);

// --- metadata ---
Result<Info> info(const File& file);
Result<Info> info(const Folder& folder);
Result<Info> info(const std::string& path, bool follow_links = true);
Result<Info> info_at(const Folder& folder, std::string_view name, bool follow_links = true);
// Sets access and modification times of an open file (nanoseconds kept where the file system can).
Error set_times(const File& file, Time accessed, Time modified);

// --- names in a folder ---
// Renames `from` to `to` without replacing anything: EEXIST when `to` is taken. File systems
// without an atomic no-replace rename get a hard link, failing that an exclusive placeholder.
Error publish_no_replace(const Folder& folder, std::string_view from, std::string_view to);
// Renames `from` over `to`, replacing what stands there.
Error replace(const Folder& folder, std::string_view from, std::string_view to);
Error rename_between(const Folder& from_folder, std::string_view from, const Folder& to_folder,
                     std::string_view to, bool no_replace);
Error link(const Folder& folder, std::string_view existing, std::string_view new_name);
Error remove(const Folder& folder, std::string_view name);
Error remove_folder(const Folder& folder, std::string_view name);

struct Entry {
  std::string name;
  Kind kind = Kind::other;  // of the entry itself (links are not followed)
};
// Every entry except "." and "..", in the order the system gives them.
Result<std::vector<Entry>> list_folder(const Folder& folder);

// --- data ---
// Reads up to buffer.size() bytes; 0 at the end. Retries interrupted calls.
Result<size_t> read(const File& file, std::span<std::byte> buffer);
// Reads from the current position to the end (a small file: a journal, a list, a manifest).
Result<std::string> read_whole(const File& file);
Result<size_t> read_at(const File& file, uint64_t offset, std::span<std::byte> buffer);
// Reads until the buffer is full or the file ends; answers the bytes read.
Result<size_t> read_full_at(const File& file, uint64_t offset, std::span<std::byte> buffer);
// Writes everything, repeating partial writes; a write that takes nothing is EIO.
Error write_all(const File& file, std::span<const std::byte> data);
// Writes `head` then `tail` in one call where the system allows (a record and its terminator).
Error write_all_gathered(const File& file, std::span<const std::byte> head,
                         std::span<const std::byte> tail);
// Lets the kernel copy up to `length` bytes between the current positions; 0 at the end.
Result<size_t> copy_range(const File& from, const File& to, size_t length);

// --- durability and cache ---
Error sync_data(const File& file);
// A journal's flush: fdatasync, counted and faulted apart from the data flushes it guards.
Error sync_journal(const File& file);
Error sync_folder(const Folder& folder);
// Everything written to the file system that holds the handle.
Error sync_filesystem(const Handle& any);
// Starts writing the file's dirty pages back without waiting.
void start_writeback(const File& file);
// Writes the dirty pages of `length` bytes at `offset` to the device and waits until they are
// written (data only: neither the file's metadata nor the drive's own cache).
Error write_out_range(const File& file, uint64_t offset, uint64_t length);
// Drops the file's clean cached pages, so the next read comes from the device.
void drop_cached(const File& file);
void drop_cached_range(const File& file, uint64_t offset, uint64_t length);
void advise_sequential(const File& file);
void prefetch(const File& file, uint64_t offset, uint64_t length);

// --- locks ---
// An exclusive advisory lock held until the handle is closed; EWOULDBLOCK when another holds it
// (wait = false).
Error lock_exclusive(const Handle& handle, bool wait);

// --- processes and users ---
uint32_t process_id() noexcept;
// Whether a process of this id exists (of any user).
bool process_alive(uint32_t pid) noexcept;
uint32_t user_id() noexcept;

// --- clock ---
// A moment as the local wall clock shows it.
struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
LocalTime local_time(int64_t seconds_since_epoch) noexcept;

}  // namespace fernsift::os
