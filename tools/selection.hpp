// The selection every subcommand starts from: the options that name it (--picks, --raw-picks or
// --list, then --from and --subfolders) and the matching of its picks against the folder to
// search, through the core's scanner, list parser and matcher, as the window does it.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/contract.hpp"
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

// One pick that was found: the file it names in the folder to search, and every file there
// that answers to the same base name when there is more than one (the last in name order is
// taken, as in the window).
struct FoundPick {
  std::string pick;  // as the selection names it: a file name, or a list's base name
  FileEntry file;
  std::vector<std::string> candidates;  // paths; empty unless ambiguous
};

struct MatchedSelection {
  size_t pick_count = 0;
  size_t searched_count = 0;  // files of the wanted kind in the folder to search
  std::vector<FoundPick> found;
  // Found picks that name a file another pick already took (IMG_1.jpg and IMG_1.heic): listed
  // once in `found`, their names here.
  std::vector<std::string> duplicates;
  std::vector<std::string> not_found;
};

// Scans (or reads) both sides and matches them. Fails with the core's message when a folder or
// the list cannot be read.
std::expected<MatchedSelection, std::string> match_selection(const SelectionOptions& options);

std::string_view describe(SourceType source) noexcept;  // "JPEG/HEIF picks", ...
std::string_view describe(TargetType kind) noexcept;    // "RAW files", "JPEG/HEIF files"

}  // namespace fernsift::cli
