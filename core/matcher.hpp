// The file matcher: pairs each selection name with every catalogue entry of the same base name,
// decides between several by the shot they record when it can, and says why a name found
// nothing. It never picks one of several files on its own: an undecided row has no target.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/contract.hpp"
#include "core/shot.hpp"

namespace fernsift {

struct MatchOutcome {
  MatchStatus status = MatchStatus::missing;
  std::vector<size_t> candidates;  // indices into the catalogue, in its order
  std::vector<bool> selected;      // per candidate: taken (found) or pre-selected (ambiguous)
  std::optional<size_t> target;    // the decided file: none unless found
  Decision decided_by = Decision::none;
  NearMissKind near_miss = NearMissKind::none;
  // Editor suffix and several names: indices into the catalogue; subfolder: into the catalogue
  // of the subfolders. Never selected.
  std::vector<size_t> near_candidates;
  std::vector<std::string> near_names;  // the base names the near miss stands for
  std::optional<size_t> duplicate_of;   // an earlier position with the same selection name
  // What was read to decide (rows that had several candidates only).
  std::vector<ShotInfo> shots;  // per candidate
  std::optional<ShotInfo> pick_shot;
};

// Per position of the shorter of the two selection lists: every entry of the same base name.
// One candidate is found, several ambiguous, none missing. Non-ASCII names compare in NFC.
std::vector<MatchOutcome> find_candidates(std::span<const std::string_view> source_basenames,
                                          size_t source_filename_count,
                                          std::span<const std::string_view> target_basenames);

// The decision for one name with several candidates, from the pick's shot (none for a list
// name or an unreadable pick) and each candidate's. Fills status, selected, target, decided_by.
void decide(MatchOutcome& row, const ShotInfo* pick, std::span<const ShotInfo> candidates);

// The path of a selection position (none when unknown) and of a catalogue entry.
using SourcePathOf = std::function<std::optional<std::string>(size_t position)>;
using TargetPathOf = std::function<std::string(size_t index)>;
using ShotReader = std::function<ShotInfo(const std::string& path)>;
// Called with (done, total) while metadata is read.
using MetadataProgress = std::function<void(size_t done, size_t total)>;

// Reads the shots of every ambiguous row's pick and candidates (each file once, `threads` at a
// time) and decides those rows. A file that cannot be read has no capture time.
void decide_ambiguous(std::vector<MatchOutcome>& rows, const SourcePathOf& source_path,
                      const TargetPathOf& target_path, const ShotReader& read, unsigned threads,
                      const MetadataProgress& progress = nullptr);

// For each missing row: a file the pick names with an editor's suffix ("-2", "-edit", " (1)",
// ...) or a line that holds several names. Ambiguous rows keep none.
void find_near_misses(std::vector<MatchOutcome>& rows,
                      std::span<const std::string_view> source_basenames,
                      std::span<const std::string_view> target_basenames);

// For each row still missing: entries of the same base name in `subfolder_basenames` (the
// search folder's subfolders, when they were left out).
void find_in_subfolders(std::vector<MatchOutcome>& rows,
                        std::span<const std::string_view> source_basenames,
                        std::span<const std::string_view> subfolder_basenames);

// The base name without an editor's suffix, or none when it carries none.
std::optional<std::string> without_editor_suffix(std::string_view basename);

// One MatchResult per position, for callers holding records: find_candidates, then the shots
// read by `read` (none: no metadata), then near misses.
std::vector<MatchResult> match_files(std::span<const std::string> source_basenames,
                                     std::span<const std::optional<std::string>> source_filenames,
                                     std::span<const FileEntry> target,
                                     std::span<const std::optional<std::string>> source_paths = {},
                                     const ShotReader& read = nullptr);

}  // namespace fernsift
