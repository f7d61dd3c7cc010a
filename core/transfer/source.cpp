#include "core/transfer/source.hpp"

#include "core/test_seam.hpp"

#include <algorithm>
#include <cerrno>

namespace fernsift {
namespace {

bool same_version(const os::Info& a, const os::Info& b) {
  return a.same_file(b) && a.size == b.size && a.modified == b.modified;
}

Removal refused(RemoveOutcome outcome, os::Error error) {
  Removal r;
  r.outcome = outcome;
  r.error = error;
  return r;
}

}  // namespace

std::expected<OpenSource, Failure> open_source(const std::string& path) {
  OpenSource s;
  s.ref.path = path;
  // A bare name lives in the current folder; "/x" in the root.
  const auto slash = path.rfind('/');
  const size_t folder_end = slash == std::string::npos ? 0 : std::max<size_t>(slash, 1);
  s.ref.folder = folder_end == 0 ? std::string(1, '.') : path.substr(0, folder_end);
  s.ref.name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (s.ref.name.empty()) return std::unexpected(failure(Cause::open_source, EISDIR, path));
  auto folder = os::reach_folder(s.ref.folder);
  if (!folder) return std::unexpected(failure(Cause::open_source, folder.error(), path));
  s.folder = std::move(*folder);
  auto file = os::open_read_at(s.folder, s.ref.name);
  if (!file) return std::unexpected(failure(Cause::open_source, file.error(), path));
  s.file = std::move(*file);
  const auto info = os::info(s.file);
  if (!info) return std::unexpected(failure(Cause::open_source, info.error(), path));
  if (info->kind != os::Kind::regular) return std::unexpected(failure(Cause::not_regular, 0, path));
  s.ref.file = *info;
  if (auto fi = os::info(s.folder)) s.ref.folder_info = *fi;
  return s;
}

bool unchanged_since_open(const os::File& file, const os::Info& at_open) {
  const auto now = os::info(file);
  return now && same_version(*now, at_open);
}

Removal remove_source_if_unchanged(const SourceRef& ref, const os::Folder* folder,
                                   const os::File* still_open, Trashes* trash,
                                   JobJournal* journal) {
  os::Folder reopened;
  if (!folder) {
    auto f = os::reach_folder(ref.folder);
    if (!f) return refused(RemoveOutcome::changed, f.error());
    reopened = std::move(*f);
    const auto now = os::info(reopened);
    if (!now || !now->same_file(ref.folder_info)) return refused(RemoveOutcome::changed, 0);
    folder = &reopened;
  }
  if (still_open && !unchanged_since_open(*still_open, ref.file)) {
    return refused(RemoveOutcome::changed, 0);
  }
  // The path as given must still lead to that file: a folder swapped for a link, or a file
  // replaced under the name, is not the source that was copied.
  if (const auto by_path = os::info(ref.path); by_path && !same_version(*by_path, ref.file)) {
    return refused(RemoveOutcome::changed, 0);
  }
  const auto now = os::info_at(*folder, ref.name);
  if (!now) return refused(RemoveOutcome::failed, now.error());  // gone already: nothing to delete
  if (!same_version(*now, ref.file)) return refused(RemoveOutcome::changed, 0);
  Removal out;
  if (trash) {
    auto put = trash->put(*folder, ref.folder, ref.name, ref.file, {}, [&](const Trashed& to) {
      if (journal) journal->trashing("source", ref.path, to, ref.file);
    });
    if (put) {
      out.outcome = RemoveOutcome::removed;
      out.trashed = std::move(*put);
      crash_point("source-gone");
      return out;
    }
    switch (put.error().why) {
      case NotTrashed::Why::changed:
        return refused(RemoveOutcome::changed, put.error().error);
      case NotTrashed::Why::failed:
        return refused(RemoveOutcome::failed, put.error().error);
      case NotTrashed::Why::no_trash:
        // The copy is verified and durable: without a trash the source is deleted, as asked
        // of a move, and the report says so.
        out.no_trash = put.error().text;
        break;
    }
  }
  if (journal) journal->deleting("source", ref.path);
  if (os::Error e = os::remove(*folder, ref.name); e != 0) return refused(RemoveOutcome::failed, e);
  crash_point("source-gone");
  out.outcome = RemoveOutcome::removed;
  return out;
}

}  // namespace fernsift
