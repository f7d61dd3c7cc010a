// The records and enumerations that cross between the page and the core, their JSON encoding
// (keys in wire order, every field written, null for absent) and the decoding of command
// arguments (objects, or arrays in field order; unknown keys ignored).
#pragma once

#include <simdjson.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.hpp"

namespace fernsift {

enum class SourceType { jpeg, raw, list };
enum class TargetType { jpeg, raw };
enum class VerifyMode { normal, strict };
enum class OperationMode { copy, move };
// identical: a file already in the output folder under the wanted name with the same size and
// SHA-256 as the source counts as transferred; a different one is renamed as under rename.
enum class ConflictMode { skip, overwrite, rename, identical };
// What becomes of a moved source once its copy is verified and durable: it goes to the Trash of
// its volume ("trash"), or is deleted for good ("delete").
enum class MovedSources { trash, remove };

struct FileEntry {
  std::string path;
  std::string filename;
  std::string basename;
  std::string extension;
  uint64_t size = 0;
  std::string modified;
  bool operator==(const FileEntry&) const = default;
};

// A FileEntry whose texts point into decoded arguments; valid while they are. Lets the largest
// argument on the bridge, the catalogue sent back to match_files, be read without copies.
struct FileEntryRef {
  std::string_view path;
  std::string_view filename;
  std::string_view basename;
  std::string_view extension;
  uint64_t size = 0;
  std::string_view modified;
};

struct CopyTask {
  std::string sourcePath;
  std::string destinationFilename;
  bool operator==(const CopyTask&) const = default;
};

// A selection name's standing: one file (or one decided shot), several undecided, none.
enum class MatchStatus { found, ambiguous, missing };
// How a found row came to its file(s).
enum class Decision { none, single, capture_time, same_shot };
// Why a missing name may still be near a file.
enum class NearMissKind { none, editor_suffix, several_names, subfolder };

// One file answering to a selection name.
struct MatchCandidate {
  std::string path;
  std::string filename;
  uint64_t size = 0;
  std::string folder;                      // relative to the searched folder: "" or "a/b/"
  std::optional<std::string> captureTime;  // as format_capture_time writes it
  std::optional<std::string> camera;       // model and serial, as recorded
  bool selected = false;                   // taken (found) or pre-selected (ambiguous)
  bool operator==(const MatchCandidate&) const = default;
};

struct MatchResult {
  std::string sourceBasename;
  std::optional<std::string> sourceFilename;
  std::optional<FileEntry> target;  // the decided file; none while undecided
  bool matched = false;             // true exactly when target is set
  MatchStatus status = MatchStatus::missing;
  Decision decidedBy = Decision::none;
  std::vector<MatchCandidate> candidates;  // every file of the name, in catalogue order
  std::optional<std::string> sourceCaptureTime;
  NearMissKind nearMiss = NearMissKind::none;
  std::vector<MatchCandidate> nearCandidates;
  std::vector<std::string> nearNames;
  std::optional<size_t> duplicateOf;
};

struct CopyFailure {
  std::string filename;
  std::string reason;
  bool operator==(const CopyFailure&) const = default;
};

// A SHA-256 digest.
using Sha256Bytes = std::array<unsigned char, 32>;

// What became of one task, and what its file's verification reached.
enum class FileOutcome { succeeded, skipped, failed, not_processed, copied_not_verified };
enum class VerifyLevel {
  none,
  samples,   // sizes and sampled content compared with the source
  readback,  // SHA-256 of the stream read from the source, equal to the copy read back from the
             // device
};

// A companion (sidecar or the shot's other file) carried with a task's file, or one that was not.
struct SidecarResult {
  std::string source;
  std::optional<std::string> destination;      // absolute; none when it did not travel
  std::optional<Sha256Bytes> sha256;           // of the bytes read from the source, where computed
  std::string reason;                          // why it did not travel; empty when it did
  std::optional<std::string> sourceTrashed{};  // a move: where its source lies in the Trash
};

struct FileResult {
  std::string source;
  std::optional<std::string> destination;  // absolute path of the copy, where one stands
  FileOutcome outcome = FileOutcome::not_processed;
  std::string reason;  // skipped or failed: why; a move whose source stayed: why
  VerifyLevel verification = VerifyLevel::none;
  std::optional<Sha256Bytes> sha256;  // of the bytes read from the source, where computed
  std::vector<SidecarResult> sidecars;
  // A move: where its source lies in the Trash. Overwrite: where the file it replaced lies.
  // Written only when set.
  std::optional<std::string> sourceTrashed{};
  std::optional<std::string> replacedTrashed{};
};

struct CopyReport {
  uint64_t total = 0;
  uint64_t succeeded = 0;
  uint64_t failed = 0;
  uint64_t skipped = 0;
  std::vector<CopyFailure> failures;
  bool cancelled = false;
  // Strict files copied whose check never ran (a stop came first): not succeeded, and a move
  // kept their sources.
  uint64_t copiedNotVerified = 0;
  // Tasks a stop left before they started. The five tallies add up to total.
  uint64_t notProcessed = 0;
  // The destination names of the skipped files, so a caller can tell each row what happened;
  // written only when there are any.
  std::vector<std::string> skippedFiles;
  // Of the skipped files, those found already in the output folder with the same content
  // (conflict mode identical); written only when there are any.
  std::vector<std::string> identicalFiles;
  std::string outputDir;
  VerifyMode verifyMode = VerifyMode::normal;
  OperationMode operationMode = OperationMode::copy;
  std::string finishedAt;  // RFC 3339, UTC
  // One entry per task, in task order.
  std::vector<FileResult> files;
  // The SHA256SUMS the job wrote or merged into; empty when none.
  std::string manifest;
  // The job's journal id, by which it can be undone; empty when it kept no journal.
  std::string jobId;
  // Sidecars and other companions of the pictures: how many travelled, those of transferred
  // pictures that did not (with the reason), and notes (a sidecar shared by two files carried
  // once, a unit skipped because a sidecar's name was taken, a stale sidecar removed).
  uint64_t sidecarsCarried = 0;
  std::vector<CopyFailure> sidecarsNotCarried;
  std::vector<CopyFailure> sidecarNotes;
  // The camera's other files of the shots that travelled (when asked for).
  uint64_t shotFilesCarried = 0;
  // Files the job took away that went to no Trash (moved sources when asked so, or on a volume
  // without a usable trash; replaced files on such a volume), by path, with why; written only
  // when there are any.
  std::vector<CopyFailure> deletedPermanently{};
};

struct CopyProgress {
  uint64_t completed = 0;
  uint64_t total = 0;
  uint64_t bytesCopied = 0;
  uint64_t totalBytes = 0;
  std::string currentFile;
  uint64_t speedBps = 0;
  std::optional<uint64_t> etaSecs;
};

struct VerifyProgress {
  uint64_t completed = 0;
  uint64_t total = 0;
  std::string currentFile;
  uint64_t bytesVerified = 0;
  uint64_t totalBytes = 0;
  uint64_t speedBps = 0;
  std::optional<uint64_t> etaSecs;
};

std::string_view to_string(SourceType v) noexcept;
std::string_view to_string(TargetType v) noexcept;
std::string_view to_string(VerifyMode v) noexcept;
std::string_view to_string(OperationMode v) noexcept;
std::string_view to_string(ConflictMode v) noexcept;
std::string_view to_string(MovedSources v) noexcept;  // "trash", "delete"
std::string_view to_string(FileOutcome v) noexcept;   // "succeeded", …, "copiedNotVerified"
std::string_view to_string(VerifyLevel v) noexcept;   // "none", "size+samples", "sha256+readback"
std::string_view to_string(MatchStatus v) noexcept;   // "found", "ambiguous", "missing"
std::string_view to_string(Decision v) noexcept;      // "", "only", "capture-time", "same-shot"
std::string_view to_string(NearMissKind v) noexcept;  // "", "editor-suffix", "several-names",
                                                      // "subfolder"

// Encoding: each writes one JSON value.
void write_json(JsonWriter& w, const FileEntryRef& v);
void write_json(JsonWriter& w, const FileEntry& v);
void write_json(JsonWriter& w, const CopyTask& v);
void write_json(JsonWriter& w, const MatchResult& v);
void write_json(JsonWriter& w, const MatchCandidate& v);
// The fields of a MatchResult after `matched`, without the closing brace: the command layer
// writes the first four itself.
void write_match_details(JsonWriter& w, const MatchResult& v);
void write_json(JsonWriter& w, const CopyFailure& v);
void write_json(JsonWriter& w, const FileResult& v);
void write_json(JsonWriter& w, const CopyReport& v);
// Which per-file entries a report's JSON lists: every task, or only those its reader has to act
// on (not transferred, not verified, or transferred with a reason noted), for a window that
// shows a summary of a job of any size. A report listing only those says "filesListed":
// "notable"; the kept report always lists every task.
enum class ReportFiles { all, notable };
bool is_notable(const FileResult& f);
void write_json(JsonWriter& w, const CopyReport& v, ReportFiles files);
void write_json(JsonWriter& w, const CopyProgress& v);
void write_json(JsonWriter& w, const VerifyProgress& v);
void write_json(JsonWriter& w, const std::string& v);

template <class T>
void write_json(JsonWriter& w, const std::vector<T>& list) {
  w.begin_array();
  for (const auto& item : list) write_json(w, item);
  w.end_array();
}

template <class T>
std::string to_json(const T& v) {
  JsonWriter w;
  write_json(w, v);
  return std::move(w).take();
}

// Decoding. A failure is the reason text ("missing key", "expected a string", …); the argument
// reader below wraps it with the argument and command names.
using Json = simdjson::dom::element;
using Reason = std::string;

std::expected<std::string, Reason> decode_text(Json j);
std::expected<bool, Reason> decode_bool(Json j);
// Text that names a file or folder: refused when it holds a NUL.
std::expected<std::string, Reason> decode_path(Json j);
std::expected<std::string_view, Reason> decode_text_view(Json j);
std::expected<std::optional<std::string_view>, Reason> decode_nullable_text_view(Json j);
std::expected<FileEntryRef, Reason> decode_file_entry_ref(Json j);
std::expected<FileEntry, Reason> decode_file_entry(Json j);
std::expected<CopyTask, Reason> decode_copy_task(Json j);
std::expected<SourceType, Reason> decode_source_type(Json j);
std::expected<TargetType, Reason> decode_target_type(Json j);
std::expected<VerifyMode, Reason> decode_verify_mode(Json j);
std::expected<OperationMode, Reason> decode_operation_mode(Json j);
std::expected<ConflictMode, Reason> decode_conflict_mode(Json j);
std::expected<MovedSources, Reason> decode_moved_sources(Json j);
std::expected<uint32_t, Reason> decode_u32(Json j);

// Reads the named arguments of one command, in the order the caller asks for them.
class ArgReader {
 public:
  ArgReader(std::string_view command, simdjson::dom::object args)
      : command_(command), args_(args) {}

