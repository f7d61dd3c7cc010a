// The per-file steps of a running job and their bookkeeping: one unit (the tasks of one shot)
// named together, each of its tasks from its cancel check to its progress event, the step that
// carries companions along, and what follows a passed check (a move's source deleted only if
// unchanged, then the companions).
#pragma once

#include <string>

#include "core/transfer/job.hpp"

namespace fernsift {

// One unit of a running job: its tasks one after another, under names chosen together. A
// normal copy may be left waiting in the job's publish batch.
void transfer_unit(TransferJob& job, const Unit& unit);

// Makes durable and publishes every copy still waiting in the job's batch; run when the job's
// transfers have ended.
void publish_waiting(TransferJob& job);

// After the file of task `index`, copied from `source`, passed its check: deletes a moved source
// (if it is still what was read) and carries its companions, noting both in the task's result.
// `name` is the failure list's name for the file.
// `folder`/`still_open` are the source's handles when the caller still holds them;
// `output_synced`: the output folder was flushed since the copy was named.
void finish_checked_file(TransferJob& job, size_t index, const SourceRef& source,
                         const std::string& name, const os::Folder* folder,
                         const os::File* still_open, AfterCheck after, bool output_synced = false);

// A copy a stop left unchecked stays: what attached to the picture it replaced goes, and its
// companions, which never travel unchecked, are reported as cancelled.
void settle_unchecked(TransferJob& job, const AfterCheck& after);

// Carries one companion under the name planned for it (checked before it is published; a move
// then deletes its source).
void carry_companion(TransferJob& job, const SidecarPlan& plan);

// Notes what became of the file that task `index`'s copy replaced at `path`: where it lies in the
// trash, or (`no_trash` says why) that it was deleted for good.
void note_replaced(TransferJob& job, size_t index, const std::optional<Trashed>& trashed,
                   const std::string& no_trash, const std::string& path);

// Counts one task as done and sends the copy phase's progress event.
void task_done(TransferJob& job, const std::string& name);

}  // namespace fernsift
