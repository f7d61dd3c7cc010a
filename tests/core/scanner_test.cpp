#include "core/scanner.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_tree.hpp"

namespace fernsift {
namespace {

using testing::TempTree;

std::vector<std::string> filenames(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.filename);
  return out;
}

std::vector<std::string> rel_paths(const TempTree& tree, const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path.substr(tree.path().size() + 1));
  return out;
}

TEST(AcceptedExtensions, ExtrasOnlyForRawDeduplicatedAndLowercased) {
  const std::vector<std::string> extra{"NEF", "xyz", "xyz"};
  const auto raw = accepted_extensions(true, extra);
  ASSERT_EQ(raw.size(), 13u);
  EXPECT_EQ(raw.back(), "xyz");
  EXPECT_EQ(accepted_extensions(false, extra).size(), 6u);
  // No other normalisation: a leading dot stays and never matches a real extension.
  EXPECT_EQ(accepted_extensions(true, std::vector<std::string>{".XYZ"}).back(), ".xyz");
}

TEST(Scanner, PicksTheKindAndBuildsEntries) {
  TempTree tree({{"IMG_1.JPG", "12345"}, {"img_2.jpeg"}, {"IMG_3.CR3", "raw"}});
  tree.set_mtime("IMG_1.JPG", 1709972130, 0);  // 2024-03-09T08:15:30Z

  auto jpeg = scan_target_folder(tree.path(), TargetType::jpeg, {}, false);
  ASSERT_TRUE(jpeg) << jpeg.error();
  ASSERT_EQ(jpeg->size(), 2u);
  const FileEntry& first = (*jpeg)[0];
  EXPECT_EQ(first.path, tree.path() + "/IMG_1.JPG");
  EXPECT_EQ(first.filename, "IMG_1.JPG");
  EXPECT_EQ(first.basename, "img_1");
  EXPECT_EQ(first.extension, "jpg");
  EXPECT_EQ(first.size, 5u);
  EXPECT_EQ(first.modified, "2024-03-09T08:15:30+00:00");
  EXPECT_EQ((*jpeg)[1].extension, "jpeg");
  EXPECT_EQ((*jpeg)[1].basename, "img_2");

  auto raw = scan_source_folder(tree.path(), SourceType::raw, {}, false);
  ASSERT_TRUE(raw);
  EXPECT_EQ(filenames(*raw), std::vector<std::string>{"IMG_3.CR3"});
}

TEST(Scanner, ExtensionRuleDecidesWhatIsListed) {
  TempTree tree({{"photo.HEIC"},
                 {"photo.heif"},
                 {"photo.tif"},
                 {"photo"},
                 {"photo."},
                 {".jpg"},
                 {"._IMG_0001.JPG"},
                 {"IMG_0001.CR3.jpg.txt"},
                 {"dir.jpg/"}});
  auto r = scan_source_folder(tree.path(), SourceType::jpeg, {}, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(filenames(*r),
            (std::vector<std::string>{"._IMG_0001.JPG", "photo.HEIC", "photo.heif"}));
  EXPECT_EQ((*r)[0].basename, "._img_0001");
}

TEST(Scanner, ExtraRawExtensionsListNewKinds) {
  TempTree tree({{"a.xyz"}, {"b.XYZ"}, {"c.nef"}});
  const std::vector<std::string> extra{"NEF", "xyz", "xyz"};
  auto raw = scan_target_folder(tree.path(), TargetType::raw, extra, false);
  ASSERT_TRUE(raw);
  EXPECT_EQ(filenames(*raw), (std::vector<std::string>{"a.xyz", "b.XYZ", "c.nef"}));
  auto jpeg = scan_target_folder(tree.path(), TargetType::jpeg, extra, false);
  ASSERT_TRUE(jpeg);
  EXPECT_TRUE(jpeg->empty());
}

TEST(Scanner, RecursionDepthAndLinks) {
  TempTree tree({{"top.arw"}, {"sub/inner.arw"}, {"sub/deeper/deep.arw"}, {"outside/o.arw"}});
  ASSERT_EQ(symlink((tree.path() + "/outside").c_str(), (tree.path() + "/sub/link-dir").c_str()),
            0);
  ASSERT_EQ(symlink((tree.path() + "/top.arw").c_str(), (tree.path() + "/sub/link.arw").c_str()),
            0);

  auto flat = scan_target_folder(tree.path() + "/sub", TargetType::raw, {}, false);
  ASSERT_TRUE(flat);
  EXPECT_EQ(filenames(*flat), std::vector<std::string>{"inner.arw"});

  auto deep = scan_target_folder(tree.path() + "/sub", TargetType::raw, {}, true);
  ASSERT_TRUE(deep);
  EXPECT_EQ(filenames(*deep), (std::vector<std::string>{"deep.arw", "inner.arw"}));

  // A link given as the folder itself is followed.
  ASSERT_EQ(symlink((tree.path() + "/sub").c_str(), (tree.path() + "/via-link").c_str()), 0);
  auto via = scan_target_folder(tree.path() + "/via-link", TargetType::raw, {}, false);
  ASSERT_TRUE(via);
  EXPECT_EQ(filenames(*via), std::vector<std::string>{"inner.arw"});
}

TEST(Scanner, EqualLowercasedNamesKeepWalkOrder) {
  TempTree tree({{"B/X.ARW"}, {"A/x.arw"}, {"IMG_1.ARW"}, {"A/IMG_1.ARW"}, {"a/img_1.arw"}});
  auto r = scan_target_folder(tree.path(), TargetType::raw, {}, true);
  ASSERT_TRUE(r);
  // Sorted by lowercased file name; ties in walk order (byte order: "A" < "B" < "IMG_1.ARW" < "a").
  EXPECT_EQ(rel_paths(tree, *r), (std::vector<std::string>{"A/IMG_1.ARW", "IMG_1.ARW",
                                                           "a/img_1.arw", "A/x.arw", "B/X.ARW"}));
}

TEST(Scanner, BaseNameLowercasesTheStemAlone) {
  // Lowercased whole, the sigma before the dot is not final ("ασ.cr3"); the stem alone ends in
  // a final sigma ("ας"), and that is the base name names are matched by.
  TempTree tree({{"ΑΣ.CR3"}, {"ασα.cr3"}});
  auto r = scan_target_folder(tree.path(), TargetType::raw, {}, false);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].filename, "ΑΣ.CR3");
  EXPECT_EQ((*r)[0].basename, "ας");
  EXPECT_EQ((*r)[1].basename, "ασα");
}

