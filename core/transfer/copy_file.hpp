// One file into the output folder: open the source, copy it into a temporary file, confirm the
// source did not change while it was read, check the copy (normal mode), make it durable, and
// publish it under the name resolved for it. Used for pictures and sidecars alike; it knows the
// name claims and the publishing protocol, not the job's tallies or events.
#pragma once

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
#include "core/transfer/source.hpp"

namespace fernsift {

// Where copies go: the output folder, opened once per job, and the job's register of names.
struct Output {
  std::string path;
  os::Folder folder;  // empty when the folder could not be opened (open_error says why)
  os::Error open_error = 0;
  os::Info info;
  NameClaims names;
  JobJournal* journal = nullptr;
  // Device and inode of every source of the job: overwrite never replaces one of them, it
  // numbers the name instead.
  std::set<std::pair<uint64_t, uint64_t>> protected_files;
};

struct CopyRequest {
  std::string source;
  std::string wanted_name;  // the name asked for; numbering starts again from it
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
};

struct CopyOutcome {
  enum class Status { copied, skipped, failed };
  Status status = Status::failed;
  std::optional<Failure> failure;
  Resolution destination;  // copied: where the file was published
  std::optional<Digest> digest;
  os::Info written;    // copied: the file that was published
  std::string backup;  // copied with keep_replaced: where the replaced file is kept
  uint64_t bytes = 0;  // bytes copied
  // The source as read; its handles stay open (a move checks them before deleting).
  std::optional<OpenSource> source;
};

CopyOutcome copy_to_output(const CopyRequest& request, Output& output, std::stop_token stop);

}  // namespace fernsift
