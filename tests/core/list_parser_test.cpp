/*
 * Feeds list text to the parser and compares the selection names it yields, in order, with a table
 * whose rows each become a named test. Further tests cover the report of repeated names, text in
 * other encodings, and the error texts for paths, the one place where a TempTree on disk is
 * needed. A failed parse is told apart from an empty list: the first carries an error text, the
 * second is a success with no names.
 */
#include "core/list_parser.hpp"

#include <gtest/gtest.h>

#include "support/temp_tree.hpp"

using namespace std::string_view_literals;
namespace fernsift {
namespace {

using testing::TempTree;
using Names = std::vector<std::string>;

struct ListCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters and digits.
  const char* name;
  std::string_view content;
  Names names;
};

class ListText : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListText, YieldsSelectionNames) {
  auto r = parse_list_text(GetParam().content);
  // Stops the test on a failed parse, so that *r is read only when there is a value.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, GetParam().names);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ListText,
    ::testing::Values(
        ListCase{"BomAndCrLf",
                 "\xEF\xBB\xBFIMG_0001.JPG\r\n\r\nIMG_0002.cr3\r\n",
                 {"img_0001", "img_0002"}},
        // Each distinct name once, where it first occurs.
        ListCase{"SameNameThreeWays",
                 "  DSC_0100  \nDSC_0100.NEF\nC:\\Shoot\\dsc_0100.jpg\nDSC_0101",
                 {"dsc_0100", "dsc_0101"}},
        ListCase{"CommasSemicolonsTabs",
                 "IMG_3.jpg, IMG_1.jpg;IMG_2.CR3\tIMG_4\n,;\t\nIMG_5.jpg,\n",
                 {"img_3", "img_1", "img_2", "img_4", "img_5"}},
        // A decomposed "é" (e + U+0301) and the composed one are one name.
        ListCase{"NormalisedToNfc", "Caf\x65\xCC\x81.jpg\nCAF\xC3\x89.CR3\n", {"caf\xC3\xA9"}},
        ListCase{"Comments", "# picked by client\n   #IMG_9.JPG\nIMG#9.JPG\n", {"img#9"}},
        ListCase{"StemRule",
                 ".hidden\narchive.tar.gz\nIMG_0001\n.\n",
                 {".hidden", "archive.tar", "img_0001", "."}},
        ListCase{"DriveRootAlone", "C:\\\nD:/\n", {"c:\\", "d:/"}},
        ListCase{"Paths",
                 "/home/me/shoot/IMG_1.jpg\nshoot\\day1\\IMG_2.CR3\n"
                 "shoot/IMG_3.jpg/\nshoot/IMG_4.jpg/.\nC:IMG_5.jpg\n",
                 {"img_1", "img_2", "img_3", "img_4", "img_5"}},
        ListCase{"DotDotGivesWholeLine", "shoot/..\n", {"shoot/."}},
        ListCase{"WhiteSpace",
                 "IMG_1.jpg\t\nIMG_2.jpg\xE3\x80\x80\nIMG 3.jpg\n\xC2\xA0\n",
                 {"img_1", "img_2", "img 3"}},
        ListCase{"CrOnly", "A.jpg\rB.jpg\rC.jpg", {"a", "b", "c"}},
        ListCase{"UnicodeLowercase", "ΟΔΟΣ.JPG\n\xC4\xB0MG.jpg\n", {"οδος", "i\xCC\x87mg"}},
        ListCase{"OnlyComments", "# a\n\n   \n#b", {}}, ListCase{"Empty", "", {}},
        ListCase{"EmptyAfterStem", "..\n", {"."}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ListText, NotesEachRepeatWithItsLines) {
  const auto r = parse_list_details("IMG_1.jpg\n# c\nIMG_2.jpg, img_1.CR3\nIMG_2\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->names, (Names{"img_1", "img_2"}));
  ASSERT_EQ(r->duplicates.size(), 2u);
  EXPECT_EQ(r->duplicates[0].name, "img_1");
  EXPECT_EQ(r->duplicates[0].line, 3u);
  EXPECT_EQ(r->duplicates[0].first_line, 1u);
  EXPECT_EQ(r->duplicates[1].name, "img_2");
  EXPECT_EQ(r->duplicates[1].line, 4u);
  EXPECT_EQ(r->duplicates[1].first_line, 3u);
}

TEST(ListText, RefusesAnythingButUtf8) {
  // The sv suffix keeps all eight bytes of this UTF-16 text. As a plain C string it would end at
  // the first zero byte, after three.
  EXPECT_EQ(parse_list_text("\xFF\xFEI\0M\0G\0"sv).error(), "File encoding is not UTF-8");
  // 0x8E is a continuation byte in UTF-8 and cannot begin a character.
  EXPECT_EQ(parse_list_text("\x8e\xca\x90\x5e.jpg").error(), "File encoding is not UTF-8");
  EXPECT_TRUE(parse_list_text("plain ascii.jpg"));
}

TEST(ListFile, ErrorTexts) {
  TempTree tree({{"list.txt", "IMG_1.JPG\n"}, {"folder/"}});
  auto ok = parse_list_file(tree.path("list.txt"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, Names{"img_1"});
  const std::string missing = tree.path("missing.txt");
  EXPECT_EQ(parse_list_file(missing).error(), "File not found: " + missing);
  EXPECT_EQ(parse_list_file(tree.path("folder")).error(),
            "Specified path is not a file: " + tree.path("folder"));
}

}  // namespace
}  // namespace fernsift
