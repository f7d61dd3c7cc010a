// The walk reads each directory whole, sorts its names by bytes and visits depth first,
// pre-order, through openat/fstatat so that no path is resolved twice.
#include "core/scanner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <numeric>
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
      : accepted_(accepted.begin(), accepted.end()), recursive_(recursive) {
    prefix_ = folder;
    if (!prefix_.empty() && prefix_.back() != '/') prefix_.push_back('/');
  }

  void walk(int dirfd, const std::string& rel) {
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
        take_file(dirfd, rel, e.name);
      }
    }
  }

  std::vector<FileEntry> take_sorted() && {
    std::vector<size_t> order(entries_.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [this](size_t a, size_t b) { return keys_[a] < keys_[b]; });
    // Apply the permutation in place, cycle by cycle, so no second list is built.
    for (size_t i = 0; i < order.size(); ++i) {
      size_t current = i;
      while (order[current] != i) {
        const size_t next = order[current];
        std::swap(entries_[current], entries_[next]);
        order[current] = current;
        current = next;
      }
      order[current] = current;
    }
    return std::move(entries_);
  }

 private:
  void take_file(int dirfd, const std::string& rel, const std::string& name) {
    const NameParts parts = split_name(name);
    if (!parts.extension || !is_valid_utf8(*parts.extension)) return;
    std::string ext = to_lower(*parts.extension);
    if (!accepted_.contains(ext)) return;

    struct stat st {};
    if (fstatat(dirfd, name.c_str(), &st, 0) != 0) return;

    FileEntry entry;
    const bool valid_name = is_valid_utf8(name);
    entry.path = sanitize_utf8(prefix_ + rel + name);
    if (valid_name) {
      entry.filename = name;
      entry.basename = to_lower(parts.stem);
    }
    entry.extension = std::move(ext);
    entry.size = static_cast<uint64_t>(st.st_size);
    entry.modified = format_rfc3339(st.st_mtim);
    keys_.push_back(valid_name ? to_lower(entry.filename) : std::string());
    entries_.push_back(std::move(entry));
  }

  std::unordered_set<std::string_view> accepted_;
  bool recursive_;
  std::string prefix_;
  std::vector<FileEntry> entries_;
  std::vector<std::string> keys_;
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

std::expected<std::vector<FileEntry>, std::string> scan_folder(
    const std::string& folder, std::span<const std::string> accepted, bool recursive) {
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) return std::unexpected("Folder not found: " + folder);
  if (!S_ISDIR(st.st_mode)) return std::unexpected("Specified path is not a folder: " + folder);
  try {
    Walker walker(folder, accepted, recursive);
    UniqueFd root(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root) walker.walk(root.get(), std::string());
    return std::move(walker).take_sorted();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Scan process terminated unexpectedly: ") + e.what());
  }
}

std::expected<std::vector<FileEntry>, std::string> scan_source_folder(
    const std::string& path, SourceType type, std::span<const std::string> extra_raw,
    bool recursive) {
  if (type == SourceType::list) return std::unexpected("Use parse_list_file for list-type source");
  return scan_folder(path, accepted_extensions(type == SourceType::raw, extra_raw), recursive);
}

std::expected<std::vector<FileEntry>, std::string> scan_target_folder(
    const std::string& path, TargetType type, std::span<const std::string> extra_raw,
    bool recursive) {
  return scan_folder(path, accepted_extensions(type == TargetType::raw, extra_raw), recursive);
}

std::string format_rfc3339(const timespec& t) {
  struct tm utc {};
  gmtime_r(&t.tv_sec, &utc);
  const long year = static_cast<long>(utc.tm_year) + 1900;
  char buf[64];
  int n = 0;
  if (year >= 0 && year <= 9999) {
    n = std::snprintf(buf, sizeof buf, "%04ld", year);
  } else {
    n = std::snprintf(buf, sizeof buf, "%+05ld", year);
  }
  std::string out(buf, static_cast<size_t>(n));
  n = std::snprintf(buf, sizeof buf, "-%02d-%02dT%02d:%02d:%02d", utc.tm_mon + 1, utc.tm_mday,
                    utc.tm_hour, utc.tm_min, utc.tm_sec);
  out.append(buf, static_cast<size_t>(n));
  const long ns = t.tv_nsec;
  if (ns != 0) {
    if (ns % 1000000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03ld", ns / 1000000);
    } else if (ns % 1000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06ld", ns / 1000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09ld", ns);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  out += "+00:00";
  return out;
}

}  // namespace fernsift