TEST(Scanner, TrailingSeparatorIsNotDoubled) {
  TempTree tree({{"IMG.CR2"}});
  auto r = scan_target_folder(tree.path() + "/", TargetType::raw, {}, false);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].path, tree.path() + "/IMG.CR2");
}

TEST(Scanner, InvalidUnicodeNameIsListedWithEmptyNames) {
  TempTree tree({{"ok.dng"}});
  tree.write("bad\xFF.dng", "x");
  auto r = scan_target_folder(tree.path(), TargetType::raw, {}, false);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].filename, "");  // empty sort key comes first
  EXPECT_EQ((*r)[0].basename, "");
  EXPECT_EQ((*r)[0].path, tree.path() + "/bad\xEF\xBF\xBD.dng");
  EXPECT_EQ((*r)[1].filename, "ok.dng");
}

TEST(Scanner, ErrorTexts) {
  TempTree tree({{"file.jpg"}});
  const std::string missing = tree.path() + "/nope";
  EXPECT_EQ(scan_target_folder(missing, TargetType::jpeg, {}, false).error(),
            "Folder not found: " + missing);
  const std::string file = tree.path() + "/file.jpg";
  EXPECT_EQ(scan_source_folder(file, SourceType::jpeg, {}, false).error(),
            "Specified path is not a folder: " + file);
  EXPECT_EQ(scan_source_folder(missing, SourceType::list, {}, false).error(),
            "Use parse_list_file for list-type source");
  auto empty = scan_target_folder(tree.path(), TargetType::raw, {}, true);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

struct TimeCase {
  const char* name;
  time_t sec;
  long nsec;
  std::string_view text;
};

class Rfc3339 : public ::testing::TestWithParam<TimeCase> {};

TEST_P(Rfc3339, FractionDigitsFollowThePrecision) {
  EXPECT_EQ(format_rfc3339({GetParam().sec, GetParam().nsec}), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Rfc3339,
    ::testing::Values(TimeCase{"WholeSecond", 1709972130, 0, "2024-03-09T08:15:30+00:00"},
                      TimeCase{"Millis", 1709972130, 500000000, "2024-03-09T08:15:30.500+00:00"},
                      TimeCase{"Micros", 1709972130, 123400000, "2024-03-09T08:15:30.123400+00:00"},
                      TimeCase{"Nanos", 1709972130, 123456700,
                               "2024-03-09T08:15:30.123456700+00:00"},
                      TimeCase{"OddNanos", 1709972130, 1, "2024-03-09T08:15:30.000000001+00:00"},
                      TimeCase{"Epoch", 0, 0, "1970-01-01T00:00:00+00:00"},
                      TimeCase{"BeforeEpoch", -1, 0, "1969-12-31T23:59:59+00:00"},
                      TimeCase{"YearTenThousand", 253402300800, 0, "+10000-01-01T00:00:00+00:00"},
                      TimeCase{"NegativeYear", -62198755200, 0, "-0001-01-01T00:00:00+00:00"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Scanner, ModifiedCarriesNanoseconds) {
  TempTree tree({{"a.rw2"}});
  tree.set_mtime("a.rw2", 1709972130, 123456700);
  auto r = scan_target_folder(tree.path(), TargetType::raw, {}, false);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].modified, "2024-03-09T08:15:30.123456700+00:00");
}

}  // namespace
}  // namespace fernsift
