/*
 * Turns command-line arguments into classified paths, then into the JSON text that main passes to
 * launch_script for the page. Both functions keep the order of the arguments and leave duplicates
 * in.
 */
#include "shell/launch.hpp"

#include <sys/stat.h>

#include "core/json_writer.hpp"

namespace fernsift::shell {
namespace {

bool ends_with_txt(std::string_view path) {
  if (path.size() < 4) return false;
  std::string tail(path.substr(path.size() - 4));
  for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return tail == ".txt";
}

}  // namespace

std::vector<LaunchPath> read_launch_paths(std::span<const char* const> args,
                                          std::string_view working_dir) {
  std::vector<LaunchPath> out;
  for (const char* arg : args) {
    if (!arg || !*arg) continue;
    LaunchPath p;
    p.path = arg;
    // A relative path is only prefixed, not normalised: "../a" under "/home/u" becomes
    // "/home/u/../a". An empty working_dir counts as the root.
    if (p.path.front() != '/') {
      std::string absolute(working_dir);
      if (absolute.empty() || absolute.back() != '/') absolute += '/';
      p.path = absolute + p.path;
    }
    struct stat st {};
    // stat follows symbolic links, so a link to a directory is a folder. Any failure, not just a
    // missing path, falls to the name test.
    if (::stat(p.path.c_str(), &st) == 0) {
      p.kind = S_ISDIR(st.st_mode) ? LaunchPath::Kind::folder : LaunchPath::Kind::list;
    } else {
      p.kind = ends_with_txt(p.path) ? LaunchPath::Kind::list : LaunchPath::Kind::folder;
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::string launch_paths_json(std::span<const LaunchPath> paths) {
  JsonWriter w;
  w.begin_array();
  for (const auto& p : paths) {
    w.begin_object().key("path").value(p.path);
    w.key("kind").value(p.kind == LaunchPath::Kind::folder ? "folder" : "list").end_object();
  }
  w.end_array();
  return std::move(w).take();
}

}  // namespace fernsift::shell
