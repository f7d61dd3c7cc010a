#include "core/transfer/identical.hpp"

#include <optional>
#include <string>

#include "core/transfer/source.hpp"
#include "core/transfer/task.hpp"
#include "core/transfer/verify.hpp"

namespace fernsift {
namespace {

// A file of the unit found in the output folder with its source's content; both stay open so
// that a move deletes the source only while both are still what was compared.
struct Same {
  std::optional<OpenSource> source;
  std::string name;  // in the output folder
  os::Info there;
  Sha256Bytes digest{};
};

enum class Found { same, different, absent };

// Compares the output folder's `name` with the source at `source_path`: sizes first, and only
// when they are equal the SHA-256 of both, read whole. `from_device`: both are dropped from the
// cache first (the output file written back before), so the answer is what the device holds.
// Anything that cannot be read or is not a plain file counts as different: the copy path then
// reports the source's own faults, and a new copy goes under a numbered name.
Found compare(TransferJob& job, const std::string& source_path, const std::string& name,
              bool from_device, Same& out) {
  const auto there = os::info_at(job.output.folder, name, /*follow_links=*/false);
  if (!there) return there.error() == ENOENT ? Found::absent : Found::different;
  if (there->kind != os::Kind::regular) return Found::different;
  // A source of the job in the output folder may itself leave under a move.
  if (job.output.protected_files.contains({there->device, there->inode})) return Found::different;
  auto source = open_source(source_path);
  if (!source || source->ref.file.size != there->size) return Found::different;
  const auto file = os::open_read_at(job.output.folder, name);
  if (!file) return Found::different;
  const auto opened = os::info(*file);
  if (!opened || !opened->same_file(*there) || opened->size != there->size) {
    return Found::different;
  }
  if (from_device) {
    // Clean pages can be dropped, dirty ones would stay: write back first.
    if (os::sync_data(*file) != 0) return Found::different;
    os::drop_cached(*file);
    os::drop_cached(source->file);
  }
  const auto want = digest_file(source->file);
  if (!want) return Found::different;
  const auto have = digest_file(*file);
  if (!have || *have != *want) return Found::different;
  if (!unchanged_since_open(source->file, source->ref.file) ||
      !unchanged_since_open(*file, *opened)) {
    return Found::different;
  }
  out.source = std::move(*source);
  out.name = name;
  out.there = *opened;
  out.digest = *have;
  return Found::same;
}

// Deletes a moved source whose copy was found in the output folder, while that name still leads
// to the file that was compared and the source is still what was read. `output_synced`: the
// output folder was flushed since (else the source stays). Answers whether it went; where it
// went in the trash goes to `trashed_at`.
bool remove_moved(TransferJob& job, const Same& s, const std::string& name, bool output_synced,
                  os::Error sync_error, std::optional<std::string>* trashed_at) {
  const SourceRef& ref = s.source->ref;
  if (!output_synced) {
    job.record_failure(name,
                       "Failed to delete source file after copy: " + os::error_text(sync_error));
    return false;
  }
  const auto now = os::info_at(job.output.folder, s.name, /*follow_links=*/false);
  if (!now || !now->same_file(s.there) || now->size != s.there.size) {
    job.record_failure(name,
                       "Output file changed before the source was deleted; kept: " + ref.path);
    return false;
  }
  const Removal r = remove_source_if_unchanged(ref, &s.source->folder, &s.source->file,
                                               job.source_trash(), job.output.journal);
  if (r.trashed) *trashed_at = r.trashed->path;
  if (!r.no_trash.empty()) job.record_deleted(ref.path, "Moved source deleted: " + r.no_trash);
  if (r.outcome == RemoveOutcome::changed) {
    job.record_failure(name, "Source changed during transfer; kept: " + ref.path);
    return false;
  }
  if (r.outcome == RemoveOutcome::failed) {
    job.record_failure(name, "Failed to delete source file after copy: " + os::error_text(r.error));
    return false;
  }
  return true;
}

}  // namespace

bool settle_if_identical(TransferJob& job, const Unit& unit, const UnitLayout& layout,
                         const std::vector<size_t>& members,
                         const std::vector<const ResumedCopy*>* resumed) {
  const JobOptions& o = job.options;
  if (!job.output.folder || members.empty()) return false;
  const bool move = o.operationMode == OperationMode::move;
  const bool from_device = move || o.verifyMode == VerifyMode::strict;
  const UnitNames& names = layout.names;

  std::vector<Same> pictures(members.size());
  for (size_t m = 0; m < members.size(); ++m) {
    const CopyTask& task = o.files[unit.tasks[members[m]]];
    const std::string name = names.stem + names.rests[m];
    if (resumed && (*resumed)[m]->source_gone) {
      // Moved before the interruption: only its copy is left to look at.
      const auto now = os::info_at(job.output.folder, name, /*follow_links=*/false);
      if (!now || !now->same_file((*resumed)[m]->there) || now->size != (*resumed)[m]->there.size) {
        return false;
      }
      pictures[m].name = name;
      pictures[m].there = *now;
      continue;
    }
    if (compare(job, task.sourcePath, name, from_device, pictures[m]) != Found::same) {
      return false;
    }
  }
  std::vector<Same> companions(layout.carried.size());
  std::vector<bool> present(layout.carried.size(), false);
  for (size_t j = 0; j < layout.carried.size(); ++j) {
    const std::string name = names.stem + names.rests[names.pictures + j];
    const Found f =
        compare(job, layout.carried[j].companion->path, name, from_device, companions[j]);
    if (f == Found::different) return false;
    present[j] = f == Found::same;
  }
  std::vector<std::string> taken;
  for (const auto& rest : names.rests) taken.push_back(names.stem + rest);
  if (!job.output.names.claim_existing(taken)) return false;

  // A move deletes sources only once the names found are durable too.
  os::Error sync_error = 0;
  if (move) sync_error = os::sync_folder(job.output.folder);
  bool all_removed = true;
  for (size_t m = 0; m < members.size(); ++m) {
    const std::string& name = o.files[unit.tasks[members[m]]].destinationFilename;
    FileResult& result = job.results[unit.tasks[members[m]]];
    result.destination = join_path(o.outputDir, pictures[m].name);
    // Compared whole: read back from the device when a move or a strict job asked for it.
    result.verification = from_device ? VerifyLevel::readback : VerifyLevel::samples;
    const ResumedCopy* before = resumed ? (*resumed)[m] : nullptr;
    if (before) {
      // The interrupted run's copy, now checked: the job copied it.
      result.outcome = FileOutcome::succeeded;
      job.succeeded.add();
    } else {
      result.outcome = FileOutcome::skipped;
      result.reason = kIdenticalReason;
      job.record_identical(name);
    }
    if (before && before->source_gone) {
      result.sha256 = before->sha256;
      result.sourceTrashed =
          before->source_trashed.empty() ? std::nullopt : std::optional(before->source_trashed);
      if (!before->verified) result.verification = VerifyLevel::samples;
    } else {
      result.sha256 = pictures[m].digest;
      if (move && !remove_moved(job, pictures[m], name, sync_error == 0, sync_error,
                                &result.sourceTrashed)) {
        all_removed = false;
      }
    }
    task_done(job, name);
  }
  for (size_t j = 0; j < layout.carried.size(); ++j) {
    const Companion& c = *layout.carried[j].companion;
    // A shared companion is listed with the unit's first picture.
    const size_t member = layout.carried[j].member;
    const size_t owner = unit.tasks[member < members.size() ? members[member] : members.front()];
    auto& noted = job.results[owner].sidecars;
    if (move && !all_removed) {
      // A picture stayed at its source: its companions stay with it.
      std::lock_guard lock(job.failures_mutex);
      const std::string reason = std::string(c.twin ? "Shot file: " : "XMP: ") +
                                 "Not carried: its picture was kept at its source";
      job.failures.push_back({c.name, reason});
      job.sidecars_not_carried.push_back({c.name, reason});
      noted.push_back({c.path, std::nullopt, std::nullopt, reason, std::nullopt});
      continue;
    }
    if (present[j]) {
      noted.push_back(
          {c.path, join_path(o.outputDir, companions[j].name), companions[j].digest, {}, {}});
      if (resumed) {
        // Carried by the interrupted run.
        std::lock_guard lock(job.failures_mutex);
        ++(c.twin ? job.shot_files_carried : job.sidecars_carried);
      } else {
        job.record_note(c.name, std::string(kIdenticalReason));
      }
      if (move) remove_moved(job, companions[j], c.name, true, 0, &noted.back().sourceTrashed);
      continue;
    }
    const std::string name = taken[names.pictures + j];
    carry_companion(
        job, {c, {Resolution::Kind::path, name, join_path(o.outputDir, name)}, false, owner});
  }
  return true;
}

bool resume_unit(TransferJob& job, const Unit& unit, const UnitLayout& layout,
                 const std::vector<size_t>& members) {
  std::vector<const ResumedCopy*> copies;
  bool all = true;
  bool any = false;
  for (size_t k : members) {
    const auto& c = job.resume->copies[unit.tasks[k]];
    copies.push_back(c ? &*c : nullptr);
    any = any || c.has_value();
    all = all && c.has_value();
  }
  if (!any) return false;
  // Every picture of the unit under one stem, as the interrupted run named them.
  if (all) {
    const std::string& first = copies.front()->name;
    const std::string& rest = layout.names.rests.front();
    if (first.size() > rest.size() && first.ends_with(rest)) {
      UnitLayout again = layout;
      again.names.stem = first.substr(0, first.size() - rest.size());
      bool same_stem = true;
      for (size_t m = 0; m < members.size(); ++m) {
        same_stem = same_stem && copies[m]->name == again.names.stem + again.names.rests[m];
      }
      if (same_stem && settle_if_identical(job, unit, again, members, &copies)) return true;
    }
  }
  // Not taken over. A copy that never passed a check is the interrupted run's unfinished work
  // and goes; a checked one stays, as any file in the output folder would.
  for (const ResumedCopy* c : copies) {
    if (!c || c->checked || c->verified || c->source_gone) continue;
    const auto now = os::info_at(job.output.folder, c->name, /*follow_links=*/false);
    if (now && now->same_file(c->there)) os::remove(job.output.folder, c->name);
  }
  return false;
}

}  // namespace fernsift
