/*
 * Takes a file out of the output folder, by the trash first and by unlinking second, and notes the
 * step in the journal if there is one. dispose_backup looks up the kept file and passes it on
 * under its final name.
 */
#include "core/transfer/dispose.hpp"

namespace fernsift {

Disposed dispose_from_output(const Output& output, std::string_view name, const os::Info& expected,
                             std::string_view original_name, std::string_view what,
                             bool may_delete) {
  Disposed out;
  // Built from the original name, so a backup is journalled under the path it was replaced at.
  const std::string from = join_path(output.path, original_name);
  if (output.trash) {
    auto put = output.trash->put(output.folder, output.path, name, expected, original_name,
                                 [&](const Trashed& to) {
                                   if (output.journal) output.journal->trashing(what, from, to, expected);
                                 });
    if (put) {
      out.gone = true;
      out.trashed = std::move(*put);
      return out;
    }
    const NotTrashed& why = put.error();
    // The file is left alone, with neither gone nor no_trash set.
    if (why.why == NotTrashed::Why::changed) return out;
    // Without a trash that takes it the file is deleted, as before there was a trash.
    out.no_trash = why.why == NotTrashed::Why::no_trash
                       ? why.text
                       : "the trash refused it: " + os::error_text(why.error);
    if (!may_delete) return out;
  }
  // Looked up again without following links, so that another file found under the name by now is
  // not deleted.
  const auto now = os::info_at(output.folder, name, /*follow_links=*/false);
  if (!now || !now->same_file(expected)) return out;
  if (output.journal) output.journal->deleting(what, from);
  out.gone = os::remove(output.folder, name) == 0;
  return out;
}

Disposed dispose_backup(const Output& output, std::string_view backup,
                        std::string_view final_name) {
  if (backup.empty()) return {};
  const auto kept = os::info_at(output.folder, backup, /*follow_links=*/false);
  if (!kept) {
    // A backup that has already vanished is journalled as gone too.
    if (output.journal) output.journal->kept_gone(backup);
    return {};
  }
  Disposed d = dispose_from_output(output, backup, *kept, final_name, "replaced");
  if (d.gone && output.journal) output.journal->kept_gone(backup);
  return d;
}

}  // namespace fernsift
