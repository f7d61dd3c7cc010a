/*
 * Carries one vector of rows through a chain of stages, row i standing for the selection name at
 * position i, so each stage must get the same name lists in the same order. find_candidates builds
 * the rows through a name index; decide_ambiguous reads files on several threads, then lets decide
 * settle the ambiguous rows on the calling thread. find_near_misses and find_in_subfolders touch
 * only rows still missing and leave their status as it is. match_files chains the stages, except
 * the subfolder one, and turns the indices into records.
 */
#include "core/matcher.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/text.hpp"

namespace fernsift {
namespace {

// The cast matters where char is signed: a byte from 0x80 up would be negative and pass the
// comparison. An empty string counts as ASCII.
bool is_ascii(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Base name -> catalogue indices in catalogue order, as a chain through `next`.
class NameIndex {
 public:
  // The keys of ASCII names are views into the caller's strings, so those must outlive the index.
  explicit NameIndex(std::span<const std::string_view> names) : next_(names.size(), kEnd) {
    heads_.reserve(names.size());
    // Walking backwards and putting each entry at the head of its chain leaves the chains in
    // ascending order. For {"a", "b", "a"}, index 2 becomes the head of "a", then index 0 links to
    // it and takes its place, so find("a") gives 0, 2.
    for (size_t i = names.size(); i-- > 0;) {
      auto [at, added] = heads_.try_emplace(key(names[i]), i);
      if (!added) {
        next_[i] = at->second;
        at->second = i;
      }
    }
  }

  std::vector<size_t> find(std::string_view name) const {
    std::vector<size_t> out;
    const auto it = heads_.find(key(name));
    if (it == heads_.end()) return out;
    for (size_t i = it->second; i != kEnd; i = next_[i]) out.push_back(i);
    return out;
  }

 private:
  static constexpr size_t kEnd = static_cast<size_t>(-1);

  // ASCII names are their own key; others are kept in NFC.
  std::string_view key(std::string_view name) const {
    if (is_ascii(name)) return name;
    return owned_.emplace_back(to_nfc(name));
  }

  // A deque because growing it at the end leaves its elements in place; in a vector, short strings
  // would move and the views in heads_ would dangle. It is mutable since a lookup of a non-ASCII
  // name stores its NFC form here too, so an index belongs to one thread at a time.
  mutable std::deque<std::string> owned_;
  std::unordered_map<std::string_view, size_t> heads_;
  std::vector<size_t> next_;
};

// Suffixes editors put after the camera's name, lowercased; a trailing "-N" or " (N)" is
// handled apart.
constexpr std::array<std::string_view, 9> kEditorSuffixes{
    "-enhanced-nr", "-enhanced-sr", "-enhanced", "-edit",      "_edit",
    "-hdr",         "-pano",        " copy",     "-bearbeitet"};

// Succeeds when `s` ends in at least one digit, with `lead` right before the digits and at least
// one character before `lead`. `cut` is then where `lead` starts, so never 0; on failure it is
// left alone. "img-12" with "-" gives 3; "-12" fails.
bool ends_with_digits_after(std::string_view s, std::string_view lead, size_t& cut) {
  size_t end = s.size();
  size_t i = end;
  while (i > 0 && s[i - 1] >= '0' && s[i - 1] <= '9') --i;
  if (i == end || i < lead.size() + 1) return false;
  if (s.substr(i - lead.size(), lead.size()) != lead) return false;
  cut = i - lead.size();
  return true;
}

// Positions whose selection names repeat an earlier one.
void mark_duplicates(std::vector<MatchOutcome>& rows,
                     std::span<const std::string_view> source_basenames) {
  std::unordered_map<std::string_view, size_t> first;
  first.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto [at, added] = first.try_emplace(source_basenames[i], i);
    // The map keeps the first position, so a name at 0, 4 and 7 marks both 4 and 7 as duplicates
    // of 0, not of each other.
    if (!added) rows[i].duplicate_of = at->second;
  }
}

}  // namespace

// Each round takes off at most one suffix, trying the " (N)" form, then the short number, then the
// table. "dsc_0001-edit-2" loses "-2", then "-edit"; the third round finds "_0001" too long and
// stops, leaving "dsc_0001". The table is compared byte for byte, so names must come in
// lowercased.
std::optional<std::string> without_editor_suffix(std::string_view name) {
  std::string_view s = name;
  bool cut_any = false;
  // Editors stack them ("img_1-edit-2"): take off a few.
  for (int round = 0; round < 3; ++round) {
    bool cut = false;
    size_t at = 0;
    if (s.size() > 2 && s.back() == ')') {
      // " (1)" as file managers number copies.
      std::string_view inner = s.substr(0, s.size() - 1);
      if (ends_with_digits_after(inner, " (", at)) {
        s = s.substr(0, at);
        cut = true;
      }
    }
    if (!cut && (ends_with_digits_after(s, "-", at) || ends_with_digits_after(s, "_", at)) &&
        at > 0) {
      // "-2", but not the camera's own counter ("dsc_0001" keeps "_0001"): a short number only.
      if (s.size() - at <= 3) {
        // The limit of 3 counts the separator, so at most two digits go: "-12" is cut, "-123"
        // stays.
        s = s.substr(0, at);
        cut = true;
      }
    }
    if (!cut) {
      for (const std::string_view suffix : kEditorSuffixes) {
        // The strict size comparison keeps a name that is nothing but a suffix, such as "-edit",
        // whole.
        if (s.size() > suffix.size() && s.ends_with(suffix)) {
          s.remove_suffix(suffix.size());
          cut = true;
          break;
        }
      }
    }
    if (!cut) break;
    cut_any = true;
  }
  if (!cut_any || s.empty()) return std::nullopt;
  return std::string(s);
}

std::vector<MatchOutcome> find_candidates(std::span<const std::string_view> source_basenames,
                                          size_t source_filename_count,
                                          std::span<const std::string_view> target_basenames) {
  const NameIndex index(target_basenames);
  // Callers may index both selection lists by row, because no row goes past the end of the shorter
  // one.
  const size_t n = std::min(source_basenames.size(), source_filename_count);
  std::vector<MatchOutcome> rows(n);
  for (size_t i = 0; i < n; ++i) {
    MatchOutcome& row = rows[i];
    row.candidates = index.find(source_basenames[i]);
    if (row.candidates.size() == 1) {
      row.status = MatchStatus::found;
      row.decided_by = Decision::single;
      row.target = row.candidates[0];
      row.selected.assign(1, true);
    } else if (!row.candidates.empty()) {
      row.status = MatchStatus::ambiguous;
      // `selected` keeps the length of `candidates` even when nothing is taken; match_files reads
      // it for each candidate.
      row.selected.assign(row.candidates.size(), false);
    }
  }
  mark_duplicates(rows, source_basenames.first(n));
  return rows;
}

// `candidates` runs parallel to row.candidates: shot k belongs to catalogue index
// row.candidates[k]. The earlier decision is cleared first, so the outcome rests on the arguments
// alone; near misses and duplicate marks are not touched.
void decide(MatchOutcome& row, const ShotInfo* pick, std::span<const ShotInfo> candidates) {
  const size_t n = candidates.size();
  row.selected.assign(n, false);
  row.target.reset();
  row.decided_by = Decision::none;
  row.status = MatchStatus::ambiguous;
  if (n == 0) {
    row.status = MatchStatus::missing;
    return;
  }
  if (n == 1) {
    row.status = MatchStatus::found;
    row.decided_by = Decision::single;
    row.selected[0] = true;
    row.target = row.candidates[0];
    return;
  }
  const auto all_one_shot = [&](const std::vector<size_t>& which) {
    for (size_t k = 1; k < which.size(); ++k) {
      if (!same_shot(candidates[which[0]], candidates[which[k]])) return false;
    }
    return true;
  };
  // Needs a non-empty `which`, as the first entry becomes the target. All files of the shot are
  // selected, and the target is the earliest of them in catalogue order.
  const auto take = [&](const std::vector<size_t>& which, Decision by) {
    row.status = MatchStatus::found;
    row.decided_by = by;
    for (const size_t k : which) row.selected[k] = true;
    row.target = row.candidates[which[0]];
  };

  // Say files 0 and 2 agree with the pick and with each other, and file 1 does not. If file 1 has
  // a time, the row is found with 0 and 2 selected and 0 as target. If file 1 has none, it might
  // still be the shot, so the row stays ambiguous with 0 and 2 pre-selected and no target.
  if (pick && pick->time) {
    std::vector<size_t> agree;
    bool others_all_timed = true;
    for (size_t k = 0; k < n; ++k) {
      if (same_shot(*pick, candidates[k])) {
        agree.push_back(k);
      } else if (!candidates[k].time) {
        others_all_timed = false;
      }
    }
    // Nothing agrees with the pick: the row stays ambiguous with no file selected.
    if (agree.empty()) return;
    if (others_all_timed && all_one_shot(agree)) {
      take(agree, agree.size() == 1 ? Decision::capture_time : Decision::same_shot);
      return;
    }
    // Agreeing files are offered first; the choice stays the user's.
    for (const size_t k : agree) row.selected[k] = true;
    return;
  }
  // No pick to compare with: only files that are all one shot decide themselves.
  std::vector<size_t> all(n);
  for (size_t k = 0; k < n; ++k) all[k] = k;
  // A pick without a capture time ends up here too. At least two candidates remain at this point,
  // so the list handed to take is never empty.
  if (candidates[0].time && all_one_shot(all)) take(all, Decision::same_shot);
}

void decide_ambiguous(std::vector<MatchOutcome>& rows, const SourcePathOf& source_path,
                      const TargetPathOf& target_path, const ShotReader& read, unsigned threads,
                      const MetadataProgress& progress) {
  // Every file to read, once: the picks first, then the candidates.
  std::vector<std::string> paths;
  std::unordered_map<std::string, size_t> slot_of;
  // Gives each distinct path one slot in `paths`. If row 0 has files a and b and row 3 has b and
  // c, the slots are 0, 1 and 1, 2, and three files are read instead of four.
  const auto slot = [&](std::string path) {
    const auto [at, added] = slot_of.try_emplace(path, paths.size());
    if (added) paths.push_back(std::move(path));
    return at->second;
  };
  struct Pending {
    size_t row;
    std::optional<size_t> pick;
    // Slots in `paths`, in the order of the row's own candidates; decide relies on that order.
    std::vector<size_t> candidates;
  };
  std::vector<Pending> pending;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].status != MatchStatus::ambiguous) continue;
    Pending p{i, std::nullopt, {}};
    if (source_path) {
      if (auto path = source_path(i)) p.pick = slot(std::move(*path));
    }
    for (const size_t c : rows[i].candidates) p.candidates.push_back(slot(target_path(c)));
    pending.push_back(std::move(p));
  }
  // Without a reader the rows keep the ambiguous status find_candidates gave them.
  if (pending.empty() || !read) return;

  // Sized before the threads start and not resized after: each worker writes only the slots it
  // claimed from `next`, so the elements need no lock.
  std::vector<ShotInfo> shots(paths.size());
  std::atomic<size_t> next{0};
  std::atomic<size_t> done{0};
  std::mutex progress_mutex;
  const auto work = [&] {
    for (size_t k = next++; k < paths.size(); k = next++) {
      try {
        shots[k] = read(paths[k]);
      } catch (...) {
        // An exception leaving a thread's function would end the whole program, so a failed read
        // has to stop here.
        shots[k] = ShotInfo{};  // unreadable: no capture time
      }
      // Counted before the lock is taken, so a callback may see 5 before 4. It runs on whichever
      // thread read the file, one call at a time.
      const size_t d = ++done;
      if (progress) {
        std::lock_guard lock(progress_mutex);
        progress(d, paths.size());
      }
    }
  };
  // No more threads than files: 3 files with 16 threads allowed start 3. The inner max covers a
  // thread count of 0, which hardware_concurrency may return, and keeps the upper bound of clamp
  // from falling below the lower.
  const unsigned count =
      static_cast<unsigned>(std::clamp<size_t>(paths.size(), 1, std::max(1u, threads)));
  {
    // The calling thread is one of the readers, so the pool holds count - 1. The jthreads join
    // when this block closes; the decisions below depend on that, as they read `shots` without a
    // lock.
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < count; ++t) pool.emplace_back(work);
    work();
  }

  std::vector<ShotInfo> candidate_shots;
  for (const Pending& p : pending) {
    candidate_shots.clear();
    for (const size_t s : p.candidates) candidate_shots.push_back(shots[s]);
    MatchOutcome& row = rows[p.row];
    decide(row, p.pick ? &shots[*p.pick] : nullptr, candidate_shots);
    row.shots = candidate_shots;
    if (p.pick) row.pick_shot = shots[*p.pick];
  }
}

