// The wire form: encoding of every record, and argument decoding through the dispatcher.
#include "core/contract.hpp"

#include <gtest/gtest.h>

#include "core/dispatcher.hpp"

namespace fernsift {
namespace {

// Takes the events a command sends and drops them; these tests look at answers and errors only.
const EventSink kNoEvents = [](std::string_view, std::string_view) {};

// An unknown name becomes an ordinary error, so a mistyped command in a table row fails that row
// and does not dereference a null pointer.
CommandOutcome invoke(std::string_view name, std::string_view args) {
  const Command* c = find_command(name);
  if (!c) return std::unexpected("no such command");
  return run_command(*c, args, kNoEvents);
}

// Compares whole texts and not parsed values, so the order of keys, the spacing and the written
// nulls are all part of what is checked.
TEST(Encoding, KeysInWireOrderAndNullsWritten) {
  // The size is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold exactly, so
  // it shows that sizes are written as unsigned integers. The quotes in the name need escaping in
  // three fields.
  const FileEntry e{
      "/p/A \"1\".CR3",           "A \"1\".CR3", "a \"1\"", "cr3", 18446744073709551615u,
      "2024-03-09T08:15:30+00:00"};
  EXPECT_EQ(
      to_json(e),
      R"({"path":"/p/A \"1\".CR3","filename":"A \"1\".CR3","basename":"a \"1\"",)"
      R"("extension":"cr3","size":18446744073709551615,"modified":"2024-03-09T08:15:30+00:00"})");

  // Only the name is set; everything else shows the defaults, with absent values as null and the
  // candidate list as an empty array.
  MatchResult unmatched;
  unmatched.sourceBasename = "img_9";
  EXPECT_EQ(to_json(unmatched),
            R"({"sourceBasename":"img_9","sourceFilename":null,"target":null,"matched":false,)"
            R"("status":"missing","decidedBy":null,"candidates":[],"sourceCaptureTime":null,)"
            R"("nearMiss":null,"duplicateOf":null})");

  CopyReport report;
  report.total = 3;
  report.succeeded = report.failed = report.skipped = 1;
  report.failures = {{"a.cr3", "Cancelled"}};
  report.cancelled = true;
  report.outputDir = "/out";
  report.operationMode = OperationMode::move;
  report.finishedAt = "2026-01-01T00:00:00+00:00";
  // The fields not set above appear with their defaults, such as "verifyMode":"normal". There is
  // no "skippedFiles" key while that list is empty; it is checked further down once it has an
  // entry.
  EXPECT_EQ(to_json(report),
            R"({"total":3,"succeeded":1,"failed":1,"skipped":1,)"
            R"("failures":[{"filename":"a.cr3","reason":"Cancelled"}],"cancelled":true,)"
            R"("copiedNotVerified":0,"notProcessed":0,)"
            R"("sidecarsCarried":0,"sidecarsNotCarried":[],"sidecarNotes":[],"shotFilesCarried":0,)"
            R"("outputDir":"/out","verifyMode":"normal",)"
            R"("operationMode":"move","finishedAt":"2026-01-01T00:00:00+00:00",)"
            R"("manifest":null,"files":[]})");
  // A task's result: absolute paths, lower-case hex digests, null where nothing applies.
  FileResult file;
  file.source = "/card/A.CR3";
  file.destination = "/out/A_1.CR3";
  file.outcome = FileOutcome::succeeded;
  file.verification = VerifyLevel::readback;
  // Starts as 32 zero bytes. With the first one set to 0xAB the digest reads "ab" and 62 zeros, 64
  // digits in all, which shows the lower case and that each zero byte keeps both its digits.
  file.sha256 = Sha256Bytes{};
  file.sha256->front() = 0xAB;
  file.sidecars = {{"/card/A.xmp", std::nullopt, std::nullopt, "XMP: Cancelled"}};
  JsonWriter w;
  write_json(w, file);
  EXPECT_EQ(std::move(w).take(),
            R"({"source":"/card/A.CR3","destination":"/out/A_1.CR3","outcome":"succeeded",)"
            R"("reason":null,"verification":"sha256+readback","sha256":"ab)" +
                std::string(62, '0') +
                R"(","sidecars":[{"source":"/card/A.xmp","destination":null,"sha256":null,)"
                R"("reason":"XMP: Cancelled"}]})");
  report.manifest = "/out/SHA256SUMS";
  report.files = {file};
  // Looks only for the join of manifest and files, since the file's own record was compared in
  // full above.
  EXPECT_NE(
      to_json(report).find(R"("manifest":"/out/SHA256SUMS","files":[{"source":"/card/A.CR3",)"),
      std::string::npos);
  report.skippedFiles = {"b.cr3"};
  EXPECT_NE(to_json(report).find(R"("skippedFiles":["b.cr3"])"), std::string::npos);

