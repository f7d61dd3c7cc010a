// The walk reads each directory whole, sorts its names by bytes and visits depth first,
// pre-order, through openat/fstatat so that no path is resolved twice; files go straight into
// the compact catalogue.
#include "core/scanner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include "core/fd.hpp"
#include "core/text.hpp"

namespace fernsift {
namespace {

struct DirEntry {
  std::string name;
  unsigned char type;
};

// All entries of an open directory except "." and "..", sorted by name bytes. Takes ownership
// of fd for the listing; the caller keeps its own descriptor for openat.
std::vector<DirEntry> list_directory(int dirfd) {
  std::vector<DirEntry> out;
  const int dup_fd = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) return out;
  DIR* dir = fdopendir(dup_fd);
  if (!dir) {
    close(dup_fd);
    return out;
  }
  while (dirent* e = readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back({std::string(name), e->d_type});
  }
  closedir(dir);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

class Walker {
 public:
  Walker(const std::string& folder, std::span<const std::string> accepted, bool recursive)
      : builder_(folder, std::vector<std::string>(accepted.begin(), accepted.end())),
        recursive_(recursive) {
    const auto& extensions = builder_.extensions();
    for (size_t i = 0; i < extensions.size(); ++i) {
      lookup_.try_emplace(extensions[i], static_cast<uint32_t>(i));
    }
  }

  void walk(int dirfd, const std::string& rel) {
    const uint32_t folder = builder_.add_folder(rel);
    for (auto& e : list_directory(dirfd)) {
      unsigned char type = e.type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (fstatat(dirfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode))
          type = DT_DIR;
        else if (S_ISREG(st.st_mode))
          type = DT_REG;
        else
          continue;
      }
      if (type == DT_DIR) {
        if (!recursive_) continue;
        UniqueFd sub(
            openat(dirfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) continue;
        walk(sub.get(), rel + e.name + "/");
      } else if (type == DT_REG) {
        take_file(dirfd, folder, e.name);
      }
    }
  }

  Catalogue finish() && { return std::move(builder_).finish(); }

 private:
  void take_file(int dirfd, uint32_t folder, const std::string& name) {
    const NameParts parts = split_name(name);
    if (!parts.extension || !is_valid_utf8(*parts.extension)) return;
    const auto found = lookup_.find(to_lower(*parts.extension));
    if (found == lookup_.end()) return;

    struct stat st {};
    if (fstatat(dirfd, name.c_str(), &st, 0) != 0) return;
    builder_.add_file(folder, name, parts.stem, found->second, static_cast<uint64_t>(st.st_size),
                      st.st_mtim);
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
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) return std::unexpected("Folder not found: " + folder);
  if (!S_ISDIR(st.st_mode)) return std::unexpected("Specified path is not a folder: " + folder);
  try {
    Walker walker(folder, accepted, recursive);
    UniqueFd root(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root) walker.walk(root.get(), std::string());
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