void find_near_misses(std::vector<MatchOutcome>& rows,
                      std::span<const std::string_view> source_basenames,
                      std::span<const std::string_view> target_basenames) {
  bool any_missing = false;
  for (const auto& r : rows) any_missing = any_missing || r.status == MatchStatus::missing;
  // Spares building the index when no row would use it.
  if (!any_missing) return;
  const NameIndex index(target_basenames);
  for (size_t i = 0; i < rows.size(); ++i) {
    MatchOutcome& row = rows[i];
    if (row.status != MatchStatus::missing) continue;
    const std::string_view name = source_basenames[i];
    // The suffix is tried first, and a hit ends the row, so a row gets one kind of near miss from
    // here.
    if (auto plain = without_editor_suffix(name)) {
      auto found = index.find(*plain);
      if (!found.empty()) {
        row.near_miss = NearMissKind::editor_suffix;
        row.near_candidates = std::move(found);
        row.near_names = {std::move(*plain)};
        continue;
      }
    }
    // Several names on one line, separated by blanks: "img_1.jpg img_2.jpg".
    std::vector<std::string> parts;
    size_t pos = 0;
    while (pos < name.size()) {
      while (pos < name.size() && name[pos] == ' ') ++pos;
      size_t end = pos;
      while (end < name.size() && name[end] != ' ') ++end;
      if (end > pos) parts.emplace_back(split_name(name.substr(pos, end - pos)).stem);
      pos = end;
    }
    // One part alone is not a line of several names.
    if (parts.size() < 2) continue;
    std::vector<size_t> found_all;
    std::vector<std::string> names;
    for (auto& part : parts) {
      auto found = index.find(part);
      // Parts that find nothing are dropped, and one hit is enough for a near miss. A name can add
      // several entries, so near_names and near_candidates do not run in parallel.
      if (found.empty()) continue;
      found_all.insert(found_all.end(), found.begin(), found.end());
      names.push_back(std::move(part));
    }
    if (names.empty()) continue;
    row.near_miss = NearMissKind::several_names;
    row.near_candidates = std::move(found_all);
    row.near_names = std::move(names);
  }
}

