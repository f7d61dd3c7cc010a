/*
 * Turns the selection options into a table of picks and the files found for them. read_selection
 * checks the options and settles on one source; match_selection reads the picks from a list or a
 * folder, scans the folder to search for the wanted kind and gives both sets of base names to
 * run_match. The outcomes refer to files by index into the scanned catalogues, and are turned into
 * rows in pick order, with the found, ambiguous, duplicate and missing lists filled alongside.
 * Errors are returned as text; nothing is printed here.
 */
#include "tools/selection.hpp"

#include <cstdio>
#include <optional>

#include "core/list_parser.hpp"
#include "core/match_run.hpp"
#include "core/scanner.hpp"

namespace fernsift::cli {

const std::string_view kSelectionHelp =
    R"(Selection (one of the first three):
  --picks DIR        a folder of chosen JPEG/HEIF pictures: take their RAW files
  --raw-picks DIR    a folder of chosen RAW files: take their JPEG/HEIF files
  --list FILE        a text list of names, one per line (or several split by commas,
                     semicolons or tabs): take their RAW files; '-' reads the list from
                     standard input
  --from DIR         the folder to search (the camera folder or card)
  --subfolders       search the subfolders of --from too
)";

std::expected<SelectionOptions, std::string> read_selection(const ParsedArgs& args) {
  SelectionOptions out;
  int given = 0;
  for (const auto& [name, kind] :
       {std::pair{"picks", SourceType::jpeg}, std::pair{"raw-picks", SourceType::raw},
        std::pair{"list", SourceType::list}}) {
    // The loop goes on after a hit so that given counts every source option; with two of them out
    // holds the last, but the check below rejects the call.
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
  // Catches an option given with an empty value, which the presence checks above let through.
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
  // Reached only for a value outside the enumeration; the switch has no default, so a compiler can
  // warn when a new source is not handled.
  return "";
}

std::string_view describe(TargetType kind) noexcept {
  return kind == TargetType::raw ? "RAW files" : "JPEG/HEIF files";
}

namespace {

// Without a shot the capture time stays unset and the camera empty; a shot may also lack a time of
// its own.
Candidate candidate_of(const Catalogue& c, size_t i, const ShotInfo* shot, bool selected) {
  Candidate out{c.path(i), std::string(c.folder(i)), c.file_size(i), std::nullopt, {}, selected};
  if (shot) {
    if (shot->time) out.capture_time = format_capture_time(*shot->time);
    out.camera = describe_camera(*shot);
  }
  return out;
}

// A list pasted into a terminal or piped in.
std::expected<ParsedList, std::string> read_list_from_stdin() {
  std::string text;
  char buf[1 << 16];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) text.append(buf, n);
  // fread returns 0 both at the end and on an error, so the stream has to be asked which it was;
  // otherwise a broken read would pass as a shorter list.
  if (std::ferror(stdin)) return std::unexpected("Failed to read the list from standard input");
  return parse_list_details(text);
}

}  // namespace

std::string near_miss_text(const PickRow& row) {
  std::string names;
  for (const auto& c : row.near_candidates) {
    if (!names.empty()) names += ", ";
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is taken as the
    // name. The folder is put in front as it is, with no separator added.
    names += c.folder + c.path.substr(c.path.rfind('/') + 1);
  }
  switch (row.near_miss) {
    case NearMissKind::none:
      return {};
    case NearMissKind::editor_suffix:
      return "an edited copy's name? " + names + " has the name without the suffix";
    case NearMissKind::several_names:
      return "several names on one line? found " + names;
    case NearMissKind::subfolder:
      return "found in a subfolder: " + names + "; search with --subfolders?";
  }
  return {};
}

