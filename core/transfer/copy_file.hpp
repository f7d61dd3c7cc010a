// One file into the output folder, in two halves: prepare (open the source, copy it into a
// temporary file, confirm the source did not change while it was read, check the copy in normal
// mode) and publish (make it durable unless the caller already did, then name it). A caller can
// make many prepared copies durable with one file-system flush before publishing them. Used for
// pictures and sidecars alike; it knows the name claims and the publishing protocol, not the
// job's tallies or events.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>

#include "core/contract.hpp"
#include "core/os/os.hpp"
#include "core/transfer/digest.hpp"
#include "core/transfer/failure.hpp"
#include "core/transfer/journal.hpp"
#include "core/transfer/naming.hpp"
#include "core/transfer/publish.hpp"
#include "core/transfer/readback.hpp"
#include "core/transfer/source.hpp"
#include "core/trash.hpp"

namespace fernsift {

// Where copies go: the output folder, opened once per job, and the job's register of names.
struct Output {
  std::string path;
  os::Folder folder;  // empty when the folder could not be opened (open_error says why)
  os::Error open_error = 0;
  os::Info info;
  NameClaims names;
  JobJournal* journal = nullptr;
  // Where files the job takes away go; none: they are deleted.
  Trashes* trash = nullptr;
  // Device and inode of every source of the job: overwrite never replaces one of them, it
  // numbers the name instead.
  std::set<std::pair<uint64_t, uint64_t>> protected_files;
};

struct CopyRequest {
  std::string source;
  ConflictMode mode = ConflictMode::skip;
  Resolution destination;  // a path resolution, claimed in the output's names
  bool want_digest = false;
  // Write the data to stable storage before publishing (else it only starts the writeback).
  bool sync_data = true;
  // Run the normal check on the complete temporary file before it is published, so a copy that
  // does not match its source never stands under a final name.
  bool check_before_publish = true;
  // Under overwrite, keep the replaced file under a name of ours until a later check decides.
  bool keep_replaced = false;
  // A strict copy big enough is read back in ranges while it is written (the outcome's
  // `readback`, for the check to go on from).
  RangePlan readback_ranges;
  // Chooses the destination again, under the mode given, when the chosen name was taken by
  // someone else before publishing, or (overwrite) stands on a source of the job. Without it,
  // such a copy fails: a sidecar cannot change its name apart from its picture.
  std::function<Resolution(ConflictMode)> reclaim;
};

struct CopyOutcome {
  enum class Status { copied, skipped, failed };
  Status status = Status::failed;
  std::optional<Failure> failure;
  Resolution destination;  // copied: where the file was published
  std::optional<Digest> digest;
  os::Info written;    // copied: the file that was published
  std::string backup;  // copied with keep_replaced: where the replaced file is kept
  // The file it replaced: where it lies in the trash, or why it was deleted for good (a volume
  // without a usable trash). A kept file (`backup`) has neither yet.
  std::optional<Trashed> replacedTrashed;
  std::string replacedNoTrash;
  std::string replacedPath;  // where the replaced file stood
  uint64_t bytes = 0;        // bytes copied
  // The source as read; its handles stay open (a move checks them before deleting).
  std::optional<OpenSource> source;
  // What was read back of the copy while it was written.
  std::optional<ReadBackPrefix> readback;
};

// A copy complete in its temporary file (and checked, when the request asked for it), not yet
// named. Until it is published it holds its claim on the destination's name; dropping it gives
// the claim back and removes the temporary file.
class PreparedCopy {
 public:
  PreparedCopy(TempFile temp, OpenSource source, Output& output, CopyRequest request,
               Resolution destination, ConflictMode mode);
  PreparedCopy(PreparedCopy&&) noexcept;
  PreparedCopy& operator=(PreparedCopy&&) = delete;
  ~PreparedCopy();

  const os::File& file() const noexcept { return temp_.file(); }
  const OpenSource& source() const noexcept { return source_; }
  const CopyRequest& request() const noexcept { return request_; }
  uint64_t bytes = 0;
  std::optional<Digest> digest;
  std::optional<ReadBackPrefix> readback;

 private:
  friend CopyOutcome publish_copy(PreparedCopy&& copy, bool data_durable, bool announced);
  friend std::string publishing_line(const PreparedCopy& copy);
  TempFile temp_;
  OpenSource source_;
  Output* output_;
  CopyRequest request_;
  Resolution destination_;
  ConflictMode mode_;
  bool claimed_ = true;
};

// The first half. On failure (or a skip found on the way) the outcome to report instead.
std::expected<PreparedCopy, CopyOutcome> prepare_copy(const CopyRequest& request, Output& output,
                                                      std::stop_token stop);

// The second half. `data_durable`: the caller flushed the file's data already; otherwise the
// request's `sync_data` decides between a flush and a started writeback. `announced`: the
// caller wrote the copy's journal line (publishing_line) already, with others of its batch.
CopyOutcome publish_copy(PreparedCopy&& copy, bool data_durable, bool announced = false);
// The journal's line for publishing the copy under the name it has now.
std::string publishing_line(const PreparedCopy& copy);

// Both halves for one file.
CopyOutcome copy_to_output(const CopyRequest& request, Output& output, std::stop_token stop);

}  // namespace fernsift
