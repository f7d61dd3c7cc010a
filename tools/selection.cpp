#include "tools/selection.hpp"

#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/list_parser.hpp"
#include "core/matcher.hpp"
#include "core/scanner.hpp"

namespace fernsift::cli {

const std::string_view kSelectionHelp =
    R"(Selection (one of the first three):
  --picks DIR        a folder of chosen JPEG/HEIF pictures: take their RAW files
  --raw-picks DIR    a folder of chosen RAW files: take their JPEG/HEIF files
  --list FILE        a text list of names, one per line: take their RAW files
  --from DIR         the folder to search (the camera folder or card)
  --subfolders       search the subfolders of --from too
)";

std::expected<SelectionOptions, std::string> read_selection(const ParsedArgs& args) {
  SelectionOptions out;
  int given = 0;
  for (const auto& [name, kind] :
       {std::pair{"picks", SourceType::jpeg}, std::pair{"raw-picks", SourceType::raw},
        std::pair{"list", SourceType::list}}) {
    if (const auto v = args.value(name)) {
      ++given;
      out.source = kind;
      out.picks = std::string(*v);
    }
  }
  if (given == 0) return std::unexpected("one of --picks, --raw-picks or --list is needed");
  if (given > 1) return std::unexpected("--picks, --raw-picks and --list exclude each other");
  const auto from = args.value("from");
  if (!from) return std::unexpected("--from is needed: the folder to search");
  out.from = std::string(*from);
  if (out.picks.empty() || out.from.empty()) return std::unexpected("a path may not be empty");
  out.subfolders = args.has("subfolders");
  return out;
}

TargetType wanted_kind(SourceType source) noexcept {
  return source == SourceType::raw ? TargetType::jpeg : TargetType::raw;
}

std::string_view describe(SourceType source) noexcept {
  switch (source) {
    case SourceType::jpeg:
      return "JPEG/HEIF picks";
    case SourceType::raw:
      return "RAW picks";
    case SourceType::list:
      return "names in the list";
  }
  return "";
}

std::string_view describe(TargetType kind) noexcept {
  return kind == TargetType::raw ? "RAW files" : "JPEG/HEIF files";
}

std::expected<MatchedSelection, std::string> match_selection(const SelectionOptions& options) {
  const std::vector<std::string> no_extra;
  std::vector<std::string> basenames;
  std::vector<std::optional<std::string>> filenames;
  if (options.source == SourceType::list) {
    auto names = parse_list_file(options.picks);
    if (!names) return std::unexpected(std::move(names.error()));
    basenames = std::move(*names);
    filenames.assign(basenames.size(), std::nullopt);
  } else {
    // The picks folder is read at its top level only, as in the window.
    auto picks = scan_source_folder(options.picks, options.source, no_extra, false);
    if (!picks) return std::unexpected(std::move(picks.error()));
    for (auto& e : *picks) {
      basenames.push_back(std::move(e.basename));
      filenames.emplace_back(std::move(e.filename));
    }
  }
  auto target =
      scan_target_folder(options.from, wanted_kind(options.source), no_extra, options.subfolders);
  if (!target) return std::unexpected(std::move(target.error()));

  std::vector<std::string_view> pick_keys(basenames.begin(), basenames.end());
  std::vector<std::string_view> target_keys;
  target_keys.reserve(target->size());
  std::unordered_map<std::string_view, std::vector<size_t>> by_basename;
  for (size_t i = 0; i < target->size(); ++i) {
    target_keys.push_back((*target)[i].basename);
    by_basename[(*target)[i].basename].push_back(i);
  }
  const auto found = match_indices(pick_keys, filenames.size(), target_keys);

  MatchedSelection out;
  out.pick_count = basenames.size();
  out.searched_count = target->size();
  std::unordered_set<size_t> taken;
  for (size_t i = 0; i < found.size(); ++i) {
    std::string pick = filenames[i] ? std::move(*filenames[i]) : basenames[i];
    if (found[i] == kNoMatch) {
      out.not_found.push_back(std::move(pick));
      continue;
    }
    if (!taken.insert(found[i]).second) {
      out.duplicates.push_back(std::move(pick));
      continue;
    }
    const FileEntry& file = (*target)[found[i]];
    FoundPick f{std::move(pick), file, {}};
    if (const auto& same = by_basename[file.basename]; same.size() > 1) {
      for (const size_t j : same) f.candidates.push_back((*target)[j].path);
    }
    out.found.push_back(std::move(f));
  }
  return out;
}

}  // namespace fernsift::cli
