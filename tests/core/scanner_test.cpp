/*
 * Runs the folder scanner on temporary trees and checks which files it lists, in what order and
 * with what fields, then checks the RFC 3339 text used for modification times. The scanner tests
 * rely on a result sorted by lowercased file name, so comparing one list of names proves both
 * content and order. The time tests use a table of fixed texts, a slower reference formatter built
 * on gmtime_r, and extreme values which that reference cannot handle.
 */
#include "core/scanner.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>

#include "support/temp_tree.hpp"

namespace fernsift {
namespace {

using testing::TempTree;

std::vector<std::string> filenames(const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.filename);
  return out;
}

// Used where several folders hold files of the same name. The added 1 drops the separator after
// the root, so each path must begin with the tree's own path, which has no trailing slash.
std::vector<std::string> rel_paths(const TempTree& tree, const std::vector<FileEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path.substr(tree.path().size() + 1));
  return out;
}

TEST(AcceptedExtensions, ExtrasOnlyForRawDeduplicatedAndLowercased) {
  const std::vector<std::string> extra{"NEF", "xyz", "xyz"};
  const auto raw = accepted_extensions(true, extra);
  // A second xyz would make this fourteen. Checking the size first also keeps back() away from an
  // empty list.
  ASSERT_EQ(raw.size(), 13u);
  EXPECT_EQ(raw.back(), "xyz");
  // Extras have no effect here, so the count is that of the built-in kinds alone.
  EXPECT_EQ(accepted_extensions(false, extra).size(), 6u);
  // No other normalisation: a leading dot stays and never matches a real extension.
  EXPECT_EQ(accepted_extensions(true, std::vector<std::string>{".XYZ"}).back(), ".xyz");
}

TEST(Scanner, PicksTheKindAndBuildsEntries) {
  TempTree tree({{"IMG_1.JPG", "12345"}, {"img_2.jpeg"}, {"IMG_3.CR3", "raw"}});
  // A fixed time makes the text of the modified field predictable, and zero nanoseconds means it
  // has no fraction.
  tree.set_mtime("IMG_1.JPG", 1709972130, 0);  // 2024-03-09T08:15:30Z

  // The last argument says whether subfolders are walked, and the empty braces mean no extra
  // extensions.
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
  // The extension is what follows the last dot, and something must stand before that dot. So
  // ".jpg" and "photo." drop out, and "IMG_0001.CR3.jpg.txt" counts as txt. The folder dir.jpg is
  // skipped although its name fits. The name starting with a dot sorts first because "." comes
  // before letters.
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
  // The same extras given for the jpeg kind add nothing, so none of the three files is listed.
  auto jpeg = scan_target_folder(tree.path(), TargetType::jpeg, extra, false);
  ASSERT_TRUE(jpeg);
  EXPECT_TRUE(jpeg->empty());
}

TEST(Scanner, RecursionDepthAndLinks) {
  TempTree tree({{"top.arw"}, {"sub/inner.arw"}, {"sub/deeper/deep.arw"}, {"outside/o.arw"}});
  // Both links sit inside sub and point outside it. The scans start at sub, so o.arw and top.arw
  // could only turn up by following a link. The links are asserted because without them the test
  // would pass and prove nothing.
  ASSERT_EQ(symlink((tree.path() + "/outside").c_str(), (tree.path() + "/sub/link-dir").c_str()),
            0);
  ASSERT_EQ(symlink((tree.path() + "/top.arw").c_str(), (tree.path() + "/sub/link.arw").c_str()),
            0);

  auto flat = scan_target_folder(tree.path() + "/sub", TargetType::raw, {}, false);
  ASSERT_TRUE(flat);
  EXPECT_EQ(filenames(*flat), std::vector<std::string>{"inner.arw"});

  auto deep = scan_target_folder(tree.path() + "/sub", TargetType::raw, {}, true);
  ASSERT_TRUE(deep);
  // Neither the linked folder nor the linked file is listed, even when subfolders are walked.
  EXPECT_EQ(filenames(*deep), (std::vector<std::string>{"deep.arw", "inner.arw"}));

  // A link given as the folder itself is followed.
  ASSERT_EQ(symlink((tree.path() + "/sub").c_str(), (tree.path() + "/via-link").c_str()), 0);
  auto via = scan_target_folder(tree.path() + "/via-link", TargetType::raw, {}, false);
  ASSERT_TRUE(via);
  EXPECT_EQ(filenames(*via), std::vector<std::string>{"inner.arw"});
}

