// The paths the window is started with: made absolute, and sorted into folders to search and
// list files by what is on disk (or, for a path that is not there, by its name).
#include "shell/launch.hpp"

#include <gtest/gtest.h>

#include "support/temp_tree.hpp"

namespace fernsift::shell {
namespace {

using testing::TempTree;

TEST(LaunchPaths, KindFromTheDiskOrTheNameAndAbsolutePaths) {
  TempTree tree({{"card/", ""}, {"picks.TXT", "a"}, {"notes.md", "b"}});
  const std::string cwd = tree.path();
  const char* args[] = {"card", "picks.TXT", "notes.md",           "gone.txt",
                        "gone", "",          "/elsewhere/list.Txt"};
  const auto paths = read_launch_paths(args, cwd + "/");
  using K = LaunchPath::Kind;
  const std::vector<std::pair<std::string, K>> expected = {
      {cwd + "/card", K::folder},   {cwd + "/picks.TXT", K::list},
      {cwd + "/notes.md", K::list}, {cwd + "/gone.txt", K::list},
      {cwd + "/gone", K::folder},   {"/elsewhere/list.Txt", K::list}};
  ASSERT_EQ(paths.size(), expected.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(paths[i].path, expected[i].first);
    EXPECT_EQ(paths[i].kind, expected[i].second) << paths[i].path;
  }
  EXPECT_EQ(launch_paths_json(std::span(paths).first(2)),
            R"([{"path":")" + cwd + R"(/card","kind":"folder"},{"path":")" + cwd +
                R"(/picks.TXT","kind":"list"}])");
}

}  // namespace
}  // namespace fernsift::shell
