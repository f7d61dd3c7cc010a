// Issue 11 on real files: picks and camera folders whose names collide, their EXIF written by
// exiftool, matched through match_files as the window calls it (kept scans of both sides).
#include <gtest/gtest.h>
#include <simdjson.h>

#include "core/dispatcher.hpp"
#include "core/json_writer.hpp"
#include "core/metadata.hpp"
#include "core/shot.hpp"
#include "support/camera_files.hpp"

namespace fernsift {
namespace {

using testing::CameraFile;
using testing::Picture;
using testing::TempTree;

// Drops both arguments, so a command's events never affect a test and only its returned answer is
// judged.
const EventSink kNoEvents = [](std::string_view, std::string_view) {};

// Runs a command by name and hands back its JSON answer. The name must be one find_command knows,
// since the result is dereferenced unchecked. A failing command records a non-fatal failure and
// yields "null", which is also a regular answer of candidate_preview, so only the recorded failure
// tells the two apart.
std::string invoke_ok(std::string_view name, const std::string& args) {
  auto r = run_command(*find_command(name), args, kNoEvents);
  if (!r) ADD_FAILURE() << name << ": " << r.error();
  return r.value_or("null");
}

// The string is copied because the parsed view points into memory owned by the local parser, which
// ends with this function.
std::string token_of(const std::string& answer) {
  simdjson::dom::parser p;
  return std::string(std::string_view(p.parse(answer)["token"]));
}

// Builds the arguments for either scan command; they differ in the key that carries the type,
// sourceType or targetType. Only the path is JSON-quoted, so type_key and type must need no
// escaping. The returned token is what match_files takes for that side.
std::string scan(std::string_view command, std::string_view type_key, std::string_view type,
                 const std::string& path, bool recursive) {
  return token_of(invoke_ok(command, R"({"path":)" + json_quote(path) + R"(,")" +
                                         std::string(type_key) + R"(":")" + std::string(type) +
                                         R"(","extraRawExtensions":[],"recursive":)" +
                                         (recursive ? "true" : "false") + R"(,"keep":true})"));
}

// One row of the answer, read back.
struct Row {
  std::string status;
  std::string decided_by;             // "" for null
  std::string target;                 // file name relative to the searched folder; "" for none
  std::vector<std::string> selected;  // relative names of the selected candidates
  size_t candidates = 0;
  std::string near_miss;          // kind, "" for none
  std::vector<std::string> near;  // relative names of the near candidates
};

