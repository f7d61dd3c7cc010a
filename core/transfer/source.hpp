// A source as it was when the engine read it: its folder and its file, by identity, size and
// modification time. A move deletes a source only while its name still leads to exactly that
// file, unchanged, and deletes it through the folder it was read from.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/os/os.hpp"
#include "core/transfer/failure.hpp"
#include "core/transfer/journal.hpp"
#include "core/trash.hpp"

namespace fernsift {

struct SourceRef {
  std::string path;    // as the task gave it
  std::string folder;  // the folder part of the path ("." for a bare name)
  std::string name;    // the final component
  os::Info folder_info;
  os::Info file;  // at open
};

struct OpenSource {
  SourceRef ref;
  os::Folder folder;
  os::File file;
};

// Opens a source for reading; refuses anything but a regular file.
std::expected<OpenSource, Failure> open_source(const std::string& path);

// Whether the open file still has the size and modification time it had when opened.
bool unchanged_since_open(const os::File& file, const os::Info& at_open);

enum class RemoveOutcome { removed, changed, failed };
struct Removal {
  RemoveOutcome outcome = RemoveOutcome::failed;
  os::Error error = 0;
  std::optional<Trashed> trashed;  // removed into the trash: where it lies now
  std::string no_trash;            // the trash was asked but the file was deleted: why
};

// Removes the source if its folder and its file are still what was read (identity, size,
// modification time; and, through `still_open`, nothing changed since). `folder` is the handle
// the file was read through, when the caller still holds it; otherwise the folder path is opened
// again and must still be the same folder. With `trash` it goes to the Trash of its volume, and
// is deleted only when that volume has no usable trash; `journal` records where it goes before
// it goes.
Removal remove_source_if_unchanged(const SourceRef& ref, const os::Folder* folder,
                                   const os::File* still_open, Trashes* trash = nullptr,
                                   JobJournal* journal = nullptr);

}  // namespace fernsift
