/*
 * Creates temporary files, moves them to their final names and looks after hard-link backups of
 * the files they replace. A TempFile owns its name until a publish succeeds; up to then its
 * destructor removes the file. keep_as_backup belongs before a replacing publish, and the name it
 * returns goes to drop_backup or withdraw_published once the new copy has been judged. A journal,
 * when given, is told of each backup as it comes and goes.
 */
#include "core/transfer/publish.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <thread>

namespace fernsift {

std::string new_temp_name() {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}() ^
                                      std::hash<std::thread::id>{}(std::this_thread::get_id())};
  char name[64];
  // The name takes 40 characters (10 + 8 + 1 + 16 + 5), so the buffer holds it with its
  // terminator.
  std::snprintf(name, sizeof name, ".fernsift-%08x-%016llx.part",
                static_cast<unsigned>(counter.fetch_add(1)),
                static_cast<unsigned long long>(random()));
  return name;
}

std::expected<TempFile, os::Error> TempFile::create(const os::Folder& folder, JobJournal* journal) {
  os::Error error = EEXIST;
  // Only a taken name is tried again: another error ends the loop at once, and 100 taken names
  // give EEXIST.
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    TempFile t(folder);
    // A job's own names find its leftovers after a crash; no journal line is needed for them.
    t.name_ = journal ? journal->temp_name() : new_temp_name();
    auto file = os::create_exclusive(folder, t.name_);
    if (file) {
      t.file_ = std::move(*file);
      if (auto i = os::info(t.file_)) t.identity_ = *i;
      return t;
    }
    error = file.error();
    t.published_ = true;  // nothing of ours to remove
  }
  return std::unexpected(error);
}

TempFile::TempFile(TempFile&& o) noexcept
    : folder_(o.folder_),
      file_(std::move(o.file_)),
      name_(std::move(o.name_)),
      identity_(o.identity_),
      published_(o.published_) {
  // The moved-from object must not remove the file that the new one now owns.
  o.published_ = true;
}

TempFile::~TempFile() {
  file_.close();
  if (published_ || name_.empty()) return;
  os::remove(*folder_, name_);
}

void TempFile::published() {
  published_ = true;
}

os::Error TempFile::publish(std::string_view final_name) {
  const os::Error e = os::publish_no_replace(*folder_, name_, final_name);
  // After a failure published_ stays false, so the caller may try another name and the destructor
  // still removes the temporary file.
  if (e == 0) published();
  return e;
}

os::Error TempFile::publish_replacing(std::string_view final_name) {
  const os::Error e = os::replace(*folder_, name_, final_name);
  if (e == 0) published();
  return e;
}

std::string keep_as_backup(const os::Folder& folder, std::string_view name, const os::Info& ours,
                           JobJournal* journal) {
  const auto old = os::info_at(folder, name, false);
  // A link is kept as itself (a hard link to the link), so a withdrawn copy puts it back too.
  if (!old || (old->kind != os::Kind::regular && old->kind != os::Kind::link)) return {};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string backup = new_temp_name();
    // Noted before the link is made, so that a crash between the two leaves a line telling of the
    // link. A link that fails is followed by kept_gone.
    if (journal) journal->kept(backup, name, *old, ours);
    const os::Error e = os::link(folder, name, backup);
    if (e == 0) return backup;
    if (journal) journal->kept_gone(backup);
    if (e != EEXIST) return {};
  }
  return {};
}

void drop_backup(const os::Folder& folder, std::string_view backup, JobJournal* journal) {
  if (backup.empty()) return;
  os::remove(folder, backup);
  if (journal) journal->kept_gone(backup);
}

void withdraw_published(const os::Folder& folder, std::string_view name, const os::Info& written,
                        std::string_view backup, JobJournal* journal) {
  const auto now = os::info_at(folder, name, false);
  // Another file may have taken the name since; that one is left where it stands.
  const bool ours = now && now->same_file(written);
  if (ours) {
    if (!backup.empty() && os::replace(folder, backup, name) == 0) {
      if (journal) journal->kept_gone(backup);
      return;
    }
    os::remove(folder, name);
  }
  drop_backup(folder, backup, journal);
}

}  // namespace fernsift
