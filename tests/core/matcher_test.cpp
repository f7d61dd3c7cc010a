/*
 * Checks how picked names are paired with target files, and what is said about names with several
 * files or none. match_files takes whole FileEntry values, while the steps tested further down
 * work on indexes into plain lists of keys. There find_candidates must run first, because
 * decide_ambiguous, find_near_misses and find_in_subfolders all work on the rows it returns.
 * decide settles a single row from shots already read, and decide_ambiguous fetches those shots
 * through callbacks.
 */
#include "core/matcher.hpp"

#include <gtest/gtest.h>

#include <map>

namespace fernsift {
namespace {

// The base name is passed in rather than derived from the file name, so a test controls the exact
// key that is matched. The extension is "cr3" even for names such as IMG_1.CR2, so these tests
// prove nothing about that field.
FileEntry entry(std::string filename, std::string basename) {
  return FileEntry{"/x/" + filename,           filename, std::move(basename), "cr3", 1,
                   "2024-01-01T00:00:00+00:00"};
}

using Names = std::vector<std::string>;
using Optionals = std::vector<std::optional<std::string>>;

// The two lists run in parallel: the file name at position i belongs to the name at position i.
// Results follow the selection and not the target, so img_2 comes first and takes target[1], while
// img_9 keeps a row of its own although nothing matches it.
TEST(Matcher, PairsByBasenameInSelectionOrder) {
  const std::vector<FileEntry> target{entry("IMG_1.CR3", "img_1"), entry("IMG_2.CR3", "img_2")};
  const auto r = match_files(Names{"img_2", "img_9", "img_1"},
                             Optionals{"IMG_2.JPG", "IMG_9.JPG", "IMG_1.HEIC"}, target);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_TRUE(r[0].matched);
  EXPECT_EQ(r[0].status, MatchStatus::found);
  EXPECT_EQ(r[0].target, target[1]);
  EXPECT_EQ(r[0].sourceFilename, "IMG_2.JPG");
  ASSERT_EQ(r[0].candidates.size(), 1u);
  EXPECT_TRUE(r[0].candidates[0].selected);
  EXPECT_FALSE(r[1].matched);
  EXPECT_EQ(r[1].status, MatchStatus::missing);
  EXPECT_FALSE(r[1].target.has_value());
  EXPECT_EQ(r[1].sourceFilename, "IMG_9.JPG");
  EXPECT_EQ(r[2].target, target[0]);
}

// Issue 11: the last of several files with one base name used to be taken silently.
TEST(Matcher, SeveralFilesOfOneNameAreAllOfferedAndNoneTaken) {
  // IMG_2.CR3 lies between the two files named img_1, so the candidates are not simply neighbours
  // in the target.
  const std::vector<FileEntry> target{entry("IMG_1.CR2", "img_1"), entry("IMG_2.CR3", "img_2"),
                                      entry("IMG_1.DNG", "img_1")};
  const auto r = match_files(Names{"img_1"}, Optionals{std::nullopt}, target);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].status, MatchStatus::ambiguous);
  EXPECT_FALSE(r[0].matched);
  EXPECT_FALSE(r[0].target);
  ASSERT_EQ(r[0].candidates.size(), 2u);
  // In the catalogue's order, none selected.
  EXPECT_EQ(r[0].candidates[0].filename, "IMG_1.CR2");
  EXPECT_EQ(r[0].candidates[1].filename, "IMG_1.DNG");
  EXPECT_FALSE(r[0].candidates[0].selected || r[0].candidates[1].selected);
}

// A row needs both a name and its file name entry, so the answer is as long as the shorter list:
// three names with one file name give one row, and no names give none.
TEST(Matcher, ShorterListBoundsTheAnswer) {
  const std::vector<FileEntry> target{entry("A.CR3", "a")};
  EXPECT_EQ(match_files(Names{"a", "b", "c"}, Optionals{"A.jpg"}, target).size(), 1u);
  EXPECT_EQ(match_files(Names{"a"}, Optionals{"A.jpg", "B.jpg"}, target).size(), 1u);
  EXPECT_TRUE(match_files(Names{}, Optionals{"A.jpg"}, target).empty());
}

// A name without a match still yields a row, and a file name that was not given stays absent
// instead of turning into an empty string.
TEST(Matcher, EmptyTargetLeavesEveryNameUnmatched) {
  const auto r = match_files(Names{"a", "b"}, Optionals{std::nullopt, std::nullopt}, {});
  ASSERT_EQ(r.size(), 2u);
  for (const auto& m : r) {
    EXPECT_FALSE(m.matched);
    EXPECT_FALSE(m.target);
    EXPECT_FALSE(m.sourceFilename);
  }
}

