// The selection every subcommand starts from: the options that name it (--picks, --raw-picks or
// --list, then --from and --subfolders) and the matching of its picks against the folder to
// search, through the core's scanner, list parser and matcher, as the window does it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/contract.hpp"
#include "core/matcher.hpp"
#include "tools/args.hpp"

namespace fernsift::cli {

inline constexpr std::array<OptionSpec, 5> kSelectionOptions{{
    {"picks", true},
    {"raw-picks", true},
    {"list", true},
    {"from", true},
    {"subfolders", false},
}};

// The lines of --help that describe the options above.
extern const std::string_view kSelectionHelp;

struct SelectionOptions {
  SourceType source = SourceType::jpeg;  // jpeg: --picks, raw: --raw-picks, list: --list
  std::string picks;                     // the picks folder or the list file
  std::string from;                      // the folder to search
  bool subfolders = false;               // search the folder's subfolders too
};

std::expected<SelectionOptions, std::string> read_selection(const ParsedArgs& args);

// The kind of file taken from the folder to search: RAW for JPEG picks and lists, JPEG/HEIF for
// RAW picks.
TargetType wanted_kind(SourceType source) noexcept;

// One file the picks take: the file a pick names in the folder to search (two or more entries
// for one pick when the files are the same shot, e.g. a CR2 and the DNG made from it).
struct FoundPick {
  std::string pick;  // as the selection names it: a file name, or a list's base name
  FileEntry file;
  std::vector<std::string> candidates;  // paths of every file of the name; empty when only one
  Decision decided_by = Decision::single;
};

// One file answering to a pick's name, with what its metadata says.
struct Candidate {
  std::string path;
  std::string folder;  // relative to the folder searched
  uint64_t size = 0;
  std::optional<std::string> capture_time;
  std::string camera;
  bool preselected = false;
};

// Every pick's row, in selection order.
struct PickRow {
  std::string pick;
  MatchStatus status = MatchStatus::missing;
  Decision decided_by = Decision::none;
  std::vector<Candidate> candidates;
  std::optional<std::string> pick_capture_time;
  NearMissKind near_miss = NearMissKind::none;
  std::vector<std::string> near_names;
  std::vector<Candidate> near_candidates;
  std::optional<size_t> duplicate_of;
};

struct MatchedSelection {
  size_t pick_count = 0;
  size_t searched_count = 0;  // files of the wanted kind in the folder to search
  std::vector<PickRow> rows;
  std::vector<FoundPick> found;
  // Picks with several files and nothing to choose between them: never taken.
  std::vector<size_t> ambiguous;  // indices into rows
  // Found picks that name a file another pick already took (IMG_1.jpg and IMG_1.heic), and
  // names a list gives twice: listed once in `found`, their names here.
  std::vector<std::string> duplicates;
  std::vector<std::string> not_found;
};

// Why a pick found nothing, when a near miss says ("found as IMG_1.CR3 ..."); empty otherwise.
std::string near_miss_text(const PickRow& row);

// Scans (or reads) both sides and matches them. Fails with the core's message when a folder or
// the list cannot be read.
std::expected<MatchedSelection, std::string> match_selection(const SelectionOptions& options);

std::string_view describe(SourceType source) noexcept;  // "JPEG/HEIF picks", ...
std::string_view describe(TargetType kind) noexcept;    // "RAW files", "JPEG/HEIF files"

}  // namespace fernsift::cli
