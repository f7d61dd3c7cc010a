// The per-file steps of a running job and their bookkeeping: one task from its cancel check to
// its progress event, the step that carries a sidecar along, and what follows a passed check
// (a move's source deleted only if unchanged, then the sidecar).
#pragma once

#include <string>

#include "core/transfer/job.hpp"

namespace fernsift {

// One task of a running job. A normal copy may be left waiting in the job's publish batch.
void transfer_file(TransferJob& job, const CopyTask& task);

// Makes durable and publishes every copy still waiting in the job's batch; run when the job's
// transfers have ended.
void publish_waiting(TransferJob& job);

// After the file copied from `source` passed its check: deletes a moved source (if it is still
// what was read) and carries the sidecar. `name` is the failure list's name for the file.
// `folder`/`still_open` are the source's handles when the caller still holds them;
// `output_synced`: the output folder was flushed since the copy was named.
void finish_checked_file(TransferJob& job, const SourceRef& source, const std::string& name,
                         const os::Folder* folder, const os::File* still_open,
                         bool output_synced = false);

}  // namespace fernsift