  template <class Decode>
  auto required(std::string_view key, Decode decode) const
      -> std::expected<typename decltype(decode(std::declval<Json>()))::value_type, std::string> {
    Json j;
    if (args_[key].get(j) != simdjson::SUCCESS) return std::unexpected(error(key, "missing key"));
    auto v = decode(j);
    if (!v) return std::unexpected(error(key, v.error()));
    return std::move(*v);
  }

  // Missing and null both give std::nullopt.
  template <class Decode>
  auto optional(std::string_view key, Decode decode) const
      -> std::expected<std::optional<typename decltype(decode(std::declval<Json>()))::value_type>,
                       std::string> {
    Json j;
    if (args_[key].get(j) != simdjson::SUCCESS || j.is_null()) return std::nullopt;
    auto v = decode(j);
    if (!v) return std::unexpected(error(key, v.error()));
    return std::optional(std::move(*v));
  }

  // An array whose elements are each decoded; one bad element fails the whole argument.
  template <class Decode>
  auto list(std::string_view key, Decode decode) const
      -> std::expected<std::vector<typename decltype(decode(std::declval<Json>()))::value_type>,
                       std::string> {
    using T = typename decltype(decode(std::declval<Json>()))::value_type;
    Json j;
    if (args_[key].get(j) != simdjson::SUCCESS) return std::unexpected(error(key, "missing key"));
    simdjson::dom::array arr;
    if (j.get_array().get(arr) != simdjson::SUCCESS) {
      return std::unexpected(error(key, "expected an array"));
    }
    std::vector<T> out;
    out.reserve(arr.size());
    size_t index = 0;
    for (Json item : arr) {
      auto v = decode(item);
      if (!v)
        return std::unexpected(error(key, "element " + std::to_string(index) + ": " + v.error()));
      out.push_back(std::move(*v));
      ++index;
    }
    return out;
  }

  std::string error(std::string_view key, std::string_view reason) const;

 private:
  std::string_view command_;
  simdjson::dom::object args_;
};

}  // namespace fernsift
