// End to end through fernsift-cli: the exact JSON on the wire and the exit statuses.
#include <gtest/gtest.h>

#include "core/json_writer.hpp"
#include "support/run_process.hpp"
#include "support/temp_tree.hpp"

namespace fernsift {
namespace {

using testing::run_cli;
using testing::TempTree;

// The JPG beside the raw file must not appear, as the target type is raw. The basename comes back
// in lower case while filename keeps its letters, and size 3 is the length of "abc".
TEST(Cli, ScanAnswersTheExactWireForm) {
  TempTree tree({{"IMG_0001.CR3", "abc"}, {"IMG_0001.JPG", "j"}});
  // 1709972130 seconds is 2024-03-09 08:15:30 UTC, and 500000000 nanoseconds is the .500 expected
  // in "modified".
  tree.set_mtime("IMG_0001.CR3", 1709972130, 500000000);
  const auto r = run_cli("invoke scan_target_folder",
                         R"({"path":")" + tree.path() +
                             R"(","targetType":"raw","extraRawExtensions":[],"recursive":false})");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"result":[{"path":")" + tree.path() +
                       R"(/IMG_0001.CR3","filename":"IMG_0001.CR3","basename":"img_0001",)"
                       R"("extension":"cr3","size":3,"modified":"2024-03-09T08:15:30.500+00:00"}]})"
                       "\n");
}

// Compares the whole output line, so a null that is left out or a key that moves fails the test.
// With no target files, the only source has to come back as missing.
TEST(Cli, MatchKeepsNullsAndKeyOrder) {
  const auto r = run_cli("invoke match_files",
                         R"({"sourceBasenames":["x"],"sourceFilenames":[null],"target":[]})");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{\"result\":[{\"sourceBasename\":\"x\",\"sourceFilename\":null,\"target\":null,"
            "\"matched\":false,\"status\":\"missing\",\"decidedBy\":null,\"candidates\":[],"
            "\"sourceCaptureTime\":null,\"nearMiss\":null,\"duplicateOf\":null}]}\n");
}

// Covers the three exit statuses. A known command that fails gives 1 and a JSON error on standard
// output; an unknown or absent command gives 2, and the unknown one is named on standard error
// with standard output left empty; help gives 0.
TEST(Cli, ErrorsAndStatuses) {
  TempTree tree;
  // The quotes in the name make the test cover escaping both ways: the path is quoted going in,
  // and the error must quote it again coming out.
  const std::string missing = tree.path() + "/list \"q\".txt";
  auto r = run_cli("invoke parse_list_file", R"({"path":)" + json_quote(missing) + "}");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, R"({"error":)" + json_quote("File not found: " + missing) + "}\n");

  r = run_cli("invoke no_such_command", "{}");
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("no_such_command"), std::string::npos);

  r = run_cli("invoke parse_list_file", "not json");
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 asks whether the output starts with this text; the parser's own wording
  // after it is left open.
  EXPECT_EQ(r.out.rfind(R"({"error":)", 0), 0u) << r.out;

  r = run_cli("--help", "");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("scan_source_folder"), std::string::npos);
  EXPECT_NE(r.out.find("SIGINT"), std::string::npos);

  r = run_cli("", "");
  EXPECT_EQ(r.status, 2);
}

// Issue 10, hole 6: a path with a NUL in it was cut there ("/\u0000tmp/x" walked "/"). Every
// path argument refuses it, naming the argument.
struct NulCase {
  const char* label;
  const char* command;
  std::string args;
  // The argument the error must name. The value "files" also makes the test expect the longer
  // message for a path inside a list.
  std::string argument;
};

class NulInPath : public ::testing::TestWithParam<NulCase> {};

TEST_P(NulInPath, IsAnArgumentErrorNamingTheArgument) {
  const auto& c = GetParam();
  const auto r = run_cli(std::string("invoke ") + c.command, c.args);
  EXPECT_EQ(r.status, 1);
  // For "files" the bad path sits in a field of a list element, so the message also gives the
  // element's index and the field, whose quotes are escaped inside the JSON string.
  EXPECT_EQ(r.out, R"({"error":"Invalid argument ')" + c.argument + "' for command '" + c.command +
                       R"(': )" +
                       (c.argument == "files" ? R"(element 0: field \"sourcePath\": )" : "") +
                       R"(a path may not contain a NUL character"})"
                       "\n");
}

