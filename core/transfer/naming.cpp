/*
 * Picks destination names in an output folder that collide neither with what stands there nor with
 * what the job has already chosen. Single files go through resolve_destination, which reads the
 * disk and asks a callback about claimed names; NameClaims::claim wraps it and records the result.
 * Whole units are first split by unit_layout into one stem and a list of rests, then claim_unit
 * looks for a stem under which all of them fit. The claiming calls share one set of names under
 * one mutex, held from the first check to the insertion. index_output should run before
 * claim_unit, which otherwise sees attached names of this job only.
 */
#include "core/transfer/naming.hpp"

#include <algorithm>

#include "core/os/os.hpp"
#include "core/text.hpp"

namespace fernsift {

// An empty dir yields the bare name, which the system looks up in the current folder; "/" and "a"
// give "/a".
std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string_view final_component(std::string_view path) noexcept {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool name_taken(const std::string& path) {
  // Not following the last link also finds a link that leads nowhere.
  return os::info(path, /*follow_links=*/false).has_value();
}

bool is_plain_file_name(std::string_view name) noexcept {
  // The explicit length 2 keeps the NUL in the set; built from the literal alone, the view would
  // end before it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

Resolution resolve_destination(std::string_view output_dir, std::string_view name,
                               ConflictMode mode, const ClaimedName& claimed) {
  // An empty std::function throws when called, so a missing callback is tested first and means
  // nothing is claimed.
  const auto is_claimed = [&](std::string_view n) { return claimed && claimed(n); };
  const auto path_result = [&](std::string n) {
    Resolution r{Resolution::Kind::path, std::move(n), {}};
    r.path = join_path(output_dir, r.name);
    return r;
  };

  std::string candidate = join_path(output_dir, name);
  const bool ours = is_claimed(name);
  if (!ours && !name_taken(candidate)) return path_result(std::string(name));

  // Skip applies to a name the job itself claimed as well as to one found on disk.
  if (mode == ConflictMode::skip) return {Resolution::Kind::skip, {}, {}};
  if (mode == ConflictMode::overwrite && !ours) return path_result(std::string(name));

  const NameParts parts = split_name(name);
  std::string_view stem = is_valid_utf8(parts.stem) ? parts.stem : name;
  std::string suffix;
  if (parts.extension && is_valid_utf8(*parts.extension)) {
    suffix.push_back('.');
    suffix.append(*parts.extension);
  }
  // With "a.jpg" and "a_1.jpg" taken, the loop tries "a_1.jpg", then returns "a_2.jpg". The
  // claimed test comes first and saves the disk query.
  for (int i = 1; i <= kRenameLimit; ++i) {
    std::string numbered(stem);
    numbered += '_';
    numbered += std::to_string(i);
    numbered += suffix;
    if (!is_claimed(numbered) && !name_taken(join_path(output_dir, numbered))) {
      return path_result(std::move(numbered));
    }
  }
  std::string reason = "Rename destination not found (limit reached): ";
  reason += name;
  return {Resolution::Kind::failure, std::move(reason), {}};
}

std::optional<Sidecar> find_sidecar(std::string_view source) {
  // A bare name lives in the current folder.
  const auto slash = source.rfind('/');
  // For "/a.CR3" the slash is at 0 and the folder must stay "/"; cutting there would give an empty
  // folder, which means the current one.
  const std::string_view folder = slash == std::string_view::npos ? std::string_view()
                                  : slash == 0                    ? std::string_view("/")
                                                                  : source.substr(0, slash);
  const std::string_view stem = split_name(final_component(source)).stem;
  if (stem.empty() || !is_valid_utf8(stem)) return std::nullopt;
  for (std::string_view ext : {".xmp", ".XMP"}) {
    std::string name(stem);
    name += ext;
    std::string path = join_path(folder, name);
    if (os::info(path).has_value()) return Sidecar{std::move(path), std::move(name)};
  }
  return std::nullopt;
}

Resolution NameClaims::claim(std::string_view output_dir, std::string_view name,
                             ConflictMode mode) {
  std::lock_guard lock(mutex_);
  // The callback reads names_ without locking because claim already holds the mutex, which is not
  // recursive.
  Resolution r = resolve_destination(output_dir, name, mode, [this](std::string_view n) {
    return names_.contains(std::string(n));
  });
  // Only a path result carries a file name; on failure r.name holds the reason text and must not
  // enter the set.
  if (r.kind == Resolution::Kind::path) names_.insert(r.name);
  return r;
}

void NameClaims::release(const std::string& name) {
  std::lock_guard lock(mutex_);
  // Only names_ forgets the name. output_ and pictures_ may still list it, which is why claim_unit
  // tests their entries again with claimed().
  names_.erase(name);
}

}  // namespace fernsift

namespace fernsift {
namespace {

// ".CR3" gives "CR3"; a rest that does not start with a dot, or is only a dot, gives none.
std::optional<std::string_view> picture_extension(std::string_view rest) {
  if (rest.size() < 2 || rest.front() != '.') return std::nullopt;
  return rest.substr(1);
}

}  // namespace

// Builds the rests in the order pictures, own companions by member, shared companions, so that
// carried[j] matches rest pictures + j. The Carried entries point into `unit`, which must outlive
// the layout and keep its companions in place.
UnitLayout unit_layout(const Unit& unit, const std::vector<CopyTask>& files,
                       const std::vector<size_t>& members) {
  UnitLayout l;
  if (members.empty()) return l;
  const std::string& first = files[unit.tasks[members.front()]].destinationFilename;
  const std::string_view stem = split_name(first).stem;
  l.names.stem = is_valid_utf8(stem) ? std::string(stem) : first;
  for (size_t k : members) {
    const std::string& name = files[unit.tasks[k]].destinationFilename;
    // The rest is cut by the stem's length without comparing the text; the min keeps substr from
    // throwing on a name shorter than the stem.
    l.names.rests.push_back(name.substr(std::min(l.names.stem.size(), name.size())));
  }
  l.names.pictures = members.size();
  for (size_t m = 0; m < members.size(); ++m) {
    if (members[m] >= unit.own.size()) continue;
    for (const auto& c : unit.own[members[m]]) l.carried.push_back({m, &c});
  }
  for (const auto& c : unit.shared) l.carried.push_back({std::string::npos, &c});
  for (const auto& c : l.carried) {
    // The size before the push is the index the rest is about to get: with one picture, a twin
    // carried second is recorded as 2.
    if (c.companion->twin) l.names.more_pictures.push_back(l.names.rests.size());
    l.names.rests.push_back(c.companion->rest);
  }
  return l;
}

void NameClaims::index_output(const os::Folder& folder) {
  auto entries = os::list_folder(folder);
  // If the folder cannot be listed the index stays as it was; exact names are still looked up on
  // disk when claimed.
  if (!entries) return;
  std::lock_guard lock(mutex_);
  for (const auto& e : *entries) output_.add(e.name);
}

UnitResolution NameClaims::claim_unit(std::string_view output_dir, const UnitNames& unit,
                                      ConflictMode mode, const IsSource& is_source) {
  std::lock_guard lock(mutex_);
  const auto claimed = [&](std::string_view n) { return names_.contains(std::string(n)); };
  const auto exists = [&](std::string_view n) {
    return claimed(n) || name_taken(join_path(output_dir, n));
  };

  enum class Verdict { free, taken, ours };
  struct Check {
    Verdict verdict = Verdict::free;
    std::string name;  // the first name that was taken
    std::vector<std::string> stale;
  };
  // replace: names standing in the folder may be replaced (overwrite at the asked stem).
  std::vector<size_t> pictures;
  for (size_t p = 0; p < unit.pictures && p < unit.rests.size(); ++p) pictures.push_back(p);
  for (size_t p : unit.more_pictures) {
    if (p < unit.rests.size()) pictures.push_back(p);
  }
  const bool has_stem_sidecar =
      std::any_of(unit.rests.begin(), unit.rests.end(), [](const std::string& rest) {
        // Setting bit 0x20 folds ASCII capitals, 'X' (0x58) to 'x' (0x78), so ".XMP" and ".Xmp"
        // count too, while ".CR3.xmp" fails on its length.
        return rest.size() == 4 && rest[0] == '.' && (rest[1] | 0x20) == 'x' &&
               (rest[2] | 0x20) == 'm' && (rest[3] | 0x20) == 'p';
      });
  // Tests one stem without recording anything, so a rejected stem leaves no trace. With `replace`,
  // names on disk do not block the stem unless they are sources.
  const auto check = [&](const std::string& stem, bool replace) {
    Check c;
    const auto taken = [&](Verdict v, const std::string& name) {
      // `ours` outranks `taken` and also replaces the name reported; after that the first `ours`
      // name stays.
      if (c.verdict == Verdict::free || v == Verdict::ours) {
        if (c.verdict != Verdict::ours) c.name = name;
        c.verdict = v;
      }
    };
    std::unordered_set<std::string> mine;
    for (const auto& rest : unit.rests) mine.insert(stem + rest);
    for (const auto& rest : unit.rests) {
      const std::string name = stem + rest;
      if (claimed(name)) {
        taken(Verdict::ours, name);
        continue;
      }
      const std::string path = join_path(output_dir, name);
      if (!name_taken(path)) continue;
      if (!replace) {
        taken(Verdict::taken, name);
        continue;
      }
      const auto there = os::info(path);
      if (is_source && there && is_source(*there)) taken(Verdict::ours, name);
    }
    // A stem sidecar of the unit would attach to every picture of the stem: another unit's
    // picture that this job put there makes the stem taken.
    if (has_stem_sidecar) {
      if (const auto it = pictures_.find(stem); it != pictures_.end()) {
        for (const auto& other : it->second) {
          // A picture whose name was released no longer blocks the stem, hence the claimed test.
          if (!mine.contains(other) && claimed(other)) taken(Verdict::ours, other);
        }
      }
    }
    for (size_t p : pictures) {
      for (auto& other : output_.attached(stem, picture_extension(unit.rests[p]), exists)) {
        if (mine.contains(other)) continue;
        // A name of the index may be gone since, or may never have been published.
        const bool ours = claimed(other);
        if (!ours && !name_taken(join_path(output_dir, other))) continue;
        if (ours) {
          taken(Verdict::ours, other);
        } else if (replace) {
          c.stale.push_back(other);
        } else {
          taken(Verdict::taken, other);
        }
      }
    }
    return c;
  };
  // Records the stem in all three registers while the lock is still held, so the next unit's check
  // sees these names.
  const auto chosen = [&](const std::string& stem, std::vector<std::string> stale) {
    UnitResolution r;
    r.kind = UnitResolution::Kind::names;
    r.stem = stem;
    for (const auto& rest : unit.rests) {
      r.names.push_back(stem + rest);
      names_.insert(r.names.back());
      output_.add(r.names.back());
    }
    for (size_t p : pictures) pictures_[stem].push_back(stem + unit.rests[p]);
    // The names it will remove are reserved, so that no other unit writes under them first.
    for (const auto& n : stale) names_.insert(n);
    r.stale = std::move(stale);
    return r;
  };

  const bool overwrite = mode == ConflictMode::overwrite;
  Check first = check(unit.stem, overwrite);
  if (first.verdict == Verdict::free) return chosen(unit.stem, std::move(first.stale));
  if (mode == ConflictMode::skip) {
    UnitResolution r;
    r.kind = UnitResolution::Kind::skip;
    r.reason = std::move(first.name);
    return r;
  }
  // The whole unit moves to one number: stem "IMG" with ".CR3" and ".xmp" becomes "IMG_1.CR3" and
  // "IMG_1.xmp". Numbered stems are checked without replacing, even under overwrite, so there is
  // never a stale list to pass on.
  for (int i = 1; i <= kRenameLimit; ++i) {
    std::string numbered = unit.stem + "_" + std::to_string(i);
    if (check(numbered, false).verdict == Verdict::free) return chosen(numbered, {});
  }
  UnitResolution r;
  r.kind = UnitResolution::Kind::failure;
  r.reason = "Rename destination not found (limit reached): " + unit.stem +
             (unit.rests.empty() ? std::string() : unit.rests.front());
  return r;
}

bool NameClaims::claim_existing(const std::vector<std::string>& names) {
  std::lock_guard lock(mutex_);
  // All names are tested before any is inserted, so a refusal leaves the registers unchanged.
  for (const auto& n : names) {
    if (names_.contains(n)) return false;
  }
  for (const auto& n : names) {
    names_.insert(n);
    output_.add(n);
  }
  return true;
}

}  // namespace fernsift
