// The walk reads each folder whole, sorts its names by bytes and visits depth first, pre-order,
// through folder handles (the OS seam) so that no path is resolved twice; files go straight
// into the compact catalogue.
#include "core/scanner.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/os/os.hpp"
#include "core/text.hpp"

namespace fernsift {
namespace {

// The first 16 bytes of a name as two big-endian numbers (zero past its end): names that differ
// there compare as these do, without touching their text.
struct NameOrder {
  uint64_t high = 0;
  uint64_t low = 0;
  uint32_t entry = 0;  // index into the listing
};

uint64_t big_endian_at(std::string_view name, size_t from) noexcept {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) {
    const size_t at = from + i;
    v = v << 8 | (at < name.size() ? static_cast<unsigned char>(name[at]) : 0u);
  }
  return v;
}

bool is_ascii(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

class Walker {
 public:
  // `below_only`: the files of the folder itself are left out (only its subfolders' are listed).
  Walker(const std::string& folder, std::span<const std::string> accepted, bool recursive,
         bool below_only = false)
      : builder_(folder, std::vector<std::string>(accepted.begin(), accepted.end())),
        recursive_(recursive),
        below_only_(below_only) {
    builder_.set_recursive(recursive);
    const auto& extensions = builder_.extensions();
    for (size_t i = 0; i < extensions.size(); ++i) {
      const auto [at, added] = lookup_.try_emplace(extensions[i], static_cast<uint32_t>(i));
      if (added && extensions[i].size() <= 8 && is_ascii(extensions[i])) {
        short_.push_back({pack(extensions[i], false), static_cast<uint32_t>(i)});
      }
    }
    std::sort(short_.begin(), short_.end());
  }

  void walk(const os::Folder& folder, const std::string& rel) {
    const uint32_t index = builder_.add_folder(rel);
    auto listed = os::list_folder(folder);
    if (!listed) return;
    // Only what is visited is ordered: subfolders (when walked) and files of an accepted
    // extension, each file with that extension's index.
    std::vector<NameOrder> order;
    std::vector<uint32_t> extension(listed->size());
    order.reserve(listed->size());
    for (size_t i = 0; i < listed->size(); ++i) {
      const os::Entry& e = (*listed)[i];
      if (e.kind == os::Kind::folder) {
        if (!recursive_) continue;
      } else if (e.kind == os::Kind::regular) {
        if (below_only_ && rel.empty()) continue;
        const auto found = accepted(e.name);
        if (!found) continue;
        extension[i] = *found;
      } else {
        continue;
      }
      order.push_back(
          {big_endian_at(e.name, 0), big_endian_at(e.name, 8), static_cast<uint32_t>(i)});
    }
    std::sort(order.begin(), order.end(), [&](const NameOrder& a, const NameOrder& b) {
      if (a.high != b.high) return a.high < b.high;
      if (a.low != b.low) return a.low < b.low;
      return (*listed)[a.entry].name < (*listed)[b.entry].name;
    });
    for (const NameOrder& o : order) {
      const os::Entry& e = (*listed)[o.entry];
      if (e.kind == os::Kind::folder) {
        auto sub = os::open_folder_at(folder, e.name);
        if (!sub) continue;
        walk(*sub, rel + e.name + "/");
      } else {
        take_file(folder, index, e.name, extension[o.entry]);
      }
    }
  }

  Catalogue finish() && { return std::move(builder_).finish(); }

 private:
  // Up to 8 ASCII bytes as one number, A-Z lowered when asked.
  static uint64_t pack(std::string_view ascii, bool lower_case) noexcept {
    uint64_t v = 0;
    for (const char c : ascii) {
      const char lower = lower_case && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      v = v << 8 | static_cast<unsigned char>(lower);
    }
    return v;
  }

  void take_file(const os::Folder& folder, uint32_t index, const std::string& name,
                 uint32_t extension) {
    const auto info = os::info_at(folder, name, /*follow_links=*/true);
    if (!info) return;
    timespec modified{};
    modified.tv_sec = static_cast<time_t>(info->modified.seconds);
    modified.tv_nsec = static_cast<long>(info->modified.nanoseconds);
    builder_.add_file(index, name, split_name(name).stem, extension, info->size, modified);
  }

  // The index of the accepted extension a file name's extension reads as, lowercased. Short
  // ASCII ones (every camera's) are looked up as one number, without lowering a copy.
  std::optional<uint32_t> accepted(std::string_view name) const {
    const NameParts parts = split_name(name);
    if (!parts.extension) return std::nullopt;
    const std::string_view ext = *parts.extension;
    if (ext.size() <= 8 && is_ascii(ext)) {
      const uint64_t code = pack(ext, true);
      const auto at =
          std::lower_bound(short_.begin(), short_.end(), std::pair<uint64_t, uint32_t>{code, 0});
      if (at != short_.end() && at->first == code) return at->second;
      return std::nullopt;
    }
    if (!is_valid_utf8(ext)) return std::nullopt;
    const auto found = lookup_.find(to_lower(ext));
    if (found == lookup_.end()) return std::nullopt;
    return found->second;
  }

  CatalogueBuilder builder_;
  bool recursive_;
  bool below_only_;
  // Views into the builder's extension list, which no longer changes.
  std::unordered_map<std::string_view, uint32_t> lookup_;
  // The short ASCII ones among them as numbers (their bytes, big-endian), sorted.
  std::vector<std::pair<uint64_t, uint32_t>> short_;
};

}  // namespace

std::vector<std::string> accepted_extensions(bool raw, std::span<const std::string> extra) {
  std::vector<std::string> out;
  if (!raw) {
    out.assign(kJpegExtensions.begin(), kJpegExtensions.end());
    return out;
  }
  out.assign(kRawExtensions.begin(), kRawExtensions.end());
  // One hash lookup per extra keeps a long list linear.
  std::unordered_set<std::string> seen(out.begin(), out.end());
  for (const auto& e : extra) {
    std::string lower = to_lower(e);
    if (seen.insert(lower).second) out.push_back(std::move(lower));
  }
  return out;
}

namespace {

std::expected<Catalogue, std::string> walk_catalogue(const std::string& folder,
                                                     std::span<const std::string> accepted,
                                                     bool recursive, bool below_only) {
  const auto info = os::info(folder, /*follow_links=*/true);
  if (!info) return std::unexpected("Folder not found: " + folder);
  if (info->kind != os::Kind::folder) {
    return std::unexpected("Specified path is not a folder: " + folder);
  }
  try {
    Walker walker(folder, accepted, recursive, below_only);
    if (auto root = os::open_folder(folder)) walker.walk(*root, std::string());
    return std::move(walker).finish();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Scan process terminated unexpectedly: ") + e.what());
  }
}

}  // namespace

std::expected<Catalogue, std::string> scan_catalogue(const std::string& folder,
                                                     std::span<const std::string> accepted,
                                                     bool recursive) {
  return walk_catalogue(folder, accepted, recursive, false);
}

std::expected<Catalogue, std::string> scan_subfolders_catalogue(
    const std::string& folder, std::span<const std::string> accepted) {
  return walk_catalogue(folder, accepted, true, true);
}

std::expected<Catalogue, std::string> scan_source_catalogue(const std::string& path,
                                                            SourceType type,
                                                            std::span<const std::string> extra_raw,
                                                            bool recursive) {
  if (type == SourceType::list) return std::unexpected("Use parse_list_file for list-type source");
  return scan_catalogue(path, accepted_extensions(type == SourceType::raw, extra_raw), recursive);
}

std::expected<Catalogue, std::string> scan_target_catalogue(const std::string& path,
                                                            TargetType type,
                                                            std::span<const std::string> extra_raw,
                                                            bool recursive) {
  return scan_catalogue(path, accepted_extensions(type == TargetType::raw, extra_raw), recursive);
}

std::vector<FileEntry> file_entries(const Catalogue& catalogue) {
  std::vector<FileEntry> out;
  out.reserve(catalogue.size());
  for (size_t i = 0; i < catalogue.size(); ++i) out.push_back(catalogue.entry(i));
  return out;
}

namespace {
std::expected<std::vector<FileEntry>, std::string> entries_of(
    std::expected<Catalogue, std::string>&& c) {
  if (!c) return std::unexpected(std::move(c.error()));
  try {
    return file_entries(*c);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Scan process terminated unexpectedly: ") + e.what());
  }
}
}  // namespace

std::expected<std::vector<FileEntry>, std::string> scan_folder(
    const std::string& folder, std::span<const std::string> accepted, bool recursive) {
  return entries_of(scan_catalogue(folder, accepted, recursive));
}

std::expected<std::vector<FileEntry>, std::string> scan_source_folder(
    const std::string& path, SourceType type, std::span<const std::string> extra_raw,
    bool recursive) {
  return entries_of(scan_source_catalogue(path, type, extra_raw, recursive));
}

std::expected<std::vector<FileEntry>, std::string> scan_target_folder(
    const std::string& path, TargetType type, std::span<const std::string> extra_raw,
    bool recursive) {
  return entries_of(scan_target_catalogue(path, type, extra_raw, recursive));
}

}  // namespace fernsift