void find_in_subfolders(std::vector<MatchOutcome>& rows,
                        std::span<const std::string_view> source_basenames,
                        std::span<const std::string_view> subfolder_basenames) {
  const NameIndex index(subfolder_basenames);
  for (size_t i = 0; i < rows.size(); ++i) {
    MatchOutcome& row = rows[i];
    if (row.status != MatchStatus::missing) continue;
    auto found = index.find(source_basenames[i]);
    if (found.empty()) continue;
    // Replaces whatever find_near_misses left. The three fields must change together, because the
    // indices now point into the subfolder list and not the first catalogue.
    row.near_miss = NearMissKind::subfolder;
    row.near_candidates = std::move(found);
    row.near_names = {std::string(source_basenames[i])};
  }
}

namespace {

// The braces fill the record by position, so they follow the field order of MatchCandidate.
// Without a shot, the capture time and camera stay unset.
MatchCandidate candidate_of(const FileEntry& e, const ShotInfo* shot, bool selected) {
  MatchCandidate c{e.path, e.filename, e.size, {}, std::nullopt, std::nullopt, selected};
  const auto slash = e.path.rfind('/');
  // The folder keeps its closing slash: "a/b/img.jpg" gives "a/b/". A path without a slash leaves
  // it empty.
  if (slash != std::string::npos) c.folder = e.path.substr(0, slash + 1);
  if (shot) {
    if (shot->time) c.captureTime = format_capture_time(*shot->time);
    if (const std::string camera = describe_camera(*shot); !camera.empty()) c.camera = camera;
  }
  return c;
}

}  // namespace