  CopyProgress cp{1, 2, 10, 20, "a.cr3", 0, std::nullopt};
  EXPECT_EQ(to_json(cp), R"({"completed":1,"total":2,"bytesCopied":10,"totalBytes":20,)"
                         R"("currentFile":"a.cr3","speedBps":0,"etaSecs":null})");
  // Here the remaining time is a known 0 and is written as 0, where the record above has no
  // estimate and gets null. The two must stay distinct.
  VerifyProgress vp{2, 2, "", 20, 20, 0, 0};
  EXPECT_EQ(to_json(vp), R"({"completed":2,"total":2,"currentFile":"","bytesVerified":20,)"
                         R"("totalBytes":20,"speedBps":0,"etaSecs":0})");
}

TEST(Encoding, ControlCharactersAreEscaped) {
  EXPECT_EQ(json_quote("a\nb\x01\\"), R"("a\nb\u0001\\")");
  EXPECT_EQ(json_quote("写真"), "\"写真\"");
}

struct ArgCase {
  // Becomes the end of the test's name, for which GoogleTest accepts only letters, digits and
  // underscores, and it must be unique in the table.
  const char* name;
  std::string_view command;
  std::string_view args;
  std::string_view error_part;  // empty: the call must succeed
};

class ArgumentDecoding : public ::testing::TestWithParam<ArgCase> {};

// Runs one row through the dispatcher, so decoding is tested together with the command behind it.
// A row that is meant to succeed must therefore also be one that the command can carry out.
TEST_P(ArgumentDecoding, AcceptsOrNamesArgumentCommandAndReason) {
  const auto& c = GetParam();
  const auto r = invoke(c.command, c.args);
  if (c.error_part.empty()) {
    EXPECT_TRUE(r) << r.error();
  } else {
    // Has to stop the test here, because reading the error of a successful result is undefined.
    ASSERT_FALSE(r) << *r;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    // A part that begins with a quote names an argument. The row "ListDecodesThenScanRefuses" does
    // not: its arguments decode, and the refusal comes from the scan, whose message need not name
    // the command.
    if (c.error_part.front() == '\'') {  // an argument error names the command too
      EXPECT_NE(r.error().find(c.command), std::string::npos) << r.error();
    }
  }
}

// Written with its keys in wire order and without spaces, so the same text can serve as input and
// as part of the expected answer.
constexpr std::string_view kEntry =
    R"({"path":"/a/A.CR3","filename":"A.CR3","basename":"a","extension":"cr3","size":1,"modified":"m"})";

// Most refused rows differ from a valid call in one point, so the error can be tied to it.
// "FirstBadArgumentWins" has three, a missing path, a bad type and a number for a list, and must
// name the path. An entry may also come as an array of its six values in field order; five are
// refused. A size must be a whole number of zero or more, so -1 and 1.5 both fail.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentDecoding,
    ::testing::Values(
        ArgCase{"UpperCaseEnum", "scan_source_folder",
                R"({"path":"/","sourceType":"JPEG","extraRawExtensions":[],"recursive":false})",
                "'sourceType'"},
        ArgCase{"MixedCaseEnum", "scan_target_folder",
                R"({"path":"/","targetType":"Raw","extraRawExtensions":[],"recursive":false})",
                "'targetType'"},
        ArgCase{"ListDecodesThenScanRefuses", "scan_source_folder",
                R"({"path":"/","sourceType":"list","extraRawExtensions":[],"recursive":false})",
                "Use parse_list_file for list-type source"},
        ArgCase{"FirstBadArgumentWins", "scan_source_folder",
                R"({"sourceType":"bad","extraRawExtensions":7})", "'path'"},
        ArgCase{"BooleanNotNumber", "scan_target_folder",
                R"({"path":"/","targetType":"raw","extraRawExtensions":[],"recursive":1})",
                "'recursive'"},
        ArgCase{"BadArrayElement", "scan_target_folder",
                R"({"path":"/","targetType":"raw","extraRawExtensions":["a",2],"recursive":true})",
                "'extraRawExtensions'"},
        ArgCase{"NotAnObject", "parse_list_file", R"(["/x"])", "expected an object"},
        ArgCase{"MalformedJson", "parse_list_file", R"({"path":)", "parse_list_file"},
        ArgCase{"FilenamesNull", "match_files",
                R"({"sourceBasenames":[],"sourceFilenames":null,"target":[]})",
                "'sourceFilenames'"},
        ArgCase{"FilenamesOfNulls", "match_files",
                R"({"sourceBasenames":["a"],"sourceFilenames":[null],"target":[]})", ""},
        ArgCase{
            "EntryWithExtraKey", "match_files",
            R"({"sourceBasenames":["a"],"sourceFilenames":[null],"target":[{"path":"/a/A.CR3","filename":"A.CR3","basename":"a","extension":"cr3","size":1,"modified":"m","checked":true}]})",
            ""},
        ArgCase{
            "EntryWithoutModified", "match_files",
            R"({"sourceBasenames":["a"],"sourceFilenames":[null],"target":[{"path":"/a","filename":"A","basename":"a","extension":"cr3","size":1}]})",
            "'target'"},
        ArgCase{
            "EntryAsArray", "match_files",
            R"({"sourceBasenames":["a"],"sourceFilenames":[null],"target":[["/a/A.CR3","A.CR3","a","cr3",1,"m"]]})",
            ""},
        ArgCase{
            "EntryArrayTooShort", "match_files",
            R"({"sourceBasenames":["a"],"sourceFilenames":[null],"target":[["/a/A.CR3","A.CR3","a","cr3",1]]})",
            "'target'"},
        ArgCase{
            "NegativeSize", "match_files",
            R"({"sourceBasenames":[],"sourceFilenames":[],"target":[{"path":"/a","filename":"A","basename":"a","extension":"cr3","size":-1,"modified":"m"}]})",
            "'target'"},
        ArgCase{
            "FractionalSize", "match_files",
            R"({"sourceBasenames":[],"sourceFilenames":[],"target":[{"path":"/a","filename":"A","basename":"a","extension":"cr3","size":1.5,"modified":"m"}]})",
            "'target'"}),
    [](const auto& row) { return std::string(row.param.name); });

