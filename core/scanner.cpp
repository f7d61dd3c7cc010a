// The walk reads each folder whole, sorts its names by bytes and visits depth first, pre-order,
// through folder handles (the OS seam) so that no path is resolved twice; files go straight
// into the compact catalogue.
#include "core/scanner.hpp"

#include <algorithm>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include "core/os/os.hpp"
#include "core/text.hpp"

namespace fernsift {
namespace {

class Walker {
 public:
  Walker(const std::string& folder, std::span<const std::string> accepted, bool recursive)
      : builder_(folder, std::vector<std::string>(accepted.begin(), accepted.end())),
        recursive_(recursive) {
    builder_.set_recursive(recursive);
    const auto& extensions = builder_.extensions();
    for (size_t i = 0; i < extensions.size(); ++i) {
      lookup_.try_emplace(extensions[i], static_cast<uint32_t>(i));
    }
  }

  void walk(const os::Folder& folder, const std::string& rel) {
    const uint32_t index = builder_.add_folder(rel);
    auto listed = os::list_folder(folder);
    if (!listed) return;
    std::sort(listed->begin(), listed->end(),
              [](const os::Entry& a, const os::Entry& b) { return a.name < b.name; });
    for (const auto& e : *listed) {
      if (e.kind == os::Kind::folder) {
        if (!recursive_) continue;
        auto sub = os::open_folder_at(folder, e.name);
        if (!sub) continue;
        walk(*sub, rel + e.name + "/");
      } else if (e.kind == os::Kind::regular) {
        take_file(folder, index, e.name);
      }
    }
  }

  Catalogue finish() && { return std::move(builder_).finish(); }

 private:
  void take_file(const os::Folder& folder, uint32_t index, const std::string& name) {
    const NameParts parts = split_name(name);
    if (!parts.extension) return;
    const auto found = find_extension(*parts.extension);
    if (found == lookup_.end()) return;

    const auto info = os::info_at(folder, name, /*follow_links=*/true);
    if (!info) return;
    timespec modified{};
    modified.tv_sec = static_cast<time_t>(info->modified.seconds);
    modified.tv_nsec = static_cast<long>(info->modified.nanoseconds);
    builder_.add_file(index, name, parts.stem, found->second, info->size, modified);
  }

  // The accepted extension a file's extension reads as, lowercased; ASCII (every camera's)
  // is lowered in place without an allocation.
  std::unordered_map<std::string_view, uint32_t>::const_iterator find_extension(
      std::string_view extension) const {
    char lower[16];
    if (extension.size() <= sizeof lower &&
        std::all_of(extension.begin(), extension.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      for (size_t i = 0; i < extension.size(); ++i) {
        const char c = extension[i];
        lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      }
      return lookup_.find(std::string_view(lower, extension.size()));
    }
    if (!is_valid_utf8(extension)) return lookup_.end();
    return lookup_.find(to_lower(extension));
  }

  CatalogueBuilder builder_;
  bool recursive_;
  // Views into the builder's extension list, which no longer changes.
  std::unordered_map<std::string_view, uint32_t> lookup_;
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

std::expected<Catalogue, std::string> scan_catalogue(const std::string& folder,
                                                     std::span<const std::string> accepted,
                                                     bool recursive) {
  const auto info = os::info(folder, /*follow_links=*/true);
  if (!info) return std::unexpected("Folder not found: " + folder);
  if (info->kind != os::Kind::folder) {
    return std::unexpected("Specified path is not a folder: " + folder);
  }
  try {
    Walker walker(folder, accepted, recursive);
    if (auto root = os::open_folder(folder)) walker.walk(*root, std::string());
    return std::move(walker).finish();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Scan process terminated unexpectedly: ") + e.what());
  }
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