std::expected<MatchedSelection, std::string> match_selection(const SelectionOptions& options) {
  const std::vector<std::string> no_extra;
  // basenames and filenames run in parallel, one entry per pick; the index of a pick here is also
  // its index in run.rows and out.rows.
  std::vector<std::string> basenames;
  std::vector<std::optional<std::string>> filenames;
  std::optional<Catalogue> picks;
  MatchedSelection out;
  if (options.source == SourceType::list) {
    auto parsed =
        options.picks == "-" ? read_list_from_stdin() : parse_list_file_details(options.picks);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    basenames = std::move(parsed->names);
    // A list has names but no files, so each entry is filled with nothing to keep the two vectors
    // the same length.
    filenames.assign(basenames.size(), std::nullopt);
    for (const auto& d : parsed->duplicates) {
      out.duplicates.push_back(d.name + " (line " + std::to_string(d.line) + ", as on line " +
                               std::to_string(d.first_line) + ")");
    }
  } else {
    // The picks folder is read at its top level only, as in the window.
    auto scanned = scan_source_catalogue(options.picks, options.source, no_extra, false);
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    // Set only for a folder of picks; the path callback below relies on this to tell a folder from
    // a list.
    picks = std::move(*scanned);
    for (size_t i = 0; i < picks->size(); ++i) {
      basenames.emplace_back(picks->basename(i));
      filenames.emplace_back(std::string(picks->filename(i)));
    }
  }
  auto scanned_target = scan_target_catalogue(options.from, wanted_kind(options.source), no_extra,
                                              options.subfolders);
  if (!scanned_target) return std::unexpected(std::move(scanned_target.error()));
  const Catalogue& target = *scanned_target;

  // The keys are views, not copies: basenames and the target catalogue must not change while they
  // are in use.
  std::vector<std::string_view> pick_keys(basenames.begin(), basenames.end());
  std::vector<std::string_view> target_keys;
  target_keys.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) target_keys.push_back(target.basename(i));
  // The callbacks supply paths by index when the matcher wants them. A list has no pick files, so
  // its callback returns nothing.
  const MatchRun run = run_match(
      pick_keys, filenames.size(),
      [&](size_t i) -> std::optional<std::string> {
        if (picks) return picks->path(i);
        return std::nullopt;
      },
      target_keys, [&](size_t k) { return target.path(k); }, &target);

  out.pick_count = basenames.size();
  out.searched_count = target.size();
  // One flag per searched file, shared by all rows: the first pick in order to select a file gets
  // it.
  std::vector<bool> taken(target.size(), false);
  for (size_t i = 0; i < run.rows.size(); ++i) {
    const MatchOutcome& m = run.rows[i];
    PickRow row;
    row.pick = filenames[i] ? *filenames[i] : basenames[i];
    row.status = m.status;
    row.decided_by = m.decided_by;
    for (size_t k = 0; k < m.candidates.size(); ++k) {
      // shots may be shorter than candidates, so a candidate beyond its end gets no metadata.
      row.candidates.push_back(candidate_of(
          target, m.candidates[k], k < m.shots.size() ? &m.shots[k] : nullptr, m.selected[k]));
    }
    if (m.pick_shot && m.pick_shot->time) {
      row.pick_capture_time = format_capture_time(*m.pick_shot->time);
    }
    row.near_miss = m.near_miss;
    row.near_names = m.near_names;
    // The indices of a subfolder near miss belong to the matcher's separate subfolder catalogue,
    // not to target; mixing them up would name the wrong files. When that catalogue is absent no
    // near candidates are added.
    const Catalogue* near_in =
        m.near_miss == NearMissKind::subfolder ? run.subfolders.get() : &target;
    if (near_in) {
      for (const size_t k : m.near_candidates) {
        row.near_candidates.push_back(candidate_of(*near_in, k, nullptr, false));
      }
    }
    row.duplicate_of = m.duplicate_of;

    switch (m.status) {
      case MatchStatus::missing:
        out.not_found.push_back(row.pick);
        break;
      case MatchStatus::ambiguous:
        // Valid as an index into rows because each pass of the loop adds exactly one row.
        out.ambiguous.push_back(i);
        break;
      case MatchStatus::found: {
        // If IMG_1.jpg and IMG_1.heic both select IMG_1.CR3, the first adds it to found; the
        // second finds it taken, adds nothing and is listed as a duplicate. A pick that still adds
        // at least one file is not.
        bool any_new = false;
        for (size_t k = 0; k < m.candidates.size(); ++k) {
          if (!m.selected[k] || taken[m.candidates[k]]) continue;
          taken[m.candidates[k]] = true;
          any_new = true;
          FoundPick f{row.pick, target.entry(m.candidates[k]), {}, m.decided_by};
          // The paths are those of every candidate, selected or not, and are given only when there
          // was more than one.
          if (m.candidates.size() > 1) {
            for (const auto& c : row.candidates) f.candidates.push_back(c.path);
          }
          out.found.push_back(std::move(f));
        }
        if (!any_new) out.duplicates.push_back(row.pick);
        break;
      }
    }
    // The row is moved away last, since the switch above still reads its pick and candidates.
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace fernsift::cli