TEST(Scanner, EqualLowercasedNamesKeepWalkOrder) {
  // Needs a file system that tells upper from lower case, because "A" and "a" are two folders
  // here.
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
  // The rule for a final sigma looks past the full stop to the next letter, so the C of CR3 would
  // make this sigma a medial one if the whole name were lowercased.
  EXPECT_EQ((*r)[0].basename, "ας");
  EXPECT_EQ((*r)[1].basename, "ασα");
}

TEST(Scanner, TrailingSeparatorIsNotDoubled) {
  TempTree tree({{"IMG.CR2"}});
  auto r = scan_target_folder(tree.path() + "/", TargetType::raw, {}, false);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  // The path is joined with a single slash although the folder was given with one at its end.
  EXPECT_EQ((*r)[0].path, tree.path() + "/IMG.CR2");
}

TEST(Scanner, InvalidUnicodeNameIsListedWithEmptyNames) {
  TempTree tree({{"ok.dng"}});
  // The byte 0xFF never occurs in valid UTF-8, so this name cannot be turned into text without
  // loss.
  tree.write("bad\xFF.dng", "x");
  auto r = scan_target_folder(tree.path(), TargetType::raw, {}, false);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].filename, "");  // empty sort key comes first
  EXPECT_EQ((*r)[0].basename, "");
  // The bad byte is shown as U+FFFD, whose UTF-8 bytes are EF BF BD. This path therefore no longer
  // names the file on disk and serves for display only.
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
  // The folder does not exist either, yet the text is about the list kind, so the kind is checked
  // before the disk.
  EXPECT_EQ(scan_source_folder(missing, SourceType::list, {}, false).error(),
            "Use parse_list_file for list-type source");
  // Finding no matching file is a success with an empty list, not an error.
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

// The fraction has 0, 3, 6 or 9 digits, the fewest that hold the value exactly: 500000000 gives
// .500, 123400000 needs six digits, and a single nanosecond needs all nine.
TEST_P(Rfc3339, FractionDigitsFollowThePrecision) {
  EXPECT_EQ(format_rfc3339({GetParam().sec, GetParam().nsec}), GetParam().text);
}

// Years 0 to 9999 have four digits and no sign. Later years carry a plus, and years before 0 a
// minus and at least four digits. One second before the epoch must fall on the previous day at
// 23:59:59, so the division into days has to round down.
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

