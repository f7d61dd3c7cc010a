/*
 * Feeds fixed strings to the text helpers and compares the results byte for byte. Lower-casing
 * runs as a parameterised table with one named test per row, while the other tests check their
 * cases inline. No state is shared, so cases can be added or reordered freely.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace fernsift {
namespace {

struct LowerCase {
  const char* name;
  std::string_view in;
  std::string_view out;
};

class ToLower : public ::testing::TestWithParam<LowerCase> {};

TEST_P(ToLower, FullUnicodeMapping) { EXPECT_EQ(to_lower(GetParam().in), GetParam().out); }

// Capital sigma becomes ς at the end of a word but σ when letters follow, even across a dot. The
// dotted İ grows from two bytes to three, so output length may differ from input length.
INSTANTIATE_TEST_SUITE_P(Table, ToLower,
                         ::testing::Values(LowerCase{"Ascii", "IMG_0001.CR3", "img_0001.cr3"},
                                           LowerCase{"FinalSigma", "ΟΔΟΣ", "οδος"},
                                           LowerCase{"SigmaBeforeDotIsNotFinal", "ΟΔΟΣ.JPG",
                                                     "οδοσ.jpg"},
                                           LowerCase{"DottedCapitalI", "\xC4\xB0MG", "i\xCC\x87mg"},
                                           LowerCase{"Latin1", "ÄÖÜ_ÉTÉ", "äöü_été"},
                                           LowerCase{"Fullwidth", "ＩＭＧ", "ｉｍｇ"},
                                           LowerCase{"JapaneseUnchanged", "写真_01", "写真_01"},
                                           LowerCase{"Empty", "", ""}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtEndsOnly) {
  EXPECT_EQ(trim_white_space("\t DSC_0100 \t"), "DSC_0100");
  EXPECT_EQ(trim_white_space("IMG 1\xE3\x80\x80"), "IMG 1");  // ideographic space
  EXPECT_EQ(trim_white_space("\xC2\xA0IMG\xC2\xA0"), "IMG");  // no-break space
  EXPECT_EQ(trim_white_space("a b"), "a b");
  EXPECT_EQ(trim_white_space(" \xE3\x80\x80 "), "");
}

TEST(SplitName, StemAndExtensionRule) {
  struct Case {
    std::string_view name, stem;
    std::optional<std::string_view> ext;
  };
  // The last dot splits the name unless it is the first character: "..jpg" splits at index 1,
  // ".jpg" not at all. "photo." has an empty extension, which is distinct from having none.
  const Case cases[] = {{"IMG_0001.CR3", "IMG_0001", "CR3"},
                        {"a.b.jpg", "a.b", "jpg"},
                        {"..jpg", ".", "jpg"},
                        {"._IMG_0001.JPG", "._IMG_0001", "JPG"},
                        {".jpg", ".jpg", std::nullopt},
                        {"photo", "photo", std::nullopt},
                        {"photo.", "photo", ""}};
  for (const auto& c : cases) {
    const auto parts = split_name(c.name);
    EXPECT_EQ(parts.stem, c.stem) << c.name;
    EXPECT_EQ(parts.extension, c.ext) << c.name;
  }
}

TEST(Utf8, ValidationAndReplacement) {
  EXPECT_TRUE(is_valid_utf8("写真.jpg"));
  EXPECT_FALSE(is_valid_utf8("\x8e\xca\x90\x5e"));  // Shift_JIS
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  // The literal is split because "\xFFb" would be read as one longer hex escape. The one bad byte
  // becomes one U+FFFD.
  EXPECT_EQ(sanitize_utf8("a\xFF"
                          "b"),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace fernsift