// One name with a file and one without show both forms of a row. No compact form is asked for, so
// the missing one still carries every key.
TEST(Dispatcher, MatchFilesAnswersEveryKey) {
  const std::string args =
      std::string(R"({"sourceBasenames":["a","b"],"sourceFilenames":["A.jpg",null],"target":[)") +
      std::string(kEntry) + "]}";
  const auto r = invoke("match_files", args);
  ASSERT_TRUE(r) << r.error();
  // The entry comes back exactly as sent, including "modified":"m", which is no date: the text is
  // passed on without being parsed.
  EXPECT_EQ(
      *r,
      std::string(R"([{"sourceBasename":"a","sourceFilename":"A.jpg","target":)") +
          std::string(kEntry) +
          R"(,"matched":true,"status":"found","decidedBy":"only","candidates":[{"path":"/a/A.CR3",)"
          R"("filename":"A.CR3","size":1,"folder":"","captureTime":null,"camera":null,)"
          R"("selected":true}],"sourceCaptureTime":null,"nearMiss":null,"duplicateOf":null},)"
          R"({"sourceBasename":"b","sourceFilename":null,"target":null,"matched":false,)"
          R"("status":"missing","decidedBy":null,"candidates":[],"sourceCaptureTime":null,)"
          R"("nearMiss":null,"duplicateOf":null}])");
}

// There is no folding of case and no trimming, and a name that is not found, the empty one
// included, gives a null pointer that callers have to check.
TEST(Dispatcher, NamesMatchExactly) {
  EXPECT_NE(find_command("match_files"), nullptr);
  EXPECT_EQ(find_command("Match_Files"), nullptr);
  EXPECT_EQ(find_command("match_files "), nullptr);
  EXPECT_EQ(find_command(""), nullptr);
}

}  // namespace
}  // namespace fernsift
