// The publishing protocol of the output folder: every copy is written into a new temporary file
// of ours and appears under its final name only when complete and checked — without replacing
// anything, or (overwrite) replacing the old file in one rename, optionally keeping the old one
// under a name of ours until a later check decides. Nothing partial ever stands under a final
// name, and every temporary file is removed again on failure or cancel.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/os/os.hpp"
#include "core/transfer/journal.hpp"

namespace fernsift {

// A fresh name of our own pattern (".fernsift-….part"); never a camera file's name.
std::string new_temp_name();

class TempFile {
 public:
  // Tries a few random names; fails with the error of the last attempt.
  static std::expected<TempFile, os::Error> create(const os::Folder& folder, JobJournal* journal);

  TempFile(TempFile&&) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile();

  const os::File& file() const noexcept { return file_; }
  const std::string& name() const noexcept { return name_; }
  const os::Info& identity() const noexcept { return identity_; }
  // Closes the file; 0 or the error of the close.
  os::Error close() noexcept { return file_.close(); }

  // Publishes under `final_name` without replacing anything: 0, EEXIST when the name is taken,
  // or another error.
  os::Error publish(std::string_view final_name);
  // Publishes over whatever stands under `final_name`.
  os::Error publish_replacing(std::string_view final_name);

 private:
  explicit TempFile(const os::Folder& folder) : folder_(&folder) {}
  void published();

  const os::Folder* folder_;
  os::File file_;
  std::string name_;
  os::Info identity_;
  bool published_ = false;
};

// A second name of ours for the file under `name` (a hard link), so that it can be put back if
// what replaces it turns out bad; empty when there is nothing to keep or no link can be made.
// `ours` is the copy about to replace it (recorded in the journal).
std::string keep_as_backup(const os::Folder& folder, std::string_view name, const os::Info& ours,
                           JobJournal* journal);

// A kept file is no longer needed: removes it if it is still the file that was kept.
void drop_backup(const os::Folder& folder, std::string_view backup, JobJournal* journal);

// Takes back a published copy that failed its check: removes it while it is still the file we
// wrote, putting back the file it replaced when one was kept.
void withdraw_published(const os::Folder& folder, std::string_view name, const os::Info& written,
                        std::string_view backup, JobJournal* journal);

}  // namespace fernsift