// Turns a match_files answer into Rows that hold no references to the JSON. The root must be the
// searched folder without a trailing separator: with root "/t/card", the path "/t/card/A/x.CR2"
// loses root.size() + 1 characters and becomes "A/x.CR2".
std::vector<Row> rows_of(const std::string& answer, const std::string& root) {
  // Has to outlive the loop, because the elements read below refer to the parser's own storage.
  simdjson::dom::parser p;
  std::vector<Row> out;
  const auto relative = [&](simdjson::dom::element c) {
    const std::string_view path = c["path"];
    return std::string(path.substr(root.size() + 1));
  };
  for (auto r : simdjson::dom::array(p.parse(answer))) {
    Row row;
    row.status = std::string(std::string_view(r["status"]));
    // Null is tested first, since converting a null element to a string throws. A null therefore
    // stays the empty string the tests compare against.
    if (!r["decidedBy"].is_null()) row.decided_by = std::string(std::string_view(r["decidedBy"]));
    if (!r["target"].is_null()) row.target = relative(r["target"]);
    for (auto c : simdjson::dom::array(r["candidates"])) {
      ++row.candidates;
      if (bool(c["selected"])) row.selected.push_back(relative(c));
    }
    if (!r["nearMiss"].is_null()) {
      row.near_miss = std::string(std::string_view(r["nearMiss"]["kind"]));
      for (auto c : simdjson::dom::array(r["nearMiss"]["candidates"])) {
        row.near.push_back(relative(c));
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

// One table row: the files to write on each side and the single answer row expected. In the
// CameraFile initialisers the two strings after the time go with it into the capture time, and the
// next two are serial and model, as HeifPicturesTellTheirShot reads them back. Trailing values may
// be omitted.
struct ShotCase {
  // Becomes the gtest case name, so it must be unique in the table and use only letters, digits
  // and underscores.
  const char* name;
  std::vector<CameraFile> picks;  // paths under picks/
  std::vector<CameraFile> card;   // paths under card/
  std::string status;
  std::string decided_by;
  std::string target;
  // Compared as a vector, so the order of the names counts as well as the set.
  std::vector<std::string> selected;
};

// Its cases register under the prefixed suite Table/ShotsOnDisk, so the plain TEST(ShotsOnDisk,
// ...) cases below form a separate suite and do not clash with this fixture.
class ShotsOnDisk : public ::testing::TestWithParam<ShotCase> {};

TEST_P(ShotsOnDisk, DecideOrOfferEveryCandidate) {
  const auto& c = GetParam();
  TempTree tree;
  std::vector<CameraFile> all;
  // Copies each entry, because the folder prefix is written into its path and the test parameter
  // is const.
  for (auto f : c.picks) {
    f.path = "picks/" + f.path;
    all.push_back(f);
  }
  for (auto f : c.card) {
    f.path = "card/" + f.path;
    all.push_back(f);
  }
  write_camera_files(tree, all);
  const std::string source =
      scan("scan_source_folder", "sourceType", "jpeg", tree.path("picks"), false);
  // Recursive, unlike the picks scan, because many rows keep their candidates in subfolders such
  // as 100CANON or A.
  const std::string target =
      scan("scan_target_folder", "targetType", "raw", tree.path("card"), true);
  const auto rows = rows_of(invoke_ok("match_files", R"({"sourceToken":")" + source +
                                                         R"(","targetToken":")" + target + "\"}"),
                            tree.path("card"));
  // Fatal on purpose: the checks below index rows[0].
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, c.status);
  EXPECT_EQ(rows[0].decided_by, c.decided_by);
  EXPECT_EQ(rows[0].target, c.target);
  EXPECT_EQ(rows[0].selected, c.selected);
  // Every card file must be listed as a candidate, including those not selected, so the user can
  // still choose another.
  EXPECT_EQ(rows[0].candidates, c.card.size());
}

// Shared by picks and card files that should agree on the time; rows that need a mismatch use a
// 2025 time instead.
const char* const kT = "2026:06:01 12:00:05";

// In the serial row both card files carry kT, so time alone leaves two and only "222" equals the
// pick's serial; the answer still says "capture-time". In the CR2 and DNG row all metadata agrees,
// so both are selected and the CR2 is the target. Without metadata nothing is selected, yet both
// candidates are still counted.
INSTANTIATE_TEST_SUITE_P(
    Table, ShotsOnDisk,
    ::testing::Values(
        // The main body's counter rolled over: two IMG_0005 a year apart.
        ShotCase{"RollOverDecidedByCaptureTime",
                 {{"IMG_0005.JPG", Picture::jpeg, kT}},
                 {{"100CANON/IMG_0005.CR2", Picture::tiff, "2025:06:01 10:00:00"},
                  {"101CANON/IMG_0005.CR2", Picture::tiff, kT}},
                 "found",
                 "capture-time",
                 "101CANON/IMG_0005.CR2",
                 {"101CANON/IMG_0005.CR2"}},
        ShotCase{"TwoBodiesSameSecondDecidedBySerial",
                 {{"IMG_0001.JPG", Picture::jpeg, kT, "", "", "222", "Canon EOS R6"}},
                 {{"A/IMG_0001.CR2", Picture::tiff, kT, "", "", "111", "Canon EOS R6"},
                  {"B/IMG_0001.CR2", Picture::tiff, kT, "", "", "222", "Canon EOS R6"}},
                 "found",
                 "capture-time",
                 "B/IMG_0001.CR2",
                 {"B/IMG_0001.CR2"}},
        ShotCase{"Cr2AndDngOfOneShotBothOffered",
                 {{"IMG_0002.JPG", Picture::jpeg, kT, "40", "+02:00", "9", "EOS"}},
                 {{"IMG_0002.CR2", Picture::tiff, kT, "40", "+02:00", "9", "EOS"},
                  {"IMG_0002.DNG", Picture::tiff, kT, "40", "+02:00", "9", "EOS"}},
                 "found",
                 "same-shot",
                 "IMG_0002.CR2",
                 {"IMG_0002.CR2", "IMG_0002.DNG"}},
        // A HEIF pick (libheif writes EXIF the metadata library does not find by itself).
        ShotCase{"HeifPickDecidedByCaptureTime",
                 {{"IMG_0007.HEIC", Picture::heif, kT, "25", "+01:00", "333", "iPhone"}},
                 {{"A/IMG_0007.CR2", Picture::tiff, "2025:06:01 10:00:00"},
                  {"B/IMG_0007.CR2", Picture::tiff, kT, "25", "+01:00", "333", "iPhone"}},
                 "found",
                 "capture-time",
                 "B/IMG_0007.CR2",
                 {"B/IMG_0007.CR2"}},
        ShotCase{"NoMetadataStaysAmbiguous",
                 {{"IMG_0003.JPG", Picture::jpeg, ""}},
                 {{"A/IMG_0003.NEF", Picture::tiff, ""}, {"B/IMG_0003.NEF", Picture::tiff, ""}},
                 "ambiguous",
                 "",
                 "",
                 {}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(ShotsOnDisk, HeifPicturesTellTheirShot) {
  TempTree tree;
  write_camera_files(tree, {{"a.heic", Picture::heif, kT, "25", "+01:00", "333", "iPhone 15"},
                            {"b.heic", Picture::heif, ""}});
  // The expected time comes from parse_capture_time, so this checks what is read from the file,
  // not the parsing rules themselves.
  EXPECT_EQ(read_shot(tree.path("a.heic")),
            (ShotInfo{parse_capture_time(kT, "25", "+01:00"), "333", "iPhone 15"}));
  EXPECT_EQ(read_shot(tree.path("b.heic")), ShotInfo{});
}

TEST(ShotsOnDisk, UnreadableFilesHaveNoCaptureTime) {
  TempTree tree({{"empty.CR2", ""}, {"text.CR2", "not a picture"}});
  EXPECT_EQ(read_shot(tree.path("empty.CR2")), ShotInfo{});
  EXPECT_EQ(read_shot(tree.path("text.CR2")), ShotInfo{});
  EXPECT_EQ(read_shot(tree.path("missing.CR2")), ShotInfo{});
}

// Names: NFD picks, editors' suffixes, files in subfolders the search left out.
TEST(NamesOnDisk, NormalisationSuffixesAndSubfolders) {
  // The pick spells é as e plus a combining accent (CC 81), while the card has the single capital
  // É (C3 89). They pair only if both normalisation and letter case are evened out.
  TempTree tree({{"picks/Cafe\xCC\x81.JPG"},
                 {"picks/IMG_0001-2.jpg"},
                 {"picks/IMG_0009.JPG"},
                 {"picks/IMG_0010.jpg"},
                 {"card/CAF\xC3\x89.CR3"},
                 {"card/IMG_0001.CR3"},
                 {"card/IMG_0010.CR3"},
                 {"card/DCIM/100/IMG_0009.CR3"}});
  const std::string source =
      scan("scan_source_folder", "sourceType", "jpeg", tree.path("picks"), false);
  // Not recursive, so DCIM/100/IMG_0009.CR3 stays out of the scan and can appear only as a near
  // miss.
  const std::string target =
      scan("scan_target_folder", "targetType", "raw", tree.path("card"), false);
  const auto rows = rows_of(invoke_ok("match_files", R"({"sourceToken":")" + source +
                                                         R"(","targetToken":")" + target + "\"}"),
                            tree.path("card"));
  // In the selection's order: café, img_0001-2, img_0009, img_0010.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].status, "found");
  // The target keeps the spelling on disk, not the normalised lower-case name used for matching.
  EXPECT_EQ(rows[0].target, "CAF\xC3\x89.CR3");
  // Dropping "-2" would give IMG_0001, but that is only offered as a hint; the row stays missing.
  EXPECT_EQ(rows[1].status, "missing");
  EXPECT_EQ(rows[1].near_miss, "editor-suffix");
  EXPECT_EQ(rows[1].near, std::vector<std::string>{"IMG_0001.CR3"});
  EXPECT_EQ(rows[2].status, "missing");
  EXPECT_EQ(rows[2].near_miss, "subfolder");
  EXPECT_EQ(rows[2].near, std::vector<std::string>{"DCIM/100/IMG_0009.CR3"});
  EXPECT_EQ(rows[3].status, "found");
  EXPECT_EQ(rows[3].near_miss, "");
}

TEST(NamesOnDisk, ListLinesSplitAndRepeatsOnce) {
  TempTree tree({{"list.txt", "IMG_0002.JPG, IMG_0001.JPG;IMG_0003\nIMG_0001.CR3\n"},
                 {"card/IMG_0001.CR3"},
                 {"card/IMG_0002.CR3"}});
  const std::string names =
      invoke_ok("parse_list_file", R"({"path":)" + json_quote(tree.path("list.txt")) + "}");
  // Commas, semicolons and line ends all separate names. Extensions are dropped and case lowered,
  // so IMG_0001.CR3 repeats IMG_0001.JPG and is left out; first appearances set the order.
  EXPECT_EQ(names, R"(["img_0002","img_0001","img_0003"])");
  const std::string details = invoke_ok(
      "parse_list_file", R"({"path":)" + json_quote(tree.path("list.txt")) + R"(,"details":true})");
  EXPECT_EQ(details, R"({"names":["img_0002","img_0001","img_0003"],)"
                     R"("duplicates":[{"name":"img_0001","line":2,"firstLine":1}]})");
}

}  // namespace
}  // namespace fernsift

namespace fernsift {
namespace {

// The trailing true asks for an embedded preview; IMG_3.NEF leaves it out and so must answer null.
TEST(CandidatePreview, EmbeddedPictureAsDataUrlElseNull) {
  TempTree tree;
  write_camera_files(tree, {{"IMG_1.CR2", Picture::tiff, kT, "", "", "", "", true},
                            {"IMG_2.JPG", Picture::jpeg, kT, "", "", "", "", true},
                            {"IMG_3.NEF", Picture::tiff, kT}});
  for (const char* name : {"IMG_1.CR2", "IMG_2.JPG"}) {
    const std::string answer =
        invoke_ok("candidate_preview", R"({"path":)" + json_quote(tree.path(name)) + "}");
    simdjson::dom::parser p;
    const simdjson::dom::element e = p.parse(answer);
    // "/9j/" is base64 for the bytes FF D8 FF that open a JPEG, so this checks the payload as well
    // as the label.
    EXPECT_TRUE(std::string_view(e["url"]).starts_with("data:image/jpeg;base64,/9j/")) << name;
    EXPECT_EQ(uint64_t(e["width"]), 160u) << name;
  }
  EXPECT_EQ(
      invoke_ok("candidate_preview", R"({"path":)" + json_quote(tree.path("IMG_3.NEF")) + "}"),
      "null");
  // A file that does not exist is a successful null, not an error, which invoke_ok would have
  // recorded as a failure.
  EXPECT_EQ(invoke_ok("candidate_preview", R"({"path":)" + json_quote(tree.path("none.NEF")) + "}"),
            "null");
}

}  // namespace
}  // namespace fernsift
