// A temporary folder for one test, filled from a literal list of paths and contents, and
// removed with everything in it when the test ends.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace fernsift::testing {

class TempTree {
 public:
  struct File {
    std::string path;          // relative; a trailing '/' makes a folder
    std::string content = "";  // file content
  };

  TempTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fernsift-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
  }
  explicit TempTree(std::initializer_list<File> files) : TempTree() { add(files); }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  void add(std::initializer_list<File> files) {
    for (const auto& f : files) write(f.path, f.content);
  }

  void write(std::string_view rel, std::string_view content) {
    const auto p = root_ / std::string(rel);
    if (!rel.empty() && rel.back() == '/') {
      std::filesystem::create_directories(p);
      return;
    }
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  // Sets the last-write time of a file, with nanoseconds.
  void set_mtime(std::string_view rel, time_t sec, long nsec) const {
    const timespec times[2] = {{sec, nsec}, {sec, nsec}};
    utimensat(AT_FDCWD, path(rel).c_str(), times, 0);
  }

  std::string path(std::string_view rel = "") const {
    return rel.empty() ? root_.string() : (root_ / std::string(rel)).string();
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace fernsift::testing
