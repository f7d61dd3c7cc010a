/*
 * Reverses one finished job from its journal: puts back the files it took away, removes the copies
 * it wrote and returns the manifest to its earlier content. The journal is opened and read first,
 * and the output folder must still be the recorded one before anything is touched. Each step then
 * compares what is on disk with the record, acts only on a match, and otherwise leaves the file
 * alone and lists it with a reason. An empty list of kept files makes the undo complete, which
 * removes the journal; otherwise the journal stays, and a later run recognises work already done
 * from the files themselves.
 */
#include "core/transfer/undo.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <span>

#include "core/digest/sha256.hpp"
#include "core/json_writer.hpp"
#include "core/state.hpp"
#include "core/test_seam.hpp"
#include "core/transfer/journal_read.hpp"
#include "core/transfer/manifest.hpp"
#include "core/transfer/publish.hpp"
#include "core/transfer/resume.hpp"
#include "core/transfer/shot.hpp"
#include "core/transfer/verify.hpp"

namespace fernsift {
namespace {

// The newest finished journal, by the time it was last written.
std::expected<std::string, std::string> last_finished() {
  const auto folder_path = state_folder("jobs/done");
  if (!folder_path) return std::unexpected(std::string("No state folder for job journals"));
  auto folder = os::open_folder(*folder_path);
  if (!folder) return std::unexpected(std::string("No finished job to undo"));
  const auto entries = os::list_folder(*folder);
  std::optional<std::pair<os::Time, std::string>> newest;
  // A folder that cannot be listed is treated like an empty one, so both end in the same "No
  // finished job" error.
  for (const auto& e : entries ? *entries : std::vector<os::Entry>{}) {
    if (e.kind != os::Kind::regular || !e.name.ends_with(kJournalSuffix)) continue;
    const auto i = os::info_at(*folder, e.name, false);
    if (!i) continue;
    const auto t = i->modified;
    // Nanoseconds decide only when the seconds are equal: 100 s + 5 ns beats 100 s + 3 ns, but
    // loses to 101 s + 0 ns. On an exact tie the entry listed first stays.
    if (!newest || t.seconds > newest->first.seconds ||
        (t.seconds == newest->first.seconds && t.nanoseconds > newest->first.nanoseconds)) {
      newest.emplace(t, e.name);
    }
  }
  if (!newest) return std::unexpected(std::string("No finished job to undo"));
  return *folder_path + "/" + newest->second;
}

// Gives the digest in the type the journal records use, so the two compare directly; empty when
// hashing fails.
std::optional<Digest> digest_of_text(std::string_view text) {
  const auto d = digest::sha256(
      std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
  if (!d) return std::nullopt;
  Digest out;
  std::copy(d->begin(), d->end(), out.begin());
  return out;
}

// One undo run over one journal record. It keeps references to the journal, the record and the
// progress callback, so all three must outlive it. It is meant for a single run() call, since that
// moves the result out.
class Undo {
 public:
  Undo(JobJournal& journal, const JournalRecord& j, os::Folder output, const UndoProgress& progress)
      : journal_(journal), j_(j), output_(std::move(output)), progress_(progress) {
    result_.jobId = j.id;
    for (const auto& p : j.publishes) {
      // A later publish under the same name overwrites the earlier one, so only the copy that
      // ended up holding the name is checked and removed. The identities of all copies are still
      // collected below.
      last_publish_[p.name] = &p;
      own_copies_.emplace(p.written.device, p.written.inode);
    }
    // Counts one per distinct output name, one per taken file and one for a manifest. If a.jpg was
    // written twice and the first copy went to the Trash, that is 1 + 1, or 3 with a manifest.
    total_ = last_publish_.size() + j.taken.size() + (j.manifest ? 1 : 0);
  }

  // Must keep its order: sources, copies, replaced files, manifest. If a copy is kept, the file it
  // replaced finds its place taken and is kept too, so one path can be listed twice.
  UndoResult run() {
    journal_.note("{\"undo\":\"start\"}");
    // Sources first: a copy made without a digest is compared with its source, which a move
    // took away. Then the copies, and only then the replaced files, whose names they hold.
    for (const auto& t : j_.taken) {
      if (t.what == "source") put_back(t);
    }
    for (const auto& [name, p] : last_publish_) remove_copy(*p);
    for (const auto& t : j_.taken) {
      // A copy of the job that a later copy replaced (two sources of one name, under
      // overwrite) was never there before the job: it stays in the Trash.
      if (t.what != "source" && !(t.id && own_copies_.contains({t.id->device, t.id->inode}))) {
        put_back(t);
      } else if (t.what != "source") {
        // Nothing is moved for such a copy, but it was counted in the total, so progress must
        // still advance.
        advance();
      }
    }
    if (j_.manifest) restore_manifest(*j_.manifest);
    // Flushes the output folder and then the folders that got files back, before the end note is
    // written to the journal.
    os::sync_folder(output_);
    for (const auto& folder : touched_) {
      if (auto f = os::open_folder(folder)) os::sync_folder(*f);
    }
    result_.complete = result_.kept.empty();
    JsonWriter w;
    w.begin_object().key("undoEnd").value(result_.complete).end_object();
    journal_.note(std::move(w).take());
    return std::move(result_);
  }

 private:
  // Noted after the action has succeeded. A stop between the two leaves the change without its
  // note, which is why each step first looks at what is on disk.
  void step(std::string_view what, std::string_view path) {
    JsonWriter w;
    w.begin_object().key("undid").value(what).key("path").value(path).end_object();
    journal_.note(std::move(w).take());
    crash_point("undo-step");
  }
  void advance() {
    ++done_;
    if (progress_) progress_(done_, total_);
  }
  void keep(std::string path, std::string reason) {
    result_.kept.push_back({std::move(path), std::move(reason)});
  }

  // A file the job took away goes back to the place it had, when that place is free.
  void put_back(const JournalTaken& t) {
    advance();
    if (!t.trashed) {
      keep(t.from, "Deleted for good by the job; it cannot be put back");
      return;
    }
    const auto [dir, name] = split_path(t.from);
    auto folder = os::reach_folder(dir);
    if (!folder) {
      keep(t.from, "Its folder is gone (" + os::error_text(folder.error()) +
                       "); the file stays in the Trash: " + t.trashed->path);
      return;
    }
    if (const auto there = os::info_at(*folder, name, false)) {
      // Without a recorded identity the file found here cannot be recognised, so it counts as a
      // stranger and is not overwritten.
      if (t.id && t.id->matches(*there)) {
        ++result_.restored;  // put back by an undo that was interrupted
        return;
      }
      keep(t.from, "Its place is taken again; the file stays in the Trash: " + t.trashed->path);
      return;
    }
    const os::Error e = restore_from_trash(*t.trashed, *folder, name);
    if (e != 0) {
      keep(t.from, (e == ENOENT ? std::string("No longer in the Trash: ")
                                : "Could not be put back (" + os::error_text(e) + "): ") +
                       t.trashed->path);
      return;
    }
    ++result_.restored;
    touched_.push_back(dir);
    step(t.what, t.from);
  }

  // A copy goes when it still is the file the job wrote, with the bytes it wrote.
  void remove_copy(const JournalPublish& p) {
    advance();
    const std::string path = join_path(j_.output_path, p.name);
    const auto there = os::info_at(output_, p.name, false);
    // Neither counted as removed nor kept, so a copy that is already missing does not stop the
    // undo from being complete.
    if (!there) return;  // gone already
    // The identity is compared before any bytes are read; the digest below then catches a file
    // that was edited in place.
    if (!p.written.matches(*there)) {
      keep(path, "Replaced by another file since the job; left as it is");
      return;
    }
    auto file = os::open_read_at(output_, p.name);
    if (!file) {
      keep(path, "Could not be read (" + os::error_text(file.error()) + "); left as it is");
      return;
    }
    const auto have = digest_file(*file);
    std::optional<Digest> want = p.sha256;
    if (!want) {
      // No digest was taken while copying: the source holds what was written, unless it changed.
      const auto source = os::info(p.source);
      // A moved source can pass this only because run() has put it back beforehand.
      if (!source || !p.source_id.matches(*source) || source->size != p.source_size) {
        keep(path, "Its source changed or is gone, so it cannot be shown to be the job's copy; "
                   "left as it is");
        return;
      }
      if (const auto d = digest_file(p.source)) want = *d;
    }
    // A digest that could not be computed on either side counts as a mismatch, so the copy is
    // removed only on proof.
    if (!have || !want || *have != *want) {
      keep(path, "Changed since the job; left as it is");
      return;
    }
    if (const os::Error e = os::remove(output_, p.name); e != 0) {
      keep(path, "Could not be removed: " + os::error_text(e));
      return;
    }
    ++result_.outputsRemoved;
    step("output", path);
  }

  // Compares the manifest's present content with its digests from before and after the job. With
  // before A and after B: A now means nothing to do, B is rolled back, and anything else, such as
  // C or a missing file, is kept as it is.
  void restore_manifest(const JournalManifest& m) {
    advance();
    const std::string path = join_path(j_.output_path, kManifestName);
    std::optional<std::string> now;
    if (auto file = os::open_read_at(output_, kManifestName)) {
      auto text = os::read_whole(*file);
      if (!text) {
        keep(path, "Could not be read; left as it is");
        return;
      }
      now = std::move(*text);
    }
    const auto now_digest = now ? digest_of_text(*now) : std::nullopt;
    if ((!now && !m.existed) || (now && m.existed && now_digest == m.before)) {
      result_.manifestRestored = true;  // as it was already
      return;
    }
    if (!now || now_digest != m.after) {
      keep(path, "Changed since the job; left as it is");
      return;
    }
    // The job created the manifest, so going back means removing it.
    if (!m.existed) {
      if (os::remove(output_, kManifestName) != 0) {
        keep(path, "Could not be removed");
        return;
      }
      result_.manifestRestored = true;
      step("manifest", path);
      return;
    }
    std::optional<std::string> before;
    if (auto copy = os::open_read(manifest_copy_path(j_.path))) {
      if (auto text = os::read_whole(*copy)) before = std::move(*text);
    }
    // The saved copy must match the recorded digest before it may replace the current manifest.
    if (!before || digest_of_text(*before) != m.before) {
      keep(path, "Its earlier content was not kept; left as it is");
      return;
    }
    auto temp = TempFile::create(output_, nullptr);
    // The conditions run in order and stop at the first failure, so the manifest's name is taken
    // over only after the new content was fully written, flushed and closed.
    if (!temp || os::write_all(temp->file(), std::as_bytes(std::span(*before))) != 0 ||
        os::sync_data(temp->file()) != 0 || temp->close() != 0 ||
        temp->publish_replacing(kManifestName) != 0) {
      keep(path, "Could not be written back");
      return;
    }
    result_.manifestRestored = true;
    step("manifest", path);
  }

  JobJournal& journal_;
  const JournalRecord& j_;
  os::Folder output_;
  const UndoProgress& progress_;
  // Points into the record's list of publishes, which must not change while this object lives.
  std::map<std::string, const JournalPublish*> last_publish_;
  // Device and inode of every copy the job wrote, including those a later copy replaced.
  std::set<std::pair<uint64_t, uint64_t>> own_copies_;
  // Folders that got a file back; one may appear several times, which only repeats its flush.
  std::vector<std::string> touched_;
  uint64_t done_ = 0, total_ = 0;
  UndoResult result_;
};

}  // namespace

std::expected<UndoResult, std::string> undo_job(std::optional<std::string_view> id,
                                                const UndoProgress& progress) {
  // Without an id, the most recently written finished journal is chosen.
  auto path = id ? journal_path(*id, true) : last_finished();
  if (!path) return std::unexpected(path.error());
  auto journal = JobJournal::adopt(*path);
  if (!journal) return std::unexpected(journal.error());
  auto record = read_journal(*path);
  if (!record) return std::unexpected(record.error());
  auto output = os::open_folder(record->output_path);
  if (!output) {
    return std::unexpected("Cannot open the job's output folder: " + record->output_path + ": " +
                           os::error_text(output.error()));
  }
  const auto info = os::info(*output);
  // The path alone is not enough: another folder may now stand there, and files in it would be
  // judged against the wrong job. A record without a folder identity is refused as well.
  if (!info || !record->output || !record->output->matches(*info)) {
    return std::unexpected("The job's output folder was replaced since: " + record->output_path);
  }
  UndoResult r = Undo(**journal, *record, std::move(*output), progress).run();
  // Done for good: nothing is left to undo. Otherwise the journal stays for another try.
  if (r.complete) (*journal)->remove();
  return r;
}

// The "kept" array is written even when empty, so readers can rely on the key being present.
std::string to_json(const UndoResult& r) {
  JsonWriter w;
  w.begin_object().key("jobId").value(r.jobId).key("complete").value(r.complete);
  w.key("outputsRemoved").value(r.outputsRemoved).key("restored").value(r.restored);
  w.key("manifestRestored").value(r.manifestRestored).key("kept").begin_array();
  for (const auto& k : r.kept) {
    w.begin_object().key("path").value(k.path).key("reason").value(k.reason).end_object();
  }
  w.end_array().end_object();
  return std::move(w).take();
}

}  // namespace fernsift
