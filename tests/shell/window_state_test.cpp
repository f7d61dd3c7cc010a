/*
 * Checks how a window's size, position and maximized flag are read from key=value text and survive
 * being stored. The table hands texts straight to parse_geometry, while the file test goes through
 * geometry_path, store_geometry and load_geometry in a folder of its own. Both use a minimum size
 * of 520 by 500. Text that gives no usable size and a file that does not exist both come back as
 * nullopt.
 */
#include "shell/window_state.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fernsift::shell {
namespace {

struct ParseCase {
  const char* label;
  const char* text;
  std::optional<WindowGeometry> want;
};

class ParseGeometry : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseGeometry, ReadsWhatWasStored) {
  EXPECT_EQ(parse_geometry(GetParam().text, 520, 500), GetParam().want);
}

// A position counts only when x and y are both there. A size that is too small is raised, 100 by
// 100 to 520 by 500, but a zero, absurdly large or absent one rejects the whole text.
INSTANTIATE_TEST_SUITE_P(
    Texts, ParseGeometry,
    ::testing::Values(ParseCase{"full", "width=700\nheight=900\nx=10\ny=-20\nmaximized=1\n",
                                WindowGeometry{700, 900, 10, -20, true}},
                      ParseCase{"no_position", "width=700\nheight=900\n",
                                WindowGeometry{700, 900, std::nullopt, std::nullopt, false}},
                      ParseCase{"half_a_position", "width=700\nheight=900\nx=5\n",
                                WindowGeometry{700, 900, std::nullopt, std::nullopt, false}},
                      ParseCase{"below_the_minimum", "width=100\nheight=100\n",
                                WindowGeometry{520, 500, std::nullopt, std::nullopt, false}},
                      ParseCase{"unknown_and_broken_lines",
                                "colour=red\nwidth=600x\nwidth=640\nheight=700\n",
                                WindowGeometry{640, 700, std::nullopt, std::nullopt, false}},
                      ParseCase{"no_height", "width=700\n", std::nullopt},
                      ParseCase{"zero", "width=0\nheight=700\n", std::nullopt},
                      ParseCase{"beyond_any_screen", "width=99999999\nheight=700\n", std::nullopt},
                      ParseCase{"empty", "", std::nullopt}),
    [](const auto& row) { return std::string(row.param.label); });

TEST(WindowGeometryFile, RoundTripsAndReplacesTheOldFile) {
  const auto dir = std::filesystem::temp_directory_path() / "fernsift-window-state-test";
  // The folder has a fixed name, so leftovers of an interrupted run would make the first load
  // below find a file.
  std::filesystem::remove_all(dir);
  const std::string path = geometry_path(dir.string(), "org.example.Test");
  EXPECT_EQ(load_geometry(path, 520, 500), std::nullopt);

  const WindowGeometry first{800, 600, 30, 40, false};
  ASSERT_TRUE(store_geometry(path, first));
  EXPECT_EQ(load_geometry(path, 520, 500), first);
  // Has no position, unlike the first, so an x or y left over from the old file would show up in
  // the comparison.
  const WindowGeometry second{1024, 768, std::nullopt, std::nullopt, true};
  ASSERT_TRUE(store_geometry(path, second));
  EXPECT_EQ(load_geometry(path, 520, 500), second);
  EXPECT_FALSE(std::filesystem::exists(path + ".new"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace fernsift::shell
