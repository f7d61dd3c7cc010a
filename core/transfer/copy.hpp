// Moving the bytes of one file: the streaming copy into a temporary file that is published under
// its final name only when complete, the per-file transfer of one task with its tallies and its
// "copy-progress" event, and the step that carries an XMP sidecar along.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/transfer/job.hpp"

namespace fernsift {

inline constexpr size_t kMinCopyBuffer = 65'536;
inline constexpr size_t kMaxCopyBuffer = 67'108'864;
inline constexpr size_t kDigestQueueChunks = 4;
inline constexpr size_t kMaxDigestChunk = 8 << 20;

// The source's size raised to 64 KiB and lowered to 64 MiB.
size_t copy_buffer_length(uint64_t size) noexcept;

struct StreamRequest {
  std::string source;
  std::string output_dir;
  std::string wanted_name;  // the name asked for; numbering starts again from it
  ConflictMode mode = ConflictMode::skip;
  Resolution destination;  // a path resolution, claimed in `names`
  bool want_digest = false;
  bool sync_data = false;  // write the data to stable storage before publishing
  // Run the normal verification on the complete temporary file before it is published, so a
  // copy that does not match its source never stands under a final name.
  bool verify_before_publish = false;
  // Under overwrite, keep the replaced file under a name of ours (StreamResult::replaced) until
  // the later strict check has decided; the caller removes or restores it.
  bool keep_replaced = false;
  // Files that overwrite must not replace (the job's own sources): such a name is numbered.
  const std::set<std::pair<uint64_t, uint64_t>>* protected_files = nullptr;
};

struct StreamResult {
  enum class Status { copied, skipped, failed, unverified };
  Status status = Status::failed;
  std::string reason;      // failed
  Resolution destination;  // copied: where the file was published
  std::optional<Digest> digest;
  FileIdentity published;  // copied: the file that was published
  std::string replaced;    // copied with keep_replaced: where the replaced file is kept
};

// Takes back a published copy that failed its strict check: removes it while it is still the
// file we wrote, putting back the file it replaced when one was kept.
void withdraw_published(const PendingVerification& entry);

// Copies source into a new temporary file in the output folder, then publishes it under the
// destination: over the old file under overwrite, never over anything otherwise (a name taken
// meanwhile is resolved again). The temporary file is removed on every failure and on cancel.
StreamResult stream_copy(const StreamRequest& request, const std::atomic<bool>& cancel,
                         NameClaims& names);

// One task of a running job, from the cancel check to its progress event.
void transfer_file(TransferJob& job, const CopyTask& task);

// Carries the sidecar of `source` along. `failures` is the job's list, locked by the caller.
void transfer_sidecar(TransferJob& job, const std::string& source,
                      std::vector<CopyFailure>& failures);

// Makes the destination's folder entry durable, then deletes the source; 0 or an errno value.
int delete_source_after_copy(const std::string& output_dir, const std::string& source);

// The size by metadata, following links; 0 when it cannot be read.
uint64_t file_size_or_zero(const std::string& path);

// The system's text for an errno value.
std::string system_text(int error);

}  // namespace fernsift