const std::string kNul = R"("/\u0000tmp/x")";

// Only one path in each row holds the NUL, so the message can be about no other argument. The
// OutputFolder row has an empty file list, which shows that the folder is checked even when there
// is nothing to copy.
INSTANTIATE_TEST_SUITE_P(
    Table, NulInPath,
    ::testing::Values(
        NulCase{"ScanTarget", "scan_target_folder",
                R"({"path":)" + kNul +
                    R"(,"targetType":"raw","extraRawExtensions":[],"recursive":true})",
                "path"},
        NulCase{"ScanSource", "scan_source_folder",
                R"({"path":)" + kNul +
                    R"(,"sourceType":"jpeg","extraRawExtensions":[],"recursive":false})",
                "path"},
        NulCase{"ListFile", "parse_list_file", R"({"path":)" + kNul + "}", "path"},
        NulCase{
            "OutputFolder", "execute_copy",
            R"({"files":[],"outputDir":)" + kNul +
                R"(,"verifyMode":"normal","operationMode":"copy","conflictMode":"skip","copySidecarXmp":false})",
            "outputDir"},
        NulCase{
            "SourcePath", "execute_copy",
            R"({"files":[{"sourcePath":)" + kNul +
                R"(,"destinationFilename":"x"}],"outputDir":"/tmp","verifyMode":"normal","operationMode":"copy","conflictMode":"skip","copySidecarXmp":false})",
            "files"}),
    [](const auto& row) { return std::string(row.param.label); });

// Issue 10, hole 9: a parallel count beyond any integer failed with the parser's text alone.
TEST(Cli, NumberBeyondAnyIntegerNamesItsArgument) {
  // The value has twenty nines, more than the largest unsigned 64-bit number,
  // 18446744073709551615. The file list is empty, so the error cannot come from copying.
  const auto r = run_cli(
      "invoke execute_copy",
      R"({"files":[],"outputDir":"/tmp","verifyMode":"normal","operationMode":"copy",)"
      R"("conflictMode":"skip","copySidecarXmp":false,"parallelCount":99999999999999999999})");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      r.out,
      R"({"error":"Invalid argument 'parallelCount' for command 'execute_copy': number out of range"})"
      "\n");
}

// Issue 10, hole 7: the set of accepted extensions was built in quadratic time (a million
// custom extensions never answered). Many custom extensions, most of them repeated in other
// letter cases, still give each one once and find the files.
TEST(Cli, ManyCustomExtensionsAreTakenOnceEach) {
  TempTree tree({{"a.x7", "1"}, {"b.X199999", "2"}, {"c.nope", "3"}});
  std::string extra = "[";
  // Each odd number is written twice, once with x and once with X: i = 0 and 1 give x1 and X1, i =
  // 2 and 3 give x3 and X3, and the last pair gives 199999. That makes 200,000 entries but 100,000
  // different extensions.
  for (int i = 0; i < 200'000; ++i) {
    if (i) extra += ',';
    extra += (i % 2 ? "\"X" : "\"x") + std::to_string(i / 2 * 2 + 1) + '"';
  }
  extra += "]";
  const auto r =
      run_cli("invoke scan_target_folder", R"({"path":")" + tree.path() +
                                               R"(","targetType":"raw","extraRawExtensions":)" +
                                               extra + R"(,"recursive":false})");
  EXPECT_EQ(r.status, 0) << r.err;
  // x7 comes near the start of the list and X199999 is its very last entry, so finding both files
  // shows that the list was used to its end. The third file's extension is not in it.
  EXPECT_NE(r.out.find("a.x7"), std::string::npos);
  EXPECT_NE(r.out.find("b.X199999"), std::string::npos);
  EXPECT_EQ(r.out.find("c.nope"), std::string::npos);
}

}  // namespace
}  // namespace fernsift