std::vector<MatchResult> match_files(std::span<const std::string> source_basenames,
                                     std::span<const std::optional<std::string>> source_filenames,
                                     std::span<const FileEntry> target,
                                     std::span<const std::optional<std::string>> source_paths,
                                     const ShotReader& read) {
  // These views and the keys below point into the caller's records, which must stay unchanged
  // during the call.
  const std::vector<std::string_view> names(source_basenames.begin(), source_basenames.end());
  std::vector<std::string_view> keys;
  keys.reserve(target.size());
  for (const auto& e : target) keys.push_back(e.basename);
  auto rows = find_candidates(names, source_filenames.size(), keys);
  if (read) {
    decide_ambiguous(
        rows,
        [&](size_t i) -> std::optional<std::string> {
          // The list of paths may be shorter than the names, or empty as by default; positions
          // past its end have no pick to read.
          return i < source_paths.size() ? source_paths[i] : std::nullopt;
        },
        [&](size_t k) { return target[k].path; }, read, std::thread::hardware_concurrency());
  }
  find_near_misses(rows, names, keys);

  std::vector<MatchResult> results;
  results.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const MatchOutcome& row = rows[i];
    MatchResult r;
    r.sourceBasename = source_basenames[i];
    r.sourceFilename = source_filenames[i];
    r.matched = row.target.has_value();
    if (row.target) r.target = target[*row.target];
    r.status = row.status;
    r.decidedBy = row.decided_by;
    for (size_t k = 0; k < row.candidates.size(); ++k) {
      // Only rows that went through decide_ambiguous hold shots; a single candidate gets none, so
      // its record has no capture time or camera.
      r.candidates.push_back(candidate_of(target[row.candidates[k]],
                                          k < row.shots.size() ? &row.shots[k] : nullptr,
                                          row.selected[k]));
    }
    r.nearMiss = row.near_miss;
    for (const size_t k : row.near_candidates) {
      // The subfolder stage does not run here, so the near indices all point into `target`.
      r.nearCandidates.push_back(candidate_of(target[k], nullptr, false));
    }
    r.nearNames = row.near_names;
    if (row.pick_shot && row.pick_shot->time) {
      r.sourceCaptureTime = format_capture_time(*row.pick_shot->time);
    }
    r.duplicateOf = row.duplicate_of;
    results.push_back(std::move(r));
  }
  return results;
}

}  // namespace fernsift
