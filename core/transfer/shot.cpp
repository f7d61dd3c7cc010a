/*
 * Finds the files that belong with a picture by reading names, then groups copy tasks around them.
 * A name is parsed into lookup keys, the keys fill one index per source folder, and a picture's
 * stem and extension are looked up in that index. Grouping walks the tasks in list order, asks for
 * each one's companions, splits them into own and shared, and either joins an earlier unit or
 * starts a new one. The folder indexes are the state kept between calls; a mutex guards their
 * creation.
 */
#include "core/transfer/shot.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include "core/os/os.hpp"
#include "core/scanner.hpp"
#include "core/text.hpp"
#include "core/transfer/naming.hpp"

namespace fernsift {
namespace {

char lower_ascii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool all_digits(std::string_view s) noexcept {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The spellings probed in a folder that cannot be listed.
std::vector<std::string> probe_names(std::string_view stem, std::optional<std::string_view> ext) {
  // For IMG_1 with CR3 this gives ten names: two by stem, then four endings each for CR3 and cr3.
  // An extension already in lower case makes both passes equal, and the sort and unique below
  // bring the list down to six.
  std::vector<std::string> out;
  const std::string s(stem);
  out.push_back(s + ".xmp");
  out.push_back(s + ".XMP");
  if (ext) {
    const std::string e(*ext);
    for (const std::string& x : {e, lower(e)}) {
      for (std::string_view kind : {".xmp", ".XMP", ".pp3", ".dop"}) {
        out.push_back(s + "." + x + std::string(kind));
      }
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

enum class Picture { none, jpeg, raw };

Picture picture_kind(std::string_view name) {
  const auto ext = split_name(name).extension;
  if (!ext || ext->empty()) return Picture::none;
  // The extension is lowered before the search, so the entries of both lists have to be in lower
  // case to match.
  const std::string e = lower(*ext);
  if (std::find(kJpegExtensions.begin(), kJpegExtensions.end(), e) != kJpegExtensions.end()) {
    return Picture::jpeg;
  }
  if (std::find(kRawExtensions.begin(), kRawExtensions.end(), e) != kRawExtensions.end()) {
    return Picture::raw;
  }
  return Picture::none;
}

}  // namespace

std::vector<Companion> SourceFolders::twins_of(const std::string& dir, const Folder& f,
                                               std::string_view name) {
  std::vector<Companion> out;
  const Picture kind = picture_kind(name);
  // Without a listing the pictures map is empty, so twins are found only in listed folders.
  if (kind == Picture::none || !f.listed) return out;
  const std::string_view stem = split_name(name).stem;
  const auto it = f.pictures.find(std::string(stem));
  if (it == f.pictures.end()) return out;
  for (const auto& n : it->second) {
    const Picture other = picture_kind(n);
    // Skipping the same kind also drops the picture itself, and keeps two RAW files of one stem
    // from being twins of each other.
    if (other == Picture::none || other == kind) continue;
    const auto info = os::info(join_path(dir, n));
    if (!info || info->kind != os::Kind::regular) continue;
    Companion c;
    c.path = join_path(dir, n);
    c.name = n;
    // The map is keyed by the exact stem, so cutting that length leaves the ending: IMG_1.CR3
    // under IMG_1 gives ".CR3".
    c.rest = n.substr(stem.size());
    c.by_stem = true;
    c.twin = true;
    out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::string picture_key(std::string_view stem, std::optional<std::string_view> extension) {
  std::string key(stem);
  if (extension) {
    key += '/';
    key += lower(*extension);
  }
  return key;
}

std::optional<Attachment> attachment_of(std::string_view name) {
  // Five characters is the least that leaves something before a dot and a three-letter ending:
  // "a.xmp" passes, ".xmp" does not.
  if (name.size() < 5 || name[name.size() - 4] != '.') return std::nullopt;
  const std::string kind = lower(name.substr(name.size() - 3));
  if (kind != "xmp" && kind != "pp3" && kind != "dop") return std::nullopt;
  const std::string_view base = name.substr(0, name.size() - 4);
  Attachment a;
  if (kind == "xmp") a.stem = std::string(base);
  const NameParts parts = split_name(base);
  if (parts.extension && !parts.extension->empty()) {
    a.picture = picture_key(parts.stem, parts.extension);
    if (kind == "xmp") {
      // IMG_0001_01.CR3.xmp gives version_of IMG_0001/cr3 and version_picture IMG_0001_01.CR3. A
      // plain camera number fits the pattern too: IMG_0001.CR3.xmp also gets version_of IMG/cr3,
      // and only the lookup, which can ask whether IMG_0001.CR3 exists, settles it. An underscore
      // at the very start is refused because no original stem would be left.
      const auto underscore = parts.stem.rfind('_');
      if (underscore != std::string_view::npos && underscore > 0) {
        const std::string_view digits = parts.stem.substr(underscore + 1);
        if (digits.size() >= 2 && all_digits(digits)) {
          a.version_of = picture_key(parts.stem.substr(0, underscore), parts.extension);
          a.version_picture = std::string(base);
        }
      }
    }
  }
  // IMG_1.pp3 ends here: only xmp attaches by stem, and its base has no extension to name a
  // picture.
  if (!a.stem && !a.picture) return std::nullopt;
  return a;
}

void AttachIndex::add(std::string_view name) {
  const auto a = attachment_of(name);
  if (!a) return;
  // One name can be filed under all three maps, since the parse does not decide which reading
  // holds.
  if (a->stem) by_stem_[*a->stem].emplace_back(name);
  if (a->picture) by_picture_[*a->picture].emplace_back(name);
  if (a->version_of) versions_[*a->version_of].push_back({std::string(name), a->version_picture});
}

std::vector<std::string> AttachIndex::attached(
    std::string_view stem, std::optional<std::string_view> extension,
    const std::function<bool(std::string_view)>& exists) const {
  std::vector<std::string> out;
  if (const auto it = by_stem_.find(std::string(stem)); it != by_stem_.end()) {
    out.insert(out.end(), it->second.begin(), it->second.end());
  }
  if (extension && !extension->empty()) {
    const std::string key = picture_key(stem, extension);
    if (const auto it = by_picture_.find(key); it != by_picture_.end()) {
      out.insert(out.end(), it->second.begin(), it->second.end());
    }
    if (const auto it = versions_.find(key); it != versions_.end()) {
      for (const auto& v : it->second) {
        // The sidecar belongs to its own picture when that file exists, and to the original
        // otherwise. An empty function skips the question and keeps every version.
        if (!exists || !exists(v.own_picture)) out.push_back(v.name);
      }
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool AttachIndex::stem_attached(std::string_view stem) const {
  return by_stem_.contains(std::string(stem));
}

std::pair<std::string, std::string> split_path(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  // A slash at position 0 would cut to an empty folder, so "/a.jpg" is given "/" explicitly. A
  // path ending in a slash yields an empty name.
  return {slash == 0 ? std::string("/") : std::string(path.substr(0, slash)),
          std::string(path.substr(slash + 1))};
}

const SourceFolders::Folder& SourceFolders::folder(const std::string& path) {
  // Held through the whole listing, so a second thread asking for the same folder waits for a
  // finished index. The reference stays usable after the unlock because map nodes do not move and
  // an entry is not changed once filled.
  std::lock_guard lock(mutex_);
  auto [it, inserted] = folders_.try_emplace(path);
  // An entry that could not be listed is kept as well, so a failed listing is not tried again.
  if (!inserted) return it->second;
  Folder& f = it->second;
  if (auto handle = os::open_folder(path)) {
    if (auto entries = os::list_folder(*handle)) {
      f.listed = true;
      for (const auto& e : *entries) {
        if (e.kind == os::Kind::folder) continue;
        f.index.add(e.name);
        if (twins_ && picture_kind(e.name) != Picture::none) {
          f.pictures[std::string(split_name(e.name).stem)].push_back(e.name);
        }
      }
    }
  }
  return f;
}

std::vector<Companion> SourceFolders::companions(const std::string& source) {
  const auto [dir, name] = split_path(source);
  const NameParts parts = split_name(name);
  if (parts.stem.empty() || !is_valid_utf8(parts.stem)) return {};
  const std::optional<std::string_view> ext =
      parts.extension && !parts.extension->empty() ? parts.extension : std::nullopt;
  const Folder& f = folder(dir);
  const auto exists = [&](std::string_view n) {
    // Links are not followed here, so a link whose target is gone still counts as a standing name.
    return os::info(join_path(dir, n), /*follow_links=*/false).has_value();
  };
  std::vector<std::string> names;
  if (!sidecars_) {
    // Only the other files of the shot.
  } else if (f.listed) {
    names = f.index.attached(parts.stem, ext, exists);
  } else {
    for (auto& n : probe_names(parts.stem, ext)) {
      if (exists(n)) names.push_back(std::move(n));
    }
  }
  std::vector<Companion> out;
  for (auto& n : names) {
    // A source that is itself a sidecar, such as IMG.xmp, attaches to its own stem and would be
    // its own companion.
    if (n == name) continue;
    // Only regular files (or links to them) travel.
    const auto info = os::info(join_path(dir, n));
    if (!info || info->kind != os::Kind::regular) continue;
    Companion c;
    c.path = join_path(dir, n);
    // Each way of attaching makes the name begin with the stem, so IMG_1_01.CR3.xmp beside
    // IMG_1.CR3 leaves "_01.CR3.xmp".
    c.rest = n.substr(parts.stem.size());
    // The name is parsed before it is moved into the companion below.
    const auto a = attachment_of(n);
    c.by_stem = a && a->stem && *a->stem == parts.stem;
    c.name = std::move(n);
    out.push_back(std::move(c));
  }
  if (twins_) {
    for (auto& t : twins_of(dir, f, name)) out.push_back(std::move(t));
  }
  return out;
}

UnitPlan plan_units(const std::vector<CopyTask>& tasks, SourceFolders& folders) {
  UnitPlan plan;
  // Units that carry shared companions, by source folder, source stem and destination stem.
  std::map<std::tuple<std::string, std::string, std::string>, size_t> shots;
  // Which unit carries a companion, by its path, and for which file.
  std::map<std::string, std::string> carried_with;
  std::set<std::string> task_sources;
  // Collected before the main loop so that a twin listed later than its picture is already known.
  for (const auto& t : tasks) task_sources.insert(t.sourcePath);
  for (size_t i = 0; i < tasks.size(); ++i) {
    const CopyTask& task = tasks[i];
    std::vector<Companion> all = folders.companions(task.sourcePath);
    std::vector<Companion> own, shared;
    for (auto& c : all) {
      // A twin picked as a task of its own travels as that task.
      if (c.twin && task_sources.contains(c.path)) continue;
      (c.by_stem ? shared : own).push_back(std::move(c));
    }

    const auto [dir, name] = split_path(task.sourcePath);
    const std::string stem(split_name(name).stem);
    const std::string dest_stem(split_name(task.destinationFilename).stem);
    // One past the last unit stands for a new unit; only a matching shot without a clash changes
    // it.
    size_t u = plan.units.size();
    // Only shared companions join tasks. A RAW and a JPEG both listed, with no stem sidecar, stay
    // two units because each twin was dropped above.
    if (!shared.empty() && is_valid_utf8(dest_stem)) {
      const auto key = std::make_tuple(dir, stem, dest_stem);
      const auto it = shots.find(key);
      // A task listed twice, or two tasks asking for one name, are not one shot.
      const bool clash =
          it != shots.end() &&
          std::any_of(plan.units[it->second].tasks.begin(), plan.units[it->second].tasks.end(),
                      [&](size_t t) {
                        return tasks[t].sourcePath == task.sourcePath ||
                               tasks[t].destinationFilename == task.destinationFilename;
                      });
      // On a clash neither branch runs: the task gets a new unit, and the key keeps pointing to
      // the first one.
      if (it != shots.end() && !clash) {
        u = it->second;
      } else if (it == shots.end()) {
        shots.emplace(key, u);
      }
    }
    if (u == plan.units.size()) plan.units.emplace_back();
    Unit& unit = plan.units[u];
    unit.tasks.push_back(i);
    // One entry per task, even when empty, keeps own in step with tasks.
    unit.own.emplace_back();

    const auto give = [&](std::vector<Companion>& from, std::vector<Companion>& to) {
      for (auto& c : from) {
        // The first task to reach a path keeps it, also within one unit: when IMG.CR3 and IMG.JPG
        // share IMG.xmp, the second task adds a note and no second copy.
        const auto [it, first] = carried_with.try_emplace(c.path, name);
        if (first) {
          to.push_back(std::move(c));
        } else {
          plan.notes.push_back(
              {c.name, "Shared by " + it->second + " and " + name + "; carried once"});
        }
      }
    };
    give(own, unit.own.back());
    give(shared, unit.shared);
  }
  return plan;
}

}  // namespace fernsift
