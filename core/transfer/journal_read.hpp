// A job's journal read back: what the job planned, what it published and checked, what it took
// away and where to, and what it left outstanding. Lines are read in order; a torn last line (a
// crash in the middle of writing it) and lines of unknown kinds are skipped.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/os/os.hpp"
#include "core/trash.hpp"
#include "core/transfer/job.hpp"

namespace fernsift {

struct FileId {
  uint64_t device = 0, inode = 0;
  bool matches(const os::Info& i) const { return i.device == device && i.inode == inode; }
};

using JournalDigest = std::array<unsigned char, 32>;

// A copy that took its final name in the output folder.
struct JournalPublish {
  std::string name;  // in the output folder
  FileId written;
  std::string source;  // path as the job had it
  FileId source_id;
  uint64_t source_size = 0;
  std::optional<JournalDigest> sha256;
  bool checked = false;   // compared with its source before it was published
  bool verified = false;  // read back from the device and found equal afterwards
};

// A file the job took away: into a trash (`trashed`), or deleted for good.
struct JournalTaken {
  std::string what;  // "source", "replaced", "stale"
  std::string from;  // the path it had
  std::optional<Trashed> trashed;
  std::optional<FileId> id;
};

struct JournalTemp {
  std::optional<FileId> id;
  bool gone = false;
};

struct JournalKept {
  std::string final_name;
  FileId replaced, ours;
  bool gone = false;
};

struct JournalManifest {
  bool existed = false;  // a manifest stood there before the job
  std::optional<JournalDigest> before, after;
};

struct JournalRecord {
  std::string path;  // of the journal file
  std::string id;
  uint32_t pid = 0;
  std::string output_path;
  std::optional<FileId> output;
  std::string started_at;
  bool planned = false;
  JobOptions options;  // with its files, when planned
  std::vector<JournalPublish> publishes;  // in order; a name published again comes again
  std::vector<JournalTaken> taken;
  std::map<std::string, JournalTemp> temps;
  std::map<std::string, JournalKept> kept;
  std::optional<JournalManifest> manifest;
  unsigned resumes = 0;
  bool finished = false;
  bool undo_started = false;
};

// Parses a journal's text; `path` names it (its id is the file name without the suffix).
JournalRecord parse_journal(std::string_view text, const std::string& path);
// Reads and parses the journal at `path`; the error names the path.
std::expected<JournalRecord, std::string> read_journal(const std::string& path);

// Removes the temporary files the job left (named as its own, or named by older journals and
// still the files they made), and puts back the replaced files it kept (under their name, when
// that holds nothing or still the unchecked copy that replaced them). Answers how many of each.
struct Cleaned {
  uint64_t temporaries = 0;
  uint64_t kept_restored = 0;
};
Cleaned clean_up_after(const os::Folder& output, const JournalRecord& j);

}  // namespace fernsift
