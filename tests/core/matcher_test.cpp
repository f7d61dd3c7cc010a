#include "core/matcher.hpp"

#include <gtest/gtest.h>

namespace fernsift {
namespace {

FileEntry entry(std::string filename, std::string basename) {
  return FileEntry{"/x/" + filename,           filename, std::move(basename), "cr3", 1,
                   "2024-01-01T00:00:00+00:00"};
}

using Names = std::vector<std::string>;
using Optionals = std::vector<std::optional<std::string>>;

TEST(Matcher, PairsByBasenameInSelectionOrder) {
  const std::vector<FileEntry> target{entry("IMG_1.CR3", "img_1"), entry("IMG_2.CR3", "img_2")};
  const auto r = match_files(Names{"img_2", "img_9", "img_1"},
                             Optionals{"IMG_2.JPG", "IMG_9.JPG", "IMG_1.HEIC"}, target);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_TRUE(r[0].matched);
  EXPECT_EQ(r[0].target, target[1]);
  EXPECT_EQ(r[0].sourceFilename, "IMG_2.JPG");
  EXPECT_FALSE(r[1].matched);
  EXPECT_FALSE(r[1].target.has_value());
  EXPECT_EQ(r[1].sourceFilename, "IMG_9.JPG");
  EXPECT_EQ(r[2].target, target[0]);
}

TEST(Matcher, LastEntryWinsOnEqualBasenames) {
  std::vector<FileEntry> target{entry("IMG_1.CR2", "img_1"), entry("IMG_1.DNG", "img_1")};
  EXPECT_EQ(match_files(Names{"img_1"}, Optionals{std::nullopt}, target)[0].target->filename,
            "IMG_1.DNG");
  std::reverse(target.begin(), target.end());
  EXPECT_EQ(match_files(Names{"img_1"}, Optionals{std::nullopt}, target)[0].target->filename,
            "IMG_1.CR2");
}

TEST(Matcher, ShorterListBoundsTheAnswer) {
  const std::vector<FileEntry> target{entry("A.CR3", "a")};
  EXPECT_EQ(match_files(Names{"a", "b", "c"}, Optionals{"A.jpg"}, target).size(), 1u);
  EXPECT_EQ(match_files(Names{"a"}, Optionals{"A.jpg", "B.jpg"}, target).size(), 1u);
  EXPECT_TRUE(match_files(Names{}, Optionals{"A.jpg"}, target).empty());
}

TEST(Matcher, EmptyTargetLeavesEveryNameUnmatched) {
  const auto r = match_files(Names{"a", "b"}, Optionals{std::nullopt, std::nullopt}, {});
  ASSERT_EQ(r.size(), 2u);
  for (const auto& m : r) {
    EXPECT_FALSE(m.matched);
    EXPECT_FALSE(m.target);
    EXPECT_FALSE(m.sourceFilename);
  }
}

TEST(Matcher, ComparesBytesExactly) {
  const std::vector<FileEntry> target{entry("IMG_1.CR3", "img_1")};
  const auto r = match_files(Names{"IMG_1", "img_1 ", "img_1", "img_1"},
                             Optionals{std::nullopt, std::nullopt, "a.jpg", "b.heic"}, target);
  EXPECT_FALSE(r[0].matched);
  EXPECT_FALSE(r[1].matched);
  // A repeated name gives its own result each time, with its own file name.
  EXPECT_TRUE(r[2].matched);
  EXPECT_TRUE(r[3].matched);
  EXPECT_EQ(r[2].target, r[3].target);
  EXPECT_EQ(r[3].sourceFilename, "b.heic");
}

}  // namespace
}  // namespace fernsift
