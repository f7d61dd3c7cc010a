// The desktop Trash of the freedesktop.org trash layout: a file put there moves (one rename on
// its own volume) into the trash folder's files/ under a free name, after its info/NAME.trashinfo
// (where it came from, when) was created beside it. The home trash ($XDG_DATA_HOME/Trash) serves
// the home volume; another volume uses $topdir/.Trash/$uid (only when .Trash is a real folder
// with the sticky bit) or $topdir/.Trash-$uid. A volume may have no usable trash at all: then the
// caller decides what to do.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/os/os.hpp"

namespace fernsift {

// A file in a trash: its place in files/ and its .trashinfo, both absolute paths.
struct Trashed {
  std::string path;
  std::string info;
};

struct NotTrashed {
  enum class Why {
    no_trash,  // the volume has no usable trash (`text` says why)
    changed,   // the name no longer leads to the file that was meant; nothing moved
    failed,    // the move failed (`error`); nothing moved
  };
  Why why = Why::failed;
  os::Error error = 0;
  std::string text;
};

// The .trashinfo of a file that was at `original` (an absolute path, or one relative to the
// volume's top folder), deleted at `deleted_at` (seconds since the epoch).
std::string trash_info_text(std::string_view original, int64_t deleted_at);
// `path` with every byte outside A-Z a-z 0-9 - . _ ~ / as %XX.
std::string percent_encode_path(std::string_view path);

// The trashes of the volumes one job meets, each found once. Safe to use from many threads.
class Trashes {
 public:
  Trashes();
  ~Trashes();
  Trashes(const Trashes&) = delete;
  Trashes& operator=(const Trashes&) = delete;

  // Moves `name` in `folder` (the folder at `folder_path`) into the trash of its volume while
  // it is still `expected` (same file, size and modification time). The trash records it as
  // folder_path/`original_name` (default: `name`; a file kept under a name of ours gives the
  // name it had). `announce` runs once the place in the trash is chosen, just before the move.
  std::expected<Trashed, NotTrashed> put(const os::Folder& folder, const std::string& folder_path,
                                         std::string_view name, const os::Info& expected,
                                         std::string_view original_name = {},
                                         const std::function<void(const Trashed&)>& announce = {});

 private:
  struct Can;
  std::shared_ptr<Can> can_for(uint64_t device, const std::string& real_folder);
  std::mutex mutex_;
  std::map<uint64_t, std::shared_ptr<Can>> cans_;
};

// Moves a trashed file back to `name` in `folder` without replacing anything, and removes its
// .trashinfo. 0, EEXIST when the name is taken, or the error of the move.
os::Error restore_from_trash(const Trashed& t, const os::Folder& folder, std::string_view name);

}  // namespace fernsift