// The formatter the catalogue had before it formatted by hand: the calendar from gmtime_r and
// every field through snprintf. Answers nothing where gmtime_r cannot represent the year.
std::optional<std::string> printf_rfc3339(const timespec& t) {
  struct tm utc {};
  // gmtime_r returns null when the year does not fit the int in struct tm.
  if (!gmtime_r(&t.tv_sec, &utc)) return std::nullopt;
  const long year = static_cast<long>(utc.tm_year) + 1900;
  char buf[64];
  std::string out;
  // The width of 5 includes the sign, so year -1 becomes "-0001" and 10000 becomes "+10000".
  int n = std::snprintf(buf, sizeof buf, year >= 0 && year <= 9999 ? "%04ld" : "%+05ld", year);
  out.append(buf, static_cast<size_t>(n));
  n = std::snprintf(buf, sizeof buf, "-%02d-%02dT%02d:%02d:%02d", utc.tm_mon + 1, utc.tm_mday,
                    utc.tm_hour, utc.tm_min, utc.tm_sec);
  out.append(buf, static_cast<size_t>(n));
  const long ns = t.tv_nsec;
  if (ns != 0) {
    // The coarsest unit is tried first, since a whole number of milliseconds is also a whole
    // number of microseconds: 120000000 must give .120 and not .120000.
    if (ns % 1000000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%03ld", ns / 1000000);
    } else if (ns % 1000 == 0) {
      n = std::snprintf(buf, sizeof buf, ".%06ld", ns / 1000);
    } else {
      n = std::snprintf(buf, sizeof buf, ".%09ld", ns);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out + "+00:00";
}

TEST(Rfc3339Text, SameTextAsGmtimeAndPrintf) {
  constexpr int64_t kDay = 86400;
  std::vector<int64_t> seconds{0, -1, 1, kDay - 1, kDay, -kDay, -kDay - 1,
                               951782400,     // 2000-02-29
                               -2203891200,   // 1900-03-01 (1900 has no 29 February)
                               4107456000,    // 2100-02-28
                               4107542400,    // 2100-03-01
                               -11670912000,  // 1600-02-29
                               -62135596800,  // 0001-01-01
                               -62135596801,  // the last second of year 0
                               -62167219200,  // 0000-01-01
                               -62167219201,  // the last second of year -1
                               253402300799,  // 9999-12-31T23:59:59
                               253402300800,  // 10000-01-01
                               INT32_MAX, int64_t{INT32_MIN}, int64_t{INT32_MAX} + 1,
                               int64_t{UINT32_MAX}, int64_t{1} << 40, -(int64_t{1} << 40),
                               // Years of eight and ten digits.
                               int64_t{1} << 50, -(int64_t{1} << 50), int64_t{1} << 55,
                               -(int64_t{1} << 55)};
  // Every day's first and last second from 1570 to 2370, and the days around 400-year era
  // boundaries far out.
  for (int64_t day = -146097; day <= 146097; day += 1) {
    // 146097 days make 400 Gregorian years, after which the calendar repeats, so the loop covers a
    // full cycle on each side of 1970. The first and last second of a day are where a rounding
    // mistake would move the date.
    seconds.push_back(day * kDay);
    seconds.push_back(day * kDay + kDay - 1);
  }
  for (int64_t era = -2000; era <= 2000; era += 37) {
    // Takes the two days before and after each boundary as well as the boundary itself, at
    // 01:02:03, so that hour, minute and second all differ.
    for (int64_t day = -2; day <= 2; ++day) seconds.push_back((era * 146097 + day) * kDay + 3723);
  }
  // Random seconds across about ±35,000 years.
  uint64_t state = 0x9e3779b97f4a7c15;
  for (int i = 0; i < 200000; ++i) {
    // The start value is fixed and unsigned arithmetic wraps, so every run tests the same seconds.
    // The shift leaves 41 bits, and subtracting 2^40 centres them on zero.
    state = state * 6364136223846793005 + 1442695040888963407;
    seconds.push_back(static_cast<int64_t>(state >> 23) - (int64_t{1} << 40));
  }
  const long nanoseconds[] = {0,       1,         999,       1000,      1001,      999999,
                              1000000, 1000001,   100000000, 120000000, 123456789, 500000000,
                              10,      999999999, 999000000, 999999000, 10000,     10000000};

  size_t compared = 0;
  for (size_t i = 0; i < seconds.size(); ++i) {
    // The 18 nanosecond values are dealt out in turn, so each fraction length meets many different
    // dates without testing every pair.
    const timespec t{static_cast<time_t>(seconds[i]), nanoseconds[i % std::size(nanoseconds)]};
    const auto expected = printf_rfc3339(t);
    if (!expected) continue;
    ++compared;
    char buf[kRfc3339Max];
    const size_t n = format_rfc3339(t, buf);
    // Ends the test at the first difference, as one mistake could otherwise report hundreds of
    // thousands of lines. The text is taken by its returned length and needs no terminator.
    ASSERT_EQ(std::string_view(buf, n), *expected) << "seconds " << t.tv_sec << " ns " << t.tv_nsec;
  }
  // Proves that the skip above was never taken, so no listed second went uncompared.
  EXPECT_EQ(compared, seconds.size());
  for (const long ns : nanoseconds) {
    const timespec t{1709972130, ns};
    // Covers the overload that returns a string, which the loop above does not call.
    EXPECT_EQ(format_rfc3339(t), printf_rfc3339(t));
  }
}

TEST(Rfc3339Text, ExtremeSecondsFitTheBuffer) {
  // Beyond what gmtime_r can represent the years grow to 12 digits; the text still fits.
  for (const int64_t s : {INT64_MIN, INT64_MIN + 1, INT64_MAX, INT64_MAX - 1}) {
    char buf[kRfc3339Max];
    // Nine nines give the longest fraction, which together with the longest years makes the
    // longest text.
    const size_t n = format_rfc3339({static_cast<time_t>(s), 999999999}, buf);
    EXPECT_LE(n, kRfc3339Max);
    // The ending is checked in full because a text cut short would lose its last characters first.
    EXPECT_TRUE(std::string_view(buf, n).ends_with(".999999999+00:00"));
  }
  EXPECT_EQ(format_rfc3339({INT64_MAX, 0}), "+292277026596-12-04T15:30:07+00:00");
  EXPECT_EQ(format_rfc3339({INT64_MIN, 0}), "-292277022657-01-27T08:29:52+00:00");
}

TEST(Scanner, ModifiedCarriesNanoseconds) {
  TempTree tree({{"a.rw2"}});
  // The nanoseconds are not a multiple of 1000, so nine digits are expected. The file system under
  // the temporary folder must store times at least in steps of 100 nanoseconds.
  tree.set_mtime("a.rw2", 1709972130, 123456700);
  auto r = scan_target_folder(tree.path(), TargetType::raw, {}, false);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].modified, "2024-03-09T08:15:30.123456700+00:00");
}

}  // namespace
}  // namespace fernsift