// Names are expected to arrive lowercased and trimmed: "IMG_1" and "img_1 " with its trailing
// space both fail to match the key "img_1". Unicode form is the one difference that is levelled
// out.
TEST(Matcher, ComparesCaseExactlyAndNormalisationAway) {
  const std::vector<FileEntry> target{entry("IMG_1.CR3", "img_1"),
                                      entry("Cafe\xCC\x81.CR3", "cafe\xCC\x81")};
  const auto r =
      match_files(Names{"IMG_1", "img_1 ", "img_1", "img_1", "caf\xC3\xA9"},
                  Optionals{std::nullopt, std::nullopt, "a.jpg", "b.heic", "x.jpg"}, target);
  EXPECT_FALSE(r[0].matched);
  EXPECT_FALSE(r[1].matched);
  // A repeated name gives its own result each time, with its own file name, and says so.
  EXPECT_TRUE(r[2].matched);
  EXPECT_TRUE(r[3].matched);
  EXPECT_EQ(r[2].target, r[3].target);
  EXPECT_EQ(r[3].sourceFilename, "b.heic");
  EXPECT_FALSE(r[2].duplicateOf);
  // Holds the zero-based index of the earlier row with the same name, here r[2].
  EXPECT_EQ(r[3].duplicateOf, 2u);
  // Composed é finds the decomposed one.
  EXPECT_TRUE(r[4].matched);
}

// ---- deciding between several candidates by their shots ----

ShotInfo shot(std::string_view time, std::string serial = "", std::string model = "",
              std::string_view subsec = "", std::string_view offset = "") {
  // The parse result goes in as it is, so a time that cannot be parsed gives a shot without a
  // capture time.
  return ShotInfo{parse_capture_time(time, subsec, offset), std::move(serial), std::move(model)};
}
// Stands for a file whose metadata gives no time, serial or model.
const ShotInfo kNone{};

struct DecideCase {
  const char* name;
  // Empty means there is no picked file to compare with, as for a name from a list. That differs
  // from kNone, which is a picked file that has no capture time.
  std::optional<ShotInfo> pick;
  std::vector<ShotInfo> candidates;
  MatchStatus status;
  Decision by;
  // One flag for each candidate, in the same order. Flags may be set on an ambiguous row as well:
  // they are then only a preselection, and the row still has no target.
  std::vector<bool> selected;
};

class Decide : public ::testing::TestWithParam<DecideCase> {};

TEST_P(Decide, StatusSelectionAndTarget) {
  const auto& c = GetParam();
  MatchOutcome row;
  // Candidates are numbered from 10 so that a position in the row cannot pass for an index into
  // the target: with flags {false, true} the expected target is 11, not 1.
  for (size_t k = 0; k < c.candidates.size(); ++k) row.candidates.push_back(10 + k);
  // A null pointer tells decide that there is no picked file.
  decide(row, c.pick ? &*c.pick : nullptr, c.candidates);
  EXPECT_EQ(row.status, c.status);
  EXPECT_EQ(row.decided_by, c.by);
  EXPECT_EQ(row.selected, c.selected);
  // When several candidates are taken, the first selected one is the target. The search below has
  // no end check, so a table row with status found must have at least one true flag.
  if (c.status == MatchStatus::found) {
    size_t first = 0;
    while (!c.selected[first]) ++first;
    EXPECT_EQ(row.target, 10 + first);
  } else {
    EXPECT_FALSE(row.target);
  }
}

// The two times are one second apart, the smallest difference that shows without sub-seconds.
const char* const kT = "2026:06:01 12:00:05";
const char* const kOther = "2026:06:01 12:00:06";

