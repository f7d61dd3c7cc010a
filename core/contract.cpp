/*
 * Translates the shared records to and from JSON. Encoders append to one JsonWriter and nest by
 * calling each other, so whoever writes a key must follow it with exactly one value. Decoders
 * check types without converting between them and return a value or a short reason; record
 * decoders add the field name to it and ArgReader::error adds the argument and command. The string
 * tables serve both directions, which keeps the written and the accepted spellings the same. The
 * field arrays also fix the order of records sent as plain arrays, so reordering one changes the
 * format.
 */
#include "core/contract.hpp"

#include <array>

#include "core/digest/sha256.hpp"

namespace fernsift {
namespace {

// In these tables a text's position is the numeric value of its enumerator: MovedSources::remove
// is 1, so it is written "delete". A new enumerator needs its text at the same position, or every
// later value is written and read as its neighbour.
constexpr std::array<std::string_view, 3> kSourceTypes{"jpeg", "raw", "list"};
constexpr std::array<std::string_view, 2> kTargetTypes{"jpeg", "raw"};
constexpr std::array<std::string_view, 2> kVerifyModes{"normal", "strict"};
constexpr std::array<std::string_view, 2> kOperationModes{"copy", "move"};
constexpr std::array<std::string_view, 4> kConflictModes{"skip", "overwrite", "rename",
                                                         "identical"};
constexpr std::array<std::string_view, 2> kMovedSources{"trash", "delete"};
constexpr std::array<std::string_view, 5> kFileOutcomes{"succeeded", "skipped", "failed",
                                                        "notProcessed", "copiedNotVerified"};
constexpr std::array<std::string_view, 3> kVerifyLevels{"none", "size+samples", "sha256+readback"};
constexpr std::array<std::string_view, 3> kMatchStatuses{"found", "ambiguous", "missing"};
// The first text here and in kNearMisses is empty and stands for none. write_match_details writes
// null in that case, so the empty text does not reach its JSON.
constexpr std::array<std::string_view, 4> kDecisions{"", "only", "capture-time", "same-shot"};
constexpr std::array<std::string_view, 4> kNearMisses{"", "editor-suffix", "several-names",
                                                      "subfolder"};

// Compares the text with each name exactly, case included, and casts the position found to the
// enum: "raw" is at index 1 of kSourceTypes and becomes SourceType::raw. The refused text is
// quoted in the reason.
template <class Enum, size_t N>
std::expected<Enum, Reason> decode_enum(Json j, const std::array<std::string_view, N>& names) {
  std::string_view s;
  if (j.get_string().get(s) != simdjson::SUCCESS) return std::unexpected("expected a string");
  for (size_t i = 0; i < N; ++i) {
    if (s == names[i]) return static_cast<Enum>(i);
  }
  std::string reason = "unknown value \"";
  reason += s;
  reason += "\"";
  return std::unexpected(reason);
}

// A record arrives as an object with named fields, or as an array holding exactly its fields
// in wire order. `fields` lists the wire names; `out` receives the field values in that order.
template <size_t N>
std::expected<void, Reason> record_fields(Json j, const std::array<std::string_view, N>& fields,
                                          std::array<Json, N>& out) {
  // Fields are looked up by name, so their order in the object does not matter: "size" lands in
  // out[4] of a file entry even if it came first. A field that is present but null passes here and
  // is left to the type check of the caller.
  if (j.is_object()) {
    simdjson::dom::object obj = j.get_object().value_unsafe();
    for (size_t i = 0; i < N; ++i) {
      if (obj[fields[i]].get(out[i]) != simdjson::SUCCESS) {
        return std::unexpected("missing field \"" + std::string(fields[i]) + "\"");
      }
    }
    return {};
  }
  if (j.is_array()) {
    simdjson::dom::array arr = j.get_array().value_unsafe();
    // The loop below writes to `out` without a bounds check, so the length must match first. A
    // short array is refused too, since a missing field could not be told from a shifted one.
    if (arr.size() != N) {
      return std::unexpected("expected an array of " + std::to_string(N) + " fields");
    }
    size_t i = 0;
    for (Json item : arr) out[i++] = item;
    return {};
  }
  return std::unexpected("expected an object");
}

// Names the field inside a record, giving for instance: field "size": expected an integer.
Reason field_error(std::string_view field, const Reason& reason) {
  return "field \"" + std::string(field) + "\": " + reason;
}

// simdjson reports an integer as INT64 when it fits and as UINT64 only above the signed maximum,
// so 5 takes the second branch and 2^63 the first. A negative number is out of range, and 3.0 is a
// DOUBLE and refused although its value is whole.
std::expected<uint64_t, Reason> decode_u64(Json j) {
  if (j.type() == simdjson::dom::element_type::UINT64) return j.get_uint64().value_unsafe();
  if (j.type() == simdjson::dom::element_type::INT64) {
    const int64_t v = j.get_int64().value_unsafe();
    if (v >= 0) return static_cast<uint64_t>(v);
    return std::unexpected("number out of range");
  }
  if (j.type() == simdjson::dom::element_type::DOUBLE)
    return std::unexpected("expected an integer");
  return std::unexpected("expected a number");
}

}  // namespace

// These overloads index their table with no range check, so the value must be a declared
// enumerator. The views point to static text and stay valid for the life of the program.
std::string_view to_string(SourceType v) noexcept { return kSourceTypes[static_cast<size_t>(v)]; }
std::string_view to_string(TargetType v) noexcept { return kTargetTypes[static_cast<size_t>(v)]; }
std::string_view to_string(VerifyMode v) noexcept { return kVerifyModes[static_cast<size_t>(v)]; }
std::string_view to_string(OperationMode v) noexcept {
  return kOperationModes[static_cast<size_t>(v)];
}
std::string_view to_string(ConflictMode v) noexcept {
  return kConflictModes[static_cast<size_t>(v)];
}

std::string_view to_string(MovedSources v) noexcept {
  return kMovedSources[static_cast<size_t>(v)];
}

std::string_view to_string(FileOutcome v) noexcept { return kFileOutcomes[static_cast<size_t>(v)]; }

std::string_view to_string(VerifyLevel v) noexcept { return kVerifyLevels[static_cast<size_t>(v)]; }

std::string_view to_string(MatchStatus v) noexcept {
  return kMatchStatuses[static_cast<size_t>(v)];
}
std::string_view to_string(Decision v) noexcept { return kDecisions[static_cast<size_t>(v)]; }
std::string_view to_string(NearMissKind v) noexcept { return kNearMisses[static_cast<size_t>(v)]; }

void write_json(JsonWriter& w, const FileEntryRef& v) {
  // clang-format off
  w.begin_object()
      .key("path").value(v.path)
      .key("filename").value(v.filename)
      .key("basename").value(v.basename)
      .key("extension").value(v.extension)
      .key("size").value(v.size)
      .key("modified").value(v.modified)
      .end_object();
  // clang-format on
}

void write_json(JsonWriter& w, const FileEntry& v) {
  // The temporary holds views into `v` and lives until the call returns, so no text is copied and
  // both entry types share one set of keys.
  write_json(w, FileEntryRef{v.path, v.filename, v.basename, v.extension, v.size, v.modified});
}

void write_json(JsonWriter& w, const CopyTask& v) {
  // clang-format off
  w.begin_object()
      .key("sourcePath").value(v.sourcePath)
      .key("destinationFilename").value(v.destinationFilename)
      .end_object();
  // clang-format on
}

void write_json(JsonWriter& w, const MatchResult& v) {
  w.begin_object().key("sourceBasename").value(v.sourceBasename);
  w.key("sourceFilename").value(v.sourceFilename);
  // The key is written before the branch, so both arms must supply a value; skipping the null
  // would leave the key without one.
  w.key("target");
  if (v.target) {
    write_json(w, *v.target);
  } else {
    w.null();
  }
  w.key("matched").value(v.matched);
  // Adds its keys to the object opened above, which is still open when it returns.
  write_match_details(w, v);
  w.end_object();
}

void write_json(JsonWriter& w, const MatchCandidate& v) {
  // clang-format off
  w.begin_object()
      .key("path").value(v.path)
      .key("filename").value(v.filename)
      .key("size").value(v.size)
      .key("folder").value(v.folder)
      .key("captureTime").value(v.captureTime)
      .key("camera").value(v.camera)
      .key("selected").value(v.selected)
      .end_object();
  // clang-format on
}

void write_match_details(JsonWriter& w, const MatchResult& v) {
  w.key("status").value(to_string(v.status));
  w.key("decidedBy");
  if (v.decidedBy == Decision::none) {
    w.null();
  } else {
    w.value(to_string(v.decidedBy));
  }
  w.key("candidates");
  write_json(w, v.candidates);
  w.key("sourceCaptureTime").value(v.sourceCaptureTime);
  w.key("nearMiss");
  // nearNames and nearCandidates are written only inside this object, so with kind none their
  // contents do not appear in the JSON.
  if (v.nearMiss == NearMissKind::none) {
    w.null();
  } else {
    w.begin_object().key("kind").value(to_string(v.nearMiss)).key("names");
    write_json(w, v.nearNames);
    w.key("candidates");
    write_json(w, v.nearCandidates);
    w.end_object();
  }
  w.key("duplicateOf");
  // Tests for presence, not for a nonzero value: index 0 is a valid answer and is written as 0.
  if (v.duplicateOf) {
    w.value(static_cast<uint64_t>(*v.duplicateOf));
  } else {
    w.null();
  }
}

void write_json(JsonWriter& w, const CopyFailure& v) {
  w.begin_object().key("filename").value(v.filename).key("reason").value(v.reason).end_object();
}

namespace {

// Lower-case hexadecimal, or null.
void write_sha256(JsonWriter& w, const std::optional<Sha256Bytes>& d) {
  if (!d) {
    w.null();
    return;
  }
  w.value(digest::to_hex(*d));
}

// Reasons are plain strings in which empty means there is none; the JSON says null for that, so a
// reader need not treat "" as special.
void write_reason(JsonWriter& w, const std::string& reason) {
  if (reason.empty()) {
    w.null();
  } else {
    w.value(reason);
  }
}

}  // namespace

void write_json(JsonWriter& w, const FileResult& v) {
  w.begin_object().key("source").value(v.source).key("destination").value(v.destination);
  w.key("outcome").value(to_string(v.outcome)).key("reason");
  write_reason(w, v.reason);
  w.key("verification").value(to_string(v.verification)).key("sha256");
  write_sha256(w, v.sha256);
  w.key("sidecars").begin_array();
  for (const auto& s : v.sidecars) {
    w.begin_object().key("source").value(s.source).key("destination").value(s.destination);
    w.key("sha256");
    write_sha256(w, s.sha256);
    w.key("reason");
    write_reason(w, s.reason);
    // Left out when unset, where the reason above is written as null.
    if (s.sourceTrashed) w.key("sourceTrashed").value(*s.sourceTrashed);
    w.end_object();
  }
  w.end_array();
  if (v.sourceTrashed) w.key("sourceTrashed").value(*v.sourceTrashed);
  if (v.replacedTrashed) w.key("replacedTrashed").value(*v.replacedTrashed);
  w.end_object();
}

// The switch has no default, so a compiler that checks enum switches can point out a new outcome
// not handled here. A success counts only when it carries a reason, for example a moved file whose
// source stayed.
bool is_notable(const FileResult& f) {
  switch (f.outcome) {
    case FileOutcome::succeeded:
      return !f.reason.empty();
    case FileOutcome::skipped:
      return false;
    case FileOutcome::failed:
    case FileOutcome::not_processed:
    case FileOutcome::copied_not_verified:
      return true;
  }
  // Reached only by a value outside the enumerators, which is then listed rather than dropped from
  // the summary.
  return true;
}

void write_json(JsonWriter& w, const CopyReport& v) { write_json(w, v, ReportFiles::all); }

void write_json(JsonWriter& w, const CopyReport& v, ReportFiles listed) {
  // Used by both the sizing pass and the writing pass, so the space reserved matches the entries
  // written.
  const auto listed_file = [&](const FileResult& f) {
    return listed == ReportFiles::all || is_notable(f);
  };
  // A file's entry is some 250 bytes of JSON besides its two paths.
  size_t paths = 0;
  size_t entries = 0;
  for (const auto& f : v.files) {
    if (!listed_file(f)) continue;
    paths += f.source.size() + (f.destination ? f.destination->size() : 0);
    ++entries;
  }
  // Three listed files with 200 bytes of paths each ask for 512 + 600 + 768 = 1880 bytes beyond
  // what the writer already holds. This is an estimate: sidecars and the lists of failures and
  // names are not counted separately. The existing length is added because a report may be written
  // into a writer already in use.
  w.reserve(w.str().size() + 512 + paths + entries * 256);
  // clang-format off
  w.begin_object()
      .key("total").value(v.total)
      .key("succeeded").value(v.succeeded)
      .key("failed").value(v.failed)
      .key("skipped").value(v.skipped);
  w.key("failures");
  write_json(w, v.failures);
  w.key("cancelled").value(v.cancelled);
  w.key("copiedNotVerified").value(v.copiedNotVerified);
  w.key("notProcessed").value(v.notProcessed);
  if (!v.skippedFiles.empty()) {
    w.key("skippedFiles").begin_array();
    for (const auto& name : v.skippedFiles) w.value(name);
    w.end_array();
  }
  // Tested separately from skippedFiles, so either key can be missing without the other.
  if (!v.identicalFiles.empty()) {
    w.key("identicalFiles").begin_array();
    for (const auto& name : v.identicalFiles) w.value(name);
    w.end_array();
  }
  w.key("sidecarsCarried").value(v.sidecarsCarried);
  w.key("sidecarsNotCarried");
  write_json(w, v.sidecarsNotCarried);
  w.key("sidecarNotes");
  write_json(w, v.sidecarNotes);
  w.key("shotFilesCarried").value(v.shotFilesCarried);
  if (!v.deletedPermanently.empty()) {
    w.key("deletedPermanently");
    write_json(w, v.deletedPermanently);
  }
  w.key("outputDir").value(v.outputDir);
  w.key("verifyMode").value(to_string(v.verifyMode));
  w.key("operationMode").value(to_string(v.operationMode));
  w.key("finishedAt").value(v.finishedAt);
  // An empty manifest keeps its key and is written as null, whereas an empty jobId drops the key
  // altogether.
  w.key("manifest").value(v.manifest.empty() ? std::nullopt : std::optional(v.manifest));
  if (!v.jobId.empty()) w.key("jobId").value(v.jobId);
  // Depends on what was asked for, not on what was left out, so it appears even when every file
  // turned out to be notable.
  if (listed == ReportFiles::notable) w.key("filesListed").value("notable");
  w.key("files").begin_array();
  // The filter thins out only this array. The tallies and lists above come from the report itself
  // and still cover the whole job, so "total" can be larger than the number of entries here.
  for (const auto& f : v.files) {
    if (listed_file(f)) write_json(w, f);
  }
  w.end_array().end_object();
  // clang-format on
}

void write_json(JsonWriter& w, const CopyProgress& v) {
  // clang-format off
  w.begin_object()
      .key("completed").value(v.completed)
      .key("total").value(v.total)
      .key("bytesCopied").value(v.bytesCopied)
      .key("totalBytes").value(v.totalBytes)
      .key("currentFile").value(v.currentFile)
      .key("speedBps").value(v.speedBps)
      .key("etaSecs").value(v.etaSecs)
      .end_object();
  // clang-format on
}

void write_json(JsonWriter& w, const VerifyProgress& v) {
  // clang-format off
  w.begin_object()
      .key("completed").value(v.completed)
      .key("total").value(v.total)
      .key("currentFile").value(v.currentFile)
      .key("bytesVerified").value(v.bytesVerified)
      .key("totalBytes").value(v.totalBytes)
      .key("speedBps").value(v.speedBps)
      .key("etaSecs").value(v.etaSecs)
      .end_object();
  // clang-format on
}

// Lets the vector template write lists of strings, such as nearNames, through the same call as
// lists of records.
void write_json(JsonWriter& w, const std::string& v) { w.value(v); }

// The view points into the parsed document and is valid only as long as that is; decode_text below
// copies the text for callers that keep it longer.
std::expected<std::string_view, Reason> decode_text_view(Json j) {
  std::string_view s;
  if (j.get_string().get(s) != simdjson::SUCCESS) return std::unexpected("expected a string");
  return s;
}

std::expected<std::string, Reason> decode_text(Json j) {
  auto s = decode_text_view(j);
  if (!s) return std::unexpected(s.error());
  return std::string(*s);
}

std::expected<std::string, Reason> decode_path(Json j) {
  auto s = decode_text_view(j);
  if (!s) return std::unexpected(s.error());
  // A NUL would cut the path short at the system and name a different file.
  if (s->find('\0') != std::string_view::npos) {
    return std::unexpected("a path may not contain a NUL character");
  }
  return std::string(*s);
}

// Null is a success here: the result holds a value, and that value is an empty optional. Callers
// must test the expected first for failure and then the optional for null.
std::expected<std::optional<std::string_view>, Reason> decode_nullable_text_view(Json j) {
  if (j.is_null()) return std::nullopt;
  std::string_view s;
  if (j.get_string().get(s) != simdjson::SUCCESS) {
    return std::unexpected("expected a string or null");
  }
  return std::optional(s);
}

// Only the JSON literals pass; 1, 0 and "true" are refused.
std::expected<bool, Reason> decode_bool(Json j) {
  bool b = false;
  if (j.get_bool().get(b) != simdjson::SUCCESS) return std::unexpected("expected true or false");
  return b;
}

// Widens first and narrows after the check, so 4294967295 passes and 4294967296 is refused instead
// of wrapping to 0.
std::expected<uint32_t, Reason> decode_u32(Json j) {
  auto v = decode_u64(j);
  if (!v) return std::unexpected(v.error());
  if (*v > UINT32_MAX) return std::unexpected("number out of range");
  return static_cast<uint32_t>(*v);
}

std::expected<FileEntryRef, Reason> decode_file_entry_ref(Json j) {
  static constexpr std::array<std::string_view, 6> kFields{"path",      "filename", "basename",
                                                           "extension", "size",     "modified"};
  std::array<Json, 6> f;
  if (auto ok = record_fields(j, kFields, f); !ok) return std::unexpected(ok.error());
  FileEntryRef e;
  // The two arrays run in parallel: texts[i] receives field text_fields[i]. Index 4 is missing
  // from the second because that field is the number "size", so the fifth text, modified, reads
  // field 5. A new text field has to go into both arrays and into the loop's limit.
  std::string_view* texts[] = {&e.path, &e.filename, &e.basename, &e.extension, &e.modified};
  const size_t text_fields[] = {0, 1, 2, 3, 5};
  for (size_t i = 0; i < 5; ++i) {
    const size_t field = text_fields[i];
    if (f[field].get_string().get(*texts[i]) != simdjson::SUCCESS) {
      return std::unexpected(field_error(kFields[field], "expected a string"));
    }
  }
  // Checked after all the texts, so when "size" and "modified" are both wrong the reason names
  // "modified".
  auto size = decode_u64(f[4]);
  if (!size) return std::unexpected(field_error(kFields[4], size.error()));
  e.size = *size;
  return e;
}

// Goes through the view decoder so that both forms accept and refuse the same input; the texts are
// copied only once the whole record has passed.
std::expected<FileEntry, Reason> decode_file_entry(Json j) {
  auto r = decode_file_entry_ref(j);
  if (!r) return std::unexpected(r.error());
  return FileEntry{std::string(r->path),
                   std::string(r->filename),
                   std::string(r->basename),
                   std::string(r->extension),
                   r->size,
                   std::string(r->modified)};
}

std::expected<CopyTask, Reason> decode_copy_task(Json j) {
  static constexpr std::array<std::string_view, 2> kFields{"sourcePath", "destinationFilename"};
  std::array<Json, 2> f;
  if (auto ok = record_fields(j, kFields, f); !ok) return std::unexpected(ok.error());
  CopyTask t;
  // In the order of kFields, so one index picks the field's name for errors, its JSON value and
  // its destination.
  std::string* texts[] = {&t.sourcePath, &t.destinationFilename};
  for (size_t i = 0; i < 2; ++i) {
    std::string_view s;
    if (f[i].get_string().get(s) != simdjson::SUCCESS) {
      return std::unexpected(field_error(kFields[i], "expected a string"));
    }
    if (i == 0 && s.find('\0') != std::string_view::npos) {
      return std::unexpected(field_error(kFields[i], "a path may not contain a NUL character"));
    }
    texts[i]->assign(s);
  }
  return t;
}

// This and the decoders below pair an enum with its table. The template cannot check the pairing:
// the wrong table would still compile and give wrong values.
std::expected<SourceType, Reason> decode_source_type(Json j) {
  return decode_enum<SourceType>(j, kSourceTypes);
}
std::expected<TargetType, Reason> decode_target_type(Json j) {
  return decode_enum<TargetType>(j, kTargetTypes);
}
std::expected<VerifyMode, Reason> decode_verify_mode(Json j) {
  return decode_enum<VerifyMode>(j, kVerifyModes);
}
std::expected<OperationMode, Reason> decode_operation_mode(Json j) {
  return decode_enum<OperationMode>(j, kOperationModes);
}
std::expected<ConflictMode, Reason> decode_conflict_mode(Json j) {
  return decode_enum<ConflictMode>(j, kConflictModes);
}

std::expected<MovedSources, Reason> decode_moved_sources(Json j) {
  return decode_enum<MovedSources>(j, kMovedSources);
}

// The outermost layer of an error, giving for instance: Invalid argument 'recursive' for command
// '...': expected true or false. For lists the reason already starts with the element's index,
// counted from 0.
std::string ArgReader::error(std::string_view key, std::string_view reason) const {
  std::string out = "Invalid argument '";
  out += key;
  out += "' for command '";
  out += command_;
  out += "': ";
  out += reason;
  return out;
}

}  // namespace fernsift
