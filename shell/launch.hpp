// The paths the program was started with ("Open with Fernsift", `fernsift PATH...`): each one
// made absolute and sorted by what the page does with it, a folder to search or a list file.
// Looks at the file system only; the page loads them as if they had been chosen in its steps.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fernsift::shell {

struct LaunchPath {
  enum class Kind { folder, list };
  std::string path;
  Kind kind = Kind::folder;
};

// A folder is a folder to search; any other file is a list. A path that does not exist counts
// as a list when it ends in ".txt" (any case) and as a folder otherwise, so that the page's
// load reports it missing in the step the user meant.
std::vector<LaunchPath> read_launch_paths(std::span<const char* const> args,
                                          std::string_view working_dir);

// The JSON array the page reads: [{"path":…,"kind":"folder"|"list"}, …].
std::string launch_paths_json(std::span<const LaunchPath> paths);

}  // namespace fernsift::shell