// Sub-seconds are digits of a fraction, so "50" and "5" both mean half a second while "20" does
// not. Offsets are applied before comparing: 14:00:05+02:00 is 12:00:05 UTC and equals the first
// candidate, while 14:00:05+09:00 is 05:00:05 UTC. Equal times with different serials stay
// ambiguous unless the pick has a serial to choose by. An untimed candidate cannot be ruled out,
// so it keeps a row ambiguous even when another candidate agrees.
INSTANTIATE_TEST_SUITE_P(
    Table, Decide,
    ::testing::Values(DecideCase{"RollOverDecidedByTime",
                                 shot(kT),
                                 {shot("2025:11:30 09:12:40"), shot(kT)},
                                 MatchStatus::found,
                                 Decision::capture_time,
                                 {false, true}},
                      DecideCase{"TwoBodiesSameSecondDecidedBySerial",
                                 shot(kT, "222"),
                                 {shot(kT, "111"), shot(kT, "222")},
                                 MatchStatus::found,
                                 Decision::capture_time,
                                 {false, true}},
                      DecideCase{"TwoBodiesSameSecondNoPickSerialStayAmbiguous",
                                 shot(kT),
                                 {shot(kT, "111"), shot(kT, "222")},
                                 MatchStatus::ambiguous,
                                 Decision::none,
                                 {true, true}},
                      DecideCase{"SubSecondsTellApartWhenBothHaveThem",
                                 shot(kT, "", "", "50"),
                                 {shot(kT, "", "", "20"), shot(kT, "", "", "5"), shot(kOther)},
                                 MatchStatus::found,
                                 Decision::capture_time,
                                 {false, true, false}},
                      DecideCase{"OffsetsComparedInUtc",
                                 shot("2026:06:01 14:00:05", "", "", "", "+02:00"),
                                 {shot("2026:06:01 12:00:05", "", "", "", "+00:00"),
                                  shot("2026:06:01 14:00:05", "", "", "", "+09:00")},
                                 MatchStatus::found,
                                 Decision::capture_time,
                                 {true, false}},
                      DecideCase{
                          "CrTwoAndDngOfOneShotBothTaken",
                          shot(kT, "1", "EOS"),
                          {shot(kT, "1", "EOS"), shot(kT, "1", "EOS"), shot(kOther, "2", "EOS")},
                          MatchStatus::found,
                          Decision::same_shot,
                          {true, true, false}},
                      DecideCase{"OneShotWithoutAPickDecidesItself",
                                 std::nullopt,
                                 {shot(kT, "1"), shot(kT, "1")},
                                 MatchStatus::found,
                                 Decision::same_shot,
                                 {true, true}},
                      DecideCase{"AgreeingOneAndUntimedOthersStayAmbiguousPreselected",
                                 shot(kT),
                                 {kNone, shot(kT)},
                                 MatchStatus::ambiguous,
                                 Decision::none,
                                 {false, true}},
                      DecideCase{"NoMetadataAmbiguous",
                                 shot(kT),
                                 {kNone, kNone},
                                 MatchStatus::ambiguous,
                                 Decision::none,
                                 {false, false}},
                      DecideCase{"ListNameWithDifferentShotsAmbiguous",
                                 std::nullopt,
                                 {shot(kT), shot(kOther)},
                                 MatchStatus::ambiguous,
                                 Decision::none,
                                 {false, false}},
                      DecideCase{"PickWithoutTimeAmbiguous",
                                 kNone,
                                 {shot(kT), shot(kOther)},
                                 MatchStatus::ambiguous,
                                 Decision::none,
                                 {false, false}},
                      DecideCase{"NoneAgreesAmbiguous",
                                 shot("2020:01:01 00:00:00"),
                                 {shot(kT), shot(kOther)},
                                 MatchStatus::ambiguous,
                                 Decision::none,
                                 {false, false}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(CaptureTime, ParsesExifFormsAndRefusesBlanks) {
  const auto t = parse_capture_time("2026:06:01 12:00:05", "120", "+02:00");
  ASSERT_TRUE(t);
  // The fraction loses its trailing zero, so "120" comes back as ".12".
  EXPECT_EQ(format_capture_time(*t), "2026-06-01T12:00:05.12+02:00");
  EXPECT_FALSE(parse_capture_time("0000:00:00 00:00:00", "", ""));
  EXPECT_FALSE(parse_capture_time("    :  :     :  :  ", "", ""));
  // The fields are in range one by one, but February has no 30th day, so the date is checked
  // against the calendar.
  EXPECT_FALSE(parse_capture_time("2026:02:30 12:00:00", "", ""));
  // Dashes and a T are accepted too. An unusable sub-second or offset is dropped without losing
  // the time itself.
  EXPECT_EQ(format_capture_time(*parse_capture_time("2026-06-01T12:00:05", "x", "bad")),
            "2026-06-01T12:00:05");
}

// ---- reading shots for the rows that need them ----

TEST(DecideAmbiguous, ReadsOnlyNamesWithSeveralCandidatesEachFileOnce) {
  const std::vector<std::string_view> picks{"img_1", "img_2", "img_3"};
  // Gives pick 0 the candidates 0 and 1, pick 1 only candidate 2, and pick 2 the candidates 3 and
  // 4.
  const std::vector<std::string_view> keys{"img_1", "img_1", "img_2", "img_3", "img_3"};
  auto rows = find_candidates(picks, picks.size(), keys);
  // There is no entry for pick1 or t2, the files of the row with a single candidate. Reading
  // either would show up as an extra key in the counts.
  std::map<std::string, ShotInfo> files{{"pick0", shot(kT)},  {"t0", shot(kT)},
                                        {"t1", shot(kOther)}, {"pick2", shot(kOther)},
                                        {"t3", kNone},        {"t4", shot(kT)}};
  std::mutex m;
  std::map<std::string, int> reads;
  decide_ambiguous(
      rows, [](size_t i) { return std::optional("pick" + std::to_string(i)); },
      [](size_t k) { return "t" + std::to_string(k); },
      [&](const std::string& path) {
        // Guards the counts, so the callback may run on several threads at once. The map of files
        // is only looked up and needs no protection of its own.
        std::lock_guard lock(m);
        ++reads[path];
        // Thrown after counting, so the failed read counts as one. decide_ambiguous has to absorb
        // the exception and go on with the other files, or the test would end here.
        if (path == "t3") throw std::runtime_error("unreadable");
        return files.at(path);
      },
      3);
  EXPECT_EQ(reads, (std::map<std::string, int>{
                       {"pick0", 1}, {"pick2", 1}, {"t0", 1}, {"t1", 1}, {"t3", 1}, {"t4", 1}}));
  EXPECT_EQ(rows[0].status, MatchStatus::found);
  // An index into keys: t0 has the time of pick0, and t1 is a second later.
  EXPECT_EQ(rows[0].target, 0u);
  EXPECT_EQ(rows[1].status, MatchStatus::found);  // one candidate: nothing read
  // The unreadable file has no capture time, the other disagrees: nothing to decide by.
  EXPECT_EQ(rows[2].status, MatchStatus::ambiguous);
  EXPECT_EQ(rows[2].selected, (std::vector<bool>{false, false}));
}

// ---- near misses ----

struct NearCase {
  const char* name;
  std::string_view pick;
  NearMissKind kind;
  std::vector<std::string> names;
};

class NearMiss : public ::testing::TestWithParam<NearCase> {};

TEST_P(NearMiss, SaysWhyAMissingNameMayStillBeThere) {
  const std::vector<std::string_view> keys{"img_0001", "img_0002", "dsc_0100", "img_0003"};
  const std::vector<std::string_view> picks{GetParam().pick};
  // The lookup comes first because near misses are sought for rows already marked missing. The
  // hints are added beside that status and do not change it.
  auto rows = find_candidates(picks, 1, keys);
  find_near_misses(rows, picks, keys);
  EXPECT_EQ(rows[0].status, MatchStatus::missing);
  EXPECT_EQ(rows[0].near_miss, GetParam().kind);
  EXPECT_EQ(rows[0].near_names, GetParam().names);
  EXPECT_EQ(rows[0].near_candidates.empty(), GetParam().names.empty());
}

// An editor suffix is cut off and the rest must be a known key: "dsc_0100 (1)" leaves dsc_0100,
// and "img_0003-hdr-2" has two parts to lose. For several names in one pick, each is looked up
// without its extension and only those present are reported, so img_0777 is left out.
INSTANTIATE_TEST_SUITE_P(
    Table, NearMiss,
    ::testing::Values(
        NearCase{"DashNumber", "img_0001-2", NearMissKind::editor_suffix, {"img_0001"}},
        NearCase{"Edit", "img_0001-edit", NearMissKind::editor_suffix, {"img_0001"}},
        NearCase{"EnhancedNr", "img_0002-enhanced-nr", NearMissKind::editor_suffix, {"img_0002"}},
        NearCase{"CopyNumber", "dsc_0100 (1)", NearMissKind::editor_suffix, {"dsc_0100"}},
        NearCase{"UnderscoreEdit", "dsc_0100_edit", NearMissKind::editor_suffix, {"dsc_0100"}},
        NearCase{"HdrThenNumber", "img_0003-hdr-2", NearMissKind::editor_suffix, {"img_0003"}},
        NearCase{"CameraCounterIsNoSuffix", "img_0009", NearMissKind::none, {}},
        NearCase{"SeveralNames",
                 "img_0001.jpg img_0002.jpg img_0777",
                 NearMissKind::several_names,
                 {"img_0001", "img_0002"}},
        NearCase{"NothingNear", "holiday", NearMissKind::none, {}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(NearMiss, SubfolderOnlyForNamesStillMissing) {
  const std::vector<std::string_view> keys{"img_1"};
  // The empty name at the front must match nothing, and it shifts the indexes so that img_2 is
  // number 1. The img_1 at the end must not be offered, since that pick already has its file in
  // keys.
  const std::vector<std::string_view> deep{"", "img_2", "img_1"};
  const std::vector<std::string_view> picks{"img_1", "img_2", "img_3"};
  auto rows = find_candidates(picks, 3, keys);
  find_in_subfolders(rows, picks, deep);
  EXPECT_EQ(rows[0].near_miss, NearMissKind::none);
  EXPECT_EQ(rows[1].near_miss, NearMissKind::subfolder);
  // Indexes from this search point into deep, not into keys.
  EXPECT_EQ(rows[1].near_candidates, std::vector<size_t>{1});
  EXPECT_EQ(rows[2].near_miss, NearMissKind::none);
}

}  // namespace
}  // namespace fernsift
