/*
 * Moves files into a per-volume trash and back by renames, without copying content. Trashes::put
 * confirms the file's version, gets the volume's folders from can_for, reserves a free name by
 * creating the .trashinfo, then renames and looks at the moved file again. can_for searches once
 * per device and keeps the answer, good or bad, in a map guarded by a mutex; the renames run
 * outside that lock. restore_from_trash needs no Trashes object and works from the two recorded
 * paths, moving the file first and removing its .trashinfo after.
 */
#include "core/trash.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace fernsift {
namespace {

constexpr uint32_t kSticky = 01000;
constexpr int kNameAttempts = 1000;

bool same_version(const os::Info& a, const os::Info& b) {
  // An edit in place keeps the file's identity, so size and modification time are compared too.
  return a.same_file(b) && a.size == b.size && a.modified == b.modified;
}

std::string parent_of(const std::string& path) {
  // "/a/b" gives "/a"; "/a" and "/" both give "/", where the climb in can_for stops.
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

std::pair<std::string, std::string> split(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The n-th name for `base` in a trash: base, then stem.2.ext, stem.3.ext, …
std::string nth_name(std::string_view base, int n) {
  if (n == 1) return std::string(base);
  // A dot in first place starts no extension: with n = 2, "a.txt" becomes "a.2.txt", "a.tar.gz"
  // becomes "a.tar.2.gz" and ".profile" becomes ".profile.2".
  const auto dot = base.rfind('.');
  const bool has_ext = dot != std::string_view::npos && dot > 0;
  std::string out(has_ext ? base.substr(0, dot) : base);
  out += '.';
  out += std::to_string(n);
  if (has_ext) out += base.substr(dot);
  return out;
}

std::string format_local(int64_t seconds) {
  const os::LocalTime t = os::local_time(seconds);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

// Opens (creating it if missing) the folder `name` inside `parent`: a real folder, not a link,
// owned by this user.
os::Result<os::Folder> own_folder(const os::Folder& parent, std::string_view name) {
  // EEXIST counts as success here, because the open and the owner test below decide whether the
  // existing folder will do.
  if (os::Error e = os::make_folder_at(parent, name, 0700); e != 0 && e != EEXIST) {
    return std::unexpected(e);
  }
  auto folder = os::open_folder_at(parent, name);
  if (!folder) return std::unexpected(folder.error());
  const auto i = os::info(*folder);
  if (!i) return std::unexpected(i.error());
  if (i->owner != os::user_id()) return std::unexpected(EPERM);
  return folder;
}

}  // namespace

std::string percent_encode_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    // Through unsigned char, as a byte above 127 may be negative as a char and would index kHex
    // out of range. The two bytes C3 A9 become "%C3%A9", and a space becomes "%20".
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string trash_info_text(std::string_view original, int64_t deleted_at) {
  return "[Trash Info]\nPath=" + percent_encode_path(original) +
         "\nDeletionDate=" + format_local(deleted_at) + "\n";
}

// One volume's trash: its folder, and whether (and why not) it can be used.
struct Trashes::Can {
  bool usable = false;
  std::string reason;  // when not usable
  std::string root;    // the trash folder
  std::string top;     // the volume's top folder; empty for the home trash (absolute paths)
  os::Folder files, info;
};

Trashes::Trashes() = default;
Trashes::~Trashes() = default;

std::shared_ptr<Trashes::Can> Trashes::can_for(uint64_t device, const std::string& real_folder) {
  // Held through the whole search, so two threads meeting a new volume do not search it twice. The
  // entry is stored before the search, which also keeps a failure: later files on that volume get
  // the same reason at once.
  std::lock_guard lock(mutex_);
  if (auto it = cans_.find(device); it != cans_.end()) return it->second;
  auto can = std::make_shared<Can>();
  cans_[device] = can;
  const auto finish = [&](const std::string& root, const std::string& top,
                          const os::Folder& trash) -> bool {
    auto files = own_folder(trash, "files");
    auto info = own_folder(trash, "info");
    if (!files || !info) return false;
    can->usable = true;
    can->root = root;
    can->top = top;
    can->files = std::move(*files);
    can->info = std::move(*info);
    return true;
  };

  // The home trash, for the volume that holds it.
  std::string data;
  // A relative or empty XDG_DATA_HOME is passed over in favour of HOME.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') {
    data = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    data = std::string(home) + "/.local/share";
  }
  // The data folder is made when missing, as the base directory rules ask.
  if (!data.empty() && os::make_folders(data, 0700) == 0) {
    // A rename cannot cross file systems, so the home trash is taken when its data folder lies on
    // the file's own device.
    if (const auto d = os::info(data); d && d->device == device) {
      if (os::make_folders(data + "/Trash", 0700) == 0) {
        if (auto trash = os::open_folder(data + "/Trash"); trash) {
          if (finish(data + "/Trash", "", *trash)) return can;
        }
      }
    }
  }

  // The volume's top folder: the highest folder above the file still on its device.
  std::string top = real_folder;
  // With /mnt/usb a mount of its own, /mnt/usb/a/b climbs to /mnt/usb and stops there, as /mnt has
  // another device. The climb cuts text, so the folder must be a real path without links.
  while (top != "/") {
    const std::string parent = parent_of(top);
    const auto p = os::info(parent);
    if (!p || p->device != device) break;
    top = parent;
  }
  auto top_folder = os::open_folder(top);
  if (!top_folder) {
    can->reason = "its volume's top folder cannot be opened: " + os::error_text(top_folder.error());
    return can;
  }
  const std::string uid = std::to_string(os::user_id());
  const std::string base = top == "/" ? "" : top;
  // $topdir/.Trash, shared by all users: only a real folder with the sticky bit is trusted.
  if (const auto shared = os::info_at(*top_folder, ".Trash", false);
      shared && shared->kind == os::Kind::folder && (shared->mode & kSticky) != 0) {
    if (auto trash = os::open_folder_at(*top_folder, ".Trash")) {
      if (auto mine = own_folder(*trash, uid)) {
        if (finish(base + "/.Trash/" + uid, top, *mine)) return can;
      }
    }
  }
  auto mine = own_folder(*top_folder, ".Trash-" + uid);
  if (mine && finish(base + "/.Trash-" + uid, top, *mine)) return can;
  can->reason = "no usable trash on its volume" +
                (mine ? std::string() : " (" + os::error_text(mine.error()) + ")");
  return can;
}

std::expected<Trashed, NotTrashed> Trashes::put(
    const os::Folder& folder, const std::string& folder_path, std::string_view name,
    const os::Info& expected, std::string_view original_name,
    const std::function<void(const Trashed&)>& announce) {
  const auto now = os::info_at(folder, name, /*follow_links=*/false);
  if (!now) {
    return std::unexpected(NotTrashed{NotTrashed::Why::changed, now.error(), {}});
  }
  if (!same_version(*now, expected))
    return std::unexpected(NotTrashed{NotTrashed::Why::changed, 0, {}});
  // Links are resolved, since both the climb in can_for and the cut below treat the path as plain
  // text.
  const auto real = os::real_path(folder_path);
  if (!real) return std::unexpected(NotTrashed{NotTrashed::Why::failed, real.error(), {}});
  const auto can = can_for(now->device, *real);
  if (!can->usable) return std::unexpected(NotTrashed{NotTrashed::Why::no_trash, 0, can->reason});

  if (original_name.empty()) original_name = name;
  std::string original = (*real == "/" ? "" : *real) + "/" + std::string(original_name);
  if (!can->top.empty()) {
    // Relative to the volume's top folder, so the volume may be mounted elsewhere later.
    original = original.substr(can->top == "/" ? 1 : can->top.size() + 1);
  }
  const int64_t deleted_at = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  const std::string info_text = trash_info_text(original, deleted_at);

  for (int n = 1; n <= kNameAttempts; ++n) {
    const std::string entry = nth_name(original_name, n);
    const std::string info_name = entry + ".trashinfo";
    // Creating the file exclusively reserves the name: of two callers wanting the same entry, one
    // gets EEXIST and tries the next number.
    auto info_file = os::create_exclusive(can->info, info_name);
    if (!info_file) {
      if (info_file.error() == EEXIST) continue;
      return std::unexpected(
          NotTrashed{NotTrashed::Why::no_trash, info_file.error(),
                     "its trash cannot be written: " + os::error_text(info_file.error())});
    }
    os::Error e = os::write_all(*info_file, std::as_bytes(std::span(info_text)));
    // A write error may first show at close, so its result counts as well.
    if (e == 0) e = info_file->close();
    if (e != 0) {
      os::remove(can->info, info_name);
      return std::unexpected(NotTrashed{NotTrashed::Why::no_trash, e,
                                        "its trash cannot be written: " + os::error_text(e)});
    }
    Trashed place{can->root + "/files/" + entry, can->root + "/info/" + info_name};
    // May run several times in one put, as a rename that meets a taken name leads to another
    // place; a call does not mean the move succeeded.
    if (announce) announce(place);
    e = os::rename_between(folder, name, can->files, entry, /*no_replace=*/true);
    // A .trashinfo left behind after a failed move would describe a file that is not there.
    if (e != 0) os::remove(can->info, info_name);
    if (e == EEXIST) continue;  // a file without its .trashinfo holds the name
    if (e == EXDEV) {
      return std::unexpected(
          NotTrashed{NotTrashed::Why::no_trash, e, "its trash is on another mount"});
    }
    if (e == ENOENT) return std::unexpected(NotTrashed{NotTrashed::Why::changed, e, {}});
    if (e != 0) return std::unexpected(NotTrashed{NotTrashed::Why::failed, e, {}});
    // The name was checked before the move; a file swapped in meanwhile goes back.
    const auto moved = os::info_at(can->files, entry, false);
    if (!moved || !same_version(*moved, expected)) {
      // When the old name is taken by now, the move back fails; the file then stays in the trash
      // with its .trashinfo, and its place is returned.
      if (os::rename_between(can->files, entry, folder, name, true) == 0) {
        os::remove(can->info, info_name);
        return std::unexpected(NotTrashed{NotTrashed::Why::changed, 0, {}});
      }
    }
    return place;
  }
  return std::unexpected(NotTrashed{NotTrashed::Why::failed, EEXIST, {}});
}

os::Error restore_from_trash(const Trashed& t, const os::Folder& folder, std::string_view name) {
  const auto [files_dir, entry] = split(t.path);
  auto files = os::reach_folder(files_dir);
  if (!files) return files.error();
  // The .trashinfo is dropped after the move, so a failed restore keeps it. Failing to remove it
  // is not reported, as the file is back by then.
  if (os::Error e = os::rename_between(*files, entry, folder, name, true); e != 0) return e;
  const auto [info_dir, info_name] = split(t.info);
  if (auto info = os::reach_folder(info_dir)) os::remove(*info, info_name);
  return 0;
}

}  // namespace fernsift
