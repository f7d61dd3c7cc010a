#include "core/transfer/task.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "core/text.hpp"
#include "core/transfer/batch.hpp"
#include "core/transfer/checker.hpp"
#include "core/transfer/dispose.hpp"
#include "core/transfer/identical.hpp"
#include "core/transfer/verify.hpp"

namespace fernsift {
namespace {

void send_copy_progress(TransferJob& job, const std::string& name) {
  std::lock_guard lock(job.progress_mutex);
  CopyProgress p;
  p.completed = job.completed.fetch_add(1) + 1;
  p.total = job.total;
  p.bytesCopied = job.bytesCopied.load();
  p.totalBytes = job.totalBytes;
  p.currentFile = name;
  const Rate rate = rate_rule(p.bytesCopied, p.totalBytes, job.startedAt, Clock::now());
  p.speedBps = rate.speedBps;
  p.etaSecs = rate.etaSecs;
  job.send(p);
}

std::string changed_kept(const std::string& path) {
  return "Source changed during transfer; kept: " + path;
}

// Notes where a moved source went: its place in the trash, or why it was deleted although the
// trash was asked for (a job that asked for deletion is not told again).
void note_source_gone(TransferJob& job, const std::string& path, const Removal& r,
                      std::optional<std::string>* trashed_at) {
  if (r.outcome != RemoveOutcome::removed) return;
  if (r.trashed) {
    *trashed_at = r.trashed->path;
  } else if (!r.no_trash.empty()) {
    job.record_deleted(path, "Moved source deleted: " + r.no_trash);
  }
}

// Makes the output folder's new entries durable before a source, the only other copy, goes.
os::Error sync_output(TransferJob& job) {
  // The journal's lines reach the device before the steps they tell of are made durable.
  if (job.output.journal) job.output.journal->sync();
  return os::sync_folder(job.output.folder);
}

// A companion of a transferred picture that did not travel: a failure of the report (as every
// sidecar problem has been) and a line of the companions that stayed behind.
void not_carried(TransferJob& job, size_t task, const Companion& c, const std::string& reason) {
  job.results[task].sidecars.push_back({c.path, std::nullopt, std::nullopt, reason, std::nullopt});
  std::lock_guard lock(job.failures_mutex);
  job.failures.push_back({c.name, reason});
  job.sidecars_not_carried.push_back({c.name, reason});
}

void remove_stale(TransferJob& job, const std::vector<std::string>& stale);

// A companion that was to replace the old unit's file of its name did not travel: that file
// belongs to the replaced picture and goes too.
void drop_replaced(TransferJob& job, const SidecarPlan& plan) {
  if (plan.replace) remove_stale(job, {plan.destination.name});
}

// The prefix of a companion's failure reasons.
std::string prefix(const Companion& c) { return c.twin ? "Shot file: " : "XMP: "; }

// Carries one companion under the name claimed for it beside its picture. It is checked before
// it is published and written to the device, like a picture in normal mode: a move deletes the
// only other copy of the edits.
void transfer_sidecar(TransferJob& job, const SidecarPlan& plan) {
  const Companion& c = plan.companion;
  const CopyRequest request{.source = c.path,
                            .mode = plan.replace ? ConflictMode::overwrite : ConflictMode::skip,
                            .destination = plan.destination,
                            .want_digest = job.options.wants_manifest(),
                            .sync_data = true,
                            .check_before_publish = true,
                            .keep_replaced = false,
                            .readback_ranges = {},
                            .reclaim = nullptr};
  CopyOutcome copied = copy_to_output(request, job.output, job.stop);
  if (copied.status != CopyOutcome::Status::copied) {
    const std::string reason =
        copied.failure ? reason_text(*copied.failure) : "Name taken: " + plan.destination.name;
    not_carried(job, plan.task, c, prefix(c) + reason);
    drop_replaced(job, plan);
    return;
  }
  job.results[plan.task].sidecars.push_back(
      {c.path, copied.destination.path, copied.digest, std::string(), std::nullopt});
  {
    std::lock_guard lock(job.failures_mutex);
    ++(c.twin ? job.shot_files_carried : job.sidecars_carried);
  }
  if (job.options.operationMode != OperationMode::move) return;
  // A source that stays is noted with the copy that stands.
  const auto kept = [&](const std::string& reason) {
    job.results[plan.task].sidecars.back().reason = reason;
    job.record_failure(c.name, reason);
  };
  if (os::Error e = sync_output(job); e != 0) {
    kept((c.twin ? "Failed to delete source file after copy: "
                 : "Failed to delete XMP source after move: ") +
         os::error_text(e));
    return;
  }
  const Removal r =
      remove_source_if_unchanged(copied.source->ref, &copied.source->folder, &copied.source->file,
                                 job.source_trash(), job.output.journal);
  note_source_gone(job, c.path, r, &job.results[plan.task].sidecars.back().sourceTrashed);
  if (r.outcome == RemoveOutcome::changed) {
    kept(prefix(c) + changed_kept(c.path));
  } else if (r.outcome == RemoveOutcome::failed) {
    kept((c.twin ? "Failed to delete source file after copy: "
                 : "Failed to delete XMP source after move: ") +
         os::error_text(r.error));
  }
}

// Overwrite replaced a picture: what attached to it and is not part of the new unit goes, so
// that the new picture does not take on the old one's edits. (Naming the unit reserved these
// names, so no other unit of the job has written under them.)
void remove_stale(TransferJob& job, const std::vector<std::string>& stale) {
  for (const auto& name : stale) {
    const auto there = os::info_at(job.output.folder, name, /*follow_links=*/false);
    if (!there || there->kind != os::Kind::regular) continue;
    if (job.output.protected_files.contains({there->device, there->inode})) continue;
    const Disposed d = dispose_from_output(job.output, name, *there, name, "stale");
    if (!d.gone) continue;
    if (d.trashed) {
      job.record_note(name, "Moved to the Trash: a sidecar of the replaced picture");
    } else {
      job.record_note(name, "Removed: a sidecar of the replaced picture");
      job.record_deleted(join_path(job.options.outputDir, name),
                         "Replaced file deleted: " + d.no_trash);
    }
  }
}

Resolution picture_resolution(const UnitResolution& u, size_t k, std::string_view output_dir) {
  switch (u.kind) {
    case UnitResolution::Kind::names:
      return {Resolution::Kind::path, u.names[k], join_path(output_dir, u.names[k])};
    case UnitResolution::Kind::skip:
      return {Resolution::Kind::skip, u.reason, {}};  // the name that is taken
    case UnitResolution::Kind::failure:
      break;
  }
  return {Resolution::Kind::failure, u.reason, {}};
}

constexpr std::string_view kNameTaken = "Name taken in the output folder";
constexpr std::string_view kNotVerified = "Cancelled before its check";

// Tallies a copy that ended before it was published.
void count_unpublished(TransferJob& job, size_t index, const std::string& name,
                       const CopyOutcome& outcome) {
  FileResult& result = job.results[index];
  if (outcome.status == CopyOutcome::Status::skipped) {
    result.outcome = FileOutcome::skipped;
    result.reason = kNameTaken;
    job.record_skip(name);
    return;
  }
  result.outcome = FileOutcome::failed;
  result.reason = reason_text(*outcome.failure);
  // A copy that failed its check counts its bytes as copied, as before the check existed.
  const Cause cause = outcome.failure->cause;
  if (cause == Cause::mismatch || cause == Cause::check_read) {
    job.bytesCopied.fetch_add(outcome.bytes);
  }
  job.failed.add();
  job.record_failure(name, result.reason);
}

// Tallies a publish and starts what follows it: a strict copy waits for its check; a normal one
// was checked already, so a move's source may go and its companions follow. `counted_bytes`: the
// bytes were added to the job's count when the copy was prepared. Answers whether it was
// published.
bool finish_published(TransferJob& job, size_t index, const std::string& name, CopyOutcome copied,
                      bool output_synced, bool counted_bytes,
                      const std::function<AfterCheck()>& after) {
  if (copied.status != CopyOutcome::Status::copied) {
    count_unpublished(job, index, name, copied);
    return false;
  }
  if (!counted_bytes) job.bytesCopied.fetch_add(copied.bytes);
  FileResult& result = job.results[index];
  result.destination = copied.destination.path;
  result.sha256 = copied.digest;
  note_replaced(job, index, copied.replacedTrashed, copied.replacedNoTrash, copied.replacedPath);
  if (job.options.verifyMode == VerifyMode::strict) {
    // Succeeded only once its check has read it back; a strict job always has its checker.
    result.outcome = FileOutcome::copied_not_verified;
    result.reason = kNotVerified;
    PendingVerification entry{index,
                              copied.source->ref,
                              copied.destination.name,
                              copied.destination.path,
                              copied.digest.value(),
                              copied.written,
                              std::move(copied.backup),
                              copied.replacedTrashed,
                              copied.replacedNoTrash,
                              copied.bytes,
                              after(),
                              std::move(copied.readback)};
    job.checker->add(std::move(entry));
    return true;
  }
  result.outcome = FileOutcome::succeeded;
  result.verification = VerifyLevel::samples;
  job.succeeded.add();
  finish_checked_file(job, index, copied.source->ref, name, &copied.source->folder,
                      &copied.source->file, after(), output_synced);
  return true;
}

// Makes a batch of prepared normal copies durable with one flush, names them, and then — after
// one flush of the output folder, so the new names survive a power cut — lets moved sources go.
void publish_batch(TransferJob& job, std::vector<WaitingCopy> batch) {
  if (batch.empty()) return;
  const std::vector<os::Error> flushed = make_durable(job.output.folder, batch);
  // The batch's journal lines in one write, before any of its copies takes its name.
  const bool announced = job.output.journal != nullptr;
  if (announced) {
    std::vector<std::string> lines;
    lines.reserve(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      if (flushed[i] == 0) lines.push_back(publishing_line(batch[i].copy));
    }
    job.output.journal->append_lines(lines);
  }
  std::vector<CopyOutcome> outcomes;
  outcomes.reserve(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    if (flushed[i] != 0) {
      CopyOutcome failed;
      failed.failure = failure(Cause::flush, flushed[i]);
      outcomes.push_back(std::move(failed));
      PreparedCopy dropped(std::move(batch[i].copy));  // its temporary file goes
      continue;
    }
    outcomes.push_back(publish_copy(std::move(batch[i].copy), true, announced));
  }
  bool synced = false;
  if (job.options.operationMode == OperationMode::move) {
    synced = sync_output(job) == 0;
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    AfterCheck after = std::move(batch[i].after);
    finish_published(job, job.index_of(*batch[i].task), batch[i].task->destinationFilename,
                     std::move(outcomes[i]), synced, true, [&after] { return std::move(after); });
  }
}

// One task whose destination was chosen with its unit. `reclaim` names the unit again when the
// name was taken meanwhile (first task only); `after` plans what follows its check, once its
// copy is published. A unit of one picture without companions may wait in the job's publish
// batch (`batchable`; its `reclaim` then must not refer to the caller's frame). Answers whether
// it was published (or waits to be).
bool transfer_named(TransferJob& job, const CopyTask& task, Resolution dest,
                    std::function<Resolution(ConflictMode)> reclaim,
                    const std::function<AfterCheck()>& after, bool batchable) {
  const JobOptions& o = job.options;
  const std::string& name = task.destinationFilename;
  const size_t index = job.index_of(task);
  FileResult& result = job.results[index];
  if (dest.kind == Resolution::Kind::skip) {
    result.outcome = FileOutcome::skipped;
    result.reason = std::string(kNameTaken) + (dest.name.empty() ? "" : ": " + dest.name);
    job.record_skip(name);
    send_copy_progress(job, name);
    return false;
  }
  if (dest.kind == Resolution::Kind::failure) {
    result.outcome = FileOutcome::failed;
    result.reason = dest.name;
    std::lock_guard failures(job.failures_mutex);
    job.failures.push_back({name, dest.name});
    job.failed.add();
    job.completed.fetch_add(1);
    return false;
  }

  const bool strict = o.verifyMode == VerifyMode::strict;
  const CopyRequest request{.source = task.sourcePath,
                            .mode = o.conflictMode,
                            .destination = dest,
                            .want_digest = strict || o.wants_manifest(),
                            .sync_data = !strict,
                            .check_before_publish = !strict,
                            .keep_replaced = strict,
                            .readback_ranges = strict ? job.readback_ranges : RangePlan{},
                            .reclaim = std::move(reclaim)};
  auto prepared = prepare_copy(request, job.output, job.stop);
  if (!prepared) {
    count_unpublished(job, index, name, prepared.error());
    send_copy_progress(job, name);
    return false;
  }
  if (strict || !batchable) {
    const bool published = finish_published(
        job, index, name, publish_copy(std::move(*prepared), false), false, false, after);
    send_copy_progress(job, name);
    return published;
  }
  // A normal copy is complete and checked: it waits for the batch's flush to be named.
  job.bytesCopied.fetch_add(prepared->bytes);
  send_copy_progress(job, name);
  auto full = job.batch.add({&task, std::move(*prepared), after()});
  if (!full.empty()) publish_batch(job, std::move(full));
  return true;
}

}  // namespace

void note_replaced(TransferJob& job, size_t index, const std::optional<Trashed>& trashed,
                   const std::string& no_trash, const std::string& path) {
  if (trashed) job.results[index].replacedTrashed = trashed->path;
  if (!no_trash.empty()) job.record_deleted(path, "Replaced file deleted: " + no_trash);
}

void settle_unchecked(TransferJob& job, const AfterCheck& after) {
  remove_stale(job, after.stale);
  for (const auto& plan : after.sidecars) {
    not_carried(job, plan.task, plan.companion, prefix(plan.companion) + "Cancelled");
    drop_replaced(job, plan);
  }
}

void finish_checked_file(TransferJob& job, size_t index, const SourceRef& source,
                         const std::string& name, const os::Folder* folder,
                         const os::File* still_open, AfterCheck after, bool output_synced) {
  const JobOptions& o = job.options;
  FileResult& result = job.results[index];
  if (o.operationMode == OperationMode::move) {
    os::Error error = output_synced ? 0 : sync_output(job);
    RemoveOutcome outcome = RemoveOutcome::failed;
    if (error == 0) {
      const Removal r = remove_source_if_unchanged(source, folder, still_open, job.source_trash(),
                                                   job.output.journal);
      outcome = r.outcome;
      error = r.error;
      note_source_gone(job, source.path, r, &result.sourceTrashed);
    }
    if (outcome == RemoveOutcome::changed) {
      // Someone edited, replaced or moved the source after it was read: the copy holds the old
      // version, the source the new one. Both stay; the move did not happen, and the companions
      // stay with the source.
      job.succeeded.subtract();
      job.failed.add();
      result.outcome = FileOutcome::failed;
      result.reason = changed_kept(source.path);
      job.record_failure(name, result.reason);
      for (const auto& plan : after.sidecars) {
        not_carried(job, plan.task, plan.companion,
                    prefix(plan.companion) + "Not carried: its picture was kept at its source");
      }
      return;
    }
    if (outcome == RemoveOutcome::failed) {
      // The copy stands and passed its check; only the source is still there.
      result.reason = "Failed to delete source file after copy: " + os::error_text(error);
      job.record_failure(name, result.reason);
    }
  }
  remove_stale(job, after.stale);
  for (const auto& plan : after.sidecars) {
    if (job.cancelled()) {
      not_carried(job, plan.task, plan.companion, prefix(plan.companion) + "Cancelled");
      drop_replaced(job, plan);
      continue;
    }
    transfer_sidecar(job, plan);
  }
}

void transfer_unit(TransferJob& job, const Unit& unit) {
  if (job.cancelled()) {
    job.notStarted.fetch_add(unit.tasks.size());
    return;
  }
  const JobOptions& o = job.options;

  // Tasks whose destination is no plain file name fail on their own.
  std::vector<size_t> members;  // positions in unit.tasks
  for (size_t k = 0; k < unit.tasks.size(); ++k) {
    const std::string& name = o.files[unit.tasks[k]].destinationFilename;
    if (is_plain_file_name(name)) {
      members.push_back(k);
      continue;
    }
    FileResult& result = job.results[unit.tasks[k]];
    result.outcome = FileOutcome::failed;
    result.reason = "Invalid destination file name: " + name;
    job.failed.add();
    job.record_failure(name, result.reason);
    send_copy_progress(job, name);
  }
  if (members.empty()) return;

  // The unit's names: its pictures, then every companion, each as the stem and a rest.
  const UnitLayout layout = unit_layout(unit, o.files, members);
  const UnitNames& names = layout.names;
  const auto& carried = layout.carried;
  if (job.resume && resume_unit(job, unit, layout, members)) return;
  if (o.conflictMode == ConflictMode::identical &&
      settle_if_identical(job, unit, layout, members)) {
    return;
  }

  // Overwrite numbers a unit whose name stands on another source of the job; a unit's own
  // source under its name is left to the copy, which refuses to copy a file onto itself.
  std::set<std::pair<uint64_t, uint64_t>> own_sources;
  std::vector<std::string> own_paths;
  for (size_t k : members) own_paths.push_back(o.files[unit.tasks[k]].sourcePath);
  for (const auto& c : carried) own_paths.push_back(c.companion->path);
  for (const auto& path : own_paths) {
    if (const auto i = os::info(path)) own_sources.emplace(i->device, i->inode);
  }
  const auto is_source = [&job, &own_sources](const os::Info& i) {
    const std::pair<uint64_t, uint64_t> id{i.device, i.inode};
    return job.output.protected_files.contains(id) && !own_sources.contains(id);
  };
  UnitResolution chosen =
      job.output.names.claim_unit(o.outputDir, names, o.conflictMode, is_source);
  if (chosen.kind == UnitResolution::Kind::skip) {
    // A picture's own name taken is the usual skip; anything else is worth a word.
    const auto& pictures = names.rests;
    const bool own_name =
        std::any_of(pictures.begin(), pictures.begin() + static_cast<ptrdiff_t>(names.pictures),
                    [&](const std::string& r) { return names.stem + r == chosen.reason; });
    if (!own_name) {
      job.record_note(o.files[unit.tasks[members.front()]].destinationFilename,
                      "Skipped: " + chosen.reason + " is taken in the output folder");
    }
  }

  bool published = false;
  bool shared_given = false;
  for (size_t m = 0; m < members.size(); ++m) {
    if (job.cancelled()) {
      job.notStarted.fetch_add(members.size() - m);
      return;
    }
    const CopyTask& task = o.files[unit.tasks[members[m]]];

    // A lone picture without companions may wait in the job's publish batch; what it needs
    // later is then held by value.
    const bool batchable = members.size() == 1 && carried.empty();
    std::function<Resolution(ConflictMode)> reclaim;
    if (m == 0 && batchable) {
      reclaim = [&job, names, dir = o.outputDir, own = own_sources,
                 taken = chosen.names](ConflictMode mode) mutable {
        for (const auto& n : taken) job.output.names.release(n);
        const auto is_other_source = [&job, &own](const os::Info& i) {
          const std::pair<uint64_t, uint64_t> id{i.device, i.inode};
          return job.output.protected_files.contains(id) && !own.contains(id);
        };
        UnitResolution again = job.output.names.claim_unit(dir, names, mode, is_other_source);
        taken = again.names;
        return picture_resolution(again, 0, dir);
      };
    } else if (m == 0) {
      reclaim = [&](ConflictMode mode) {
        for (const auto& n : chosen.names) job.output.names.release(n);
        chosen = job.output.names.claim_unit(o.outputDir, names, mode, is_source);
        return picture_resolution(chosen, 0, o.outputDir);
      };
    }
    // What follows the check is planned once the copy is published: naming the unit again
    // while publishing the first task changes `chosen`.
    const auto after = [&] {
      AfterCheck a;
      if (chosen.kind != UnitResolution::Kind::names) return a;
      const bool replace = o.conflictMode == ConflictMode::overwrite && chosen.stem == names.stem;
      for (size_t j = 0; j < carried.size(); ++j) {
        const bool mine = carried[j].member == m;
        const bool shared = carried[j].member == std::string::npos;
        if (!mine && !(shared && !shared_given)) continue;
        const std::string& n = chosen.names[names.pictures + j];
        a.sidecars.push_back({*carried[j].companion,
                              {Resolution::Kind::path, n, join_path(o.outputDir, n)},
                              replace,
                              unit.tasks[members[m]]});
      }
      if (!published) a.stale = chosen.stale;
      return a;
    };
    const bool copied = transfer_named(job, task, picture_resolution(chosen, m, o.outputDir),
                                       std::move(reclaim), after, batchable);
    if (copied) {
      published = true;
      shared_given = true;
    }
  }
}

}  // namespace fernsift

namespace fernsift {

void publish_waiting(TransferJob& job) { publish_batch(job, job.batch.take_all()); }

void carry_companion(TransferJob& job, const SidecarPlan& plan) { transfer_sidecar(job, plan); }

void task_done(TransferJob& job, const std::string& name) { send_copy_progress(job, name); }

}  // namespace fernsift
