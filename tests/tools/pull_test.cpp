// `fernsift-cli pull` on real folders: what lands in the output folder, what is left behind,
// the exit status, and the first and last lines printed; bad arguments; the JSON document;
// Ctrl-C during a job.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <simdjson.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "support/run_process.hpp"
#include "support/temp_tree.hpp"

namespace fernsift {
namespace {

using testing::read_file;
using testing::run_cli;
using testing::shell_quote;
using testing::TempTree;

// Replaces each occurrence of from. It must not be empty, because an empty string is found at
// every position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that itself contains from is not
  // replaced again. With to = "/t", "{root}/a {root}/b" becomes "/t/a {root}/b", the search
  // resumes at 2 and finds the next one at 5.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Splits at newlines without adding an empty line after a final newline: "a\nb\n" gives "a" and
// "b", while "a\n\nb" keeps the empty line in the middle. Empty text gives an empty vector, so
// callers check before they use front() or back().
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < text.size()) {
    const size_t end = text.find('\n', from);
    // A last line without a newline is kept too: find returns npos, the rest of the text is taken
    // and the loop ends.
    lines.push_back(text.substr(from, end == std::string::npos ? end : end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return lines;
}

// A file the row expects after the run: its content, or nullopt for "must not exist".
struct Expected {
  // Relative to the root of the temporary tree.
  std::string path;
  std::optional<std::string> content;
};

// One row of the Pull suite: the files before the run, the command, and what must hold afterwards.
// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct PullCase {
  std::string name;
  // Written before the run. An entry below out/ makes the output folder exist already, with a name
  // that is taken.
  std::vector<TempTree::File> tree;
  std::string args;  // {root} stands for the temporary folder
  int status;
  std::string first;  // first line of standard output ({root} as above)
  std::string last;
  // Just the paths listed here are checked; other files in the tree do not matter to the row.
  std::vector<Expected> files;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PullCase. Without it a failing row would be printed as raw bytes.
void PrintTo(const PullCase& c, std::ostream* os) { *os << c.name; }

class Pull : public ::testing::TestWithParam<PullCase> {};

// Builds the row's tree, runs the CLI once, then compares status, first and last line, and files.
// Lines between the first and the last are left unchecked, so rows need not spell them out.
TEST_P(Pull, FilesStatusAndLines) {
  const PullCase& c = GetParam();
  TempTree tree;
  for (const auto& f : c.tree) tree.write(f.path, f.content);
  // The command gets the root quoted for the shell, and the text after {root}, such as /picks,
  // joins it as one word. The expected lines below get the plain path, since that is how the CLI
  // prints it.
  const auto r = run_cli(replace_all(c.args, "{root}", shell_quote(tree.path())), "");
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  const auto lines = lines_of(r.out);
  // This must be an ASSERT: front() and back() of an empty vector are undefined.
  ASSERT_FALSE(lines.empty()) << r.err;
  EXPECT_EQ(lines.front(), replace_all(c.first, "{root}", tree.path()));
  EXPECT_EQ(lines.back(), replace_all(c.last, "{root}", tree.path())) << r.out;
  for (const auto& e : c.files) {
    const auto path = tree.root() / e.path;
    if (!e.content) {
      EXPECT_FALSE(std::filesystem::exists(path)) << e.path;
    } else {
      EXPECT_EQ(read_file(path), *e.content) << e.path;
    }
  }
}

// The usual starting point: two picks with one RAW file each, of different formats, plus a JPEG
// and a sidecar on the card that a plain pull must leave alone. Each RAW file holds 5 bytes, which
// the sizes in the dry-run rows depend on: 2 files make 10 B, 1 file makes 5 B.
const std::vector<TempTree::File> kShoot = {
    {"picks/IMG_0001.jpg", "j"},    {"picks/IMG_0002.JPG", "j"},   {"card/IMG_0001.CR3", "raw-1"},
    {"card/IMG_0002.nef", "raw-2"}, {"card/IMG_0002.jpg", "jpeg"}, {"card/IMG_0001.xmp", "xmp"},
};

// Works on a copy of kShoot, so the extra files of one row do not reach another.
std::vector<TempTree::File> shoot_with(std::vector<TempTree::File> more) {
  auto files = kShoot;
  files.insert(files.end(), more.begin(), more.end());
  return files;
}

// Rows append their flags to this. With none, pull copies and skips names that are taken, as the
// rows Copy and ConflictSkipKeepsTheTakenName show.
const std::string kPicks = "pull --picks {root}/picks --from {root}/card --to {root}/out";
// The card in kShoot holds four files, but its .jpg and .xmp do not count as RAW files, hence 2.
const std::string kFound2 = "Found 2 of 2 JPEG/HEIF picks among 2 RAW files in {root}/card.";

// The status is 1 as soon as a pick is missing or ambiguous, even when the found files were
// copied, while a file skipped for its taken name keeps it at 0. For example, PickNotFound copies
// 2 of 2 files and still ends with 1, but ConflictSkipKeepsTheTakenName copies 1 of 2 and ends
// with 0. Picks and files are counted apart: in TwoPicksOfOneFileCopyItOnce, 2 picks lead to 1
// file. Rows that move also check the card, because the sources must be gone or, in a dry run,
// still there.
INSTANTIATE_TEST_SUITE_P(
    Cli, Pull,
    ::testing::Values(
        PullCase{"Copy",
                 kShoot,
                 kPicks,
                 0,
                 kFound2,
                 "Done: copied 2 of 2 files to {root}/out, 0 skipped, 0 failed.",
                 {{"out/IMG_0001.CR3", "raw-1"},
                  {"out/IMG_0002.nef", "raw-2"},
                  {"out/IMG_0001.xmp", std::nullopt},
                  {"card/IMG_0001.CR3", "raw-1"}}},
        PullCase{"StrictMoveWithSidecars",
                 kShoot,
                 kPicks + " --move --strict --sidecars --parallel 1",
                 0,
                 kFound2,
                 "Done: moved 2 of 2 files to {root}/out, 0 skipped, 0 failed, 1 sidecar carried.",
                 {{"out/IMG_0001.CR3", "raw-1"},
                  {"out/IMG_0001.xmp", "xmp"},
                  {"out/IMG_0002.nef", "raw-2"},
                  {"card/IMG_0001.CR3", std::nullopt},
                  {"card/IMG_0001.xmp", std::nullopt},
                  {"card/IMG_0002.jpg", "jpeg"}}},
        PullCase{"PickNotFound",
                 shoot_with({{"picks/IMG_0404.heic", "h"}}),
                 kPicks,
                 1,
                 "Found 2 of 3 JPEG/HEIF picks among 2 RAW files in {root}/card.",
                 "Done: copied 2 of 2 files to {root}/out, 0 skipped, 0 failed; 1 pick not found.",
                 {{"out/IMG_0001.CR3", "raw-1"}}},
        PullCase{"NothingFound",
                 {{"picks/A.jpg", "j"}, {"card/B.CR3", "b"}},
                 kPicks,
                 1,
                 "Found 0 of 1 JPEG/HEIF picks among 1 RAW files in {root}/card.",
                 "Nothing to copy to {root}/out; 1 pick not found.",
                 {{"out", std::nullopt}}},
        PullCase{"ConflictSkipKeepsTheTakenName",
                 shoot_with({{"out/IMG_0001.CR3", "old"}}),
                 kPicks,
                 0,
                 kFound2,
                 "Done: copied 1 of 2 files to {root}/out, 1 skipped, 0 failed.",
                 {{"out/IMG_0001.CR3", "old"}, {"out/IMG_0002.nef", "raw-2"}}},
        PullCase{"ConflictOverwrite",
                 shoot_with({{"out/IMG_0001.CR3", "old"}}),
                 kPicks + " --conflict overwrite",
                 0,
                 kFound2,
                 "Done: copied 2 of 2 files to {root}/out, 0 skipped, 0 failed.",
                 {{"out/IMG_0001.CR3", "raw-1"}}},
        PullCase{"ConflictRename",
                 shoot_with({{"out/IMG_0001.CR3", "old"}}),
                 kPicks + " --conflict=rename",
                 0,
                 kFound2,
                 "Done: copied 2 of 2 files to {root}/out, 0 skipped, 0 failed.",
                 {{"out/IMG_0001.CR3", "old"}, {"out/IMG_0001_1.CR3", "raw-1"}}},
        PullCase{"DryRunChangesNothing",
                 shoot_with({{"picks/IMG_0404.heic", "h"}, {"out/IMG_0002.nef", "old"}}),
                 kPicks + " --dry-run --move --conflict rename",
                 1,
                 "Found 2 of 3 JPEG/HEIF picks among 2 RAW files in {root}/card.",
                 "Dry run, nothing changed: would move 2 files (10 B) to {root}/out; 1 pick not "
                 "found.",
                 {{"out/IMG_0001.CR3", std::nullopt},
                  {"out/IMG_0002.nef", "old"},
                  {"out/IMG_0002_1.nef", std::nullopt},
                  {"card/IMG_0001.CR3", "raw-1"}}},
        PullCase{"DryRunSkip",
                 shoot_with({{"out/IMG_0002.nef", "old"}}),
                 kPicks + " --dry-run",
                 0,
                 kFound2,
                 "Dry run, nothing changed: would copy 1 file (5 B) to {root}/out, skip 1.",
                 {{"out/IMG_0001.CR3", std::nullopt}}},
        PullCase{"RawPicksTakeJpegs",
                 {{"picks/DSC_1.NEF", "n"}, {"card/DSC_1.jpg", "jpeg-1"}, {"card/DSC_1.NEF", "x"}},
                 "pull --raw-picks {root}/picks --from {root}/card --to {root}/out",
                 0,
                 "Found 1 of 1 RAW picks among 1 JPEG/HEIF files in {root}/card.",
                 "Done: copied 1 of 1 file to {root}/out, 0 skipped, 0 failed.",
                 {{"out/DSC_1.jpg", "jpeg-1"}, {"out/DSC_1.NEF", std::nullopt}}},
        PullCase{"ListWithSubfolders",
                 {{"list.txt", "# Friday\nIMG_0001\nC:\\Card\\img_0002.jpg\n"},
                  {"card/day1/IMG_0001.CR3", "raw-1"},
                  {"card/day2/IMG_0002.ORF", "raw-2"}},
                 "pull --list {root}/list.txt --from {root}/card --subfolders --to {root}/out",
                 0,
                 "Found 2 of 2 names in the list among 2 RAW files in {root}/card.",
                 "Done: copied 2 of 2 files to {root}/out, 0 skipped, 0 failed.",
                 {{"out/IMG_0001.CR3", "raw-1"}, {"out/IMG_0002.ORF", "raw-2"}}},
        // Issue 11: two cards with one name and nothing to tell them apart: neither is taken.
        PullCase{"UndecidedPickIsNotCopied",
                 {{"picks/IMG_5.jpg", "j"},
                  {"picks/IMG_6.jpg", "j"},
                  {"card/a/IMG_5.CR3", "card-a"},
                  {"card/b/IMG_5.CR3", "card-b"},
                  {"card/a/IMG_6.CR3", "raw-6"}},
                 kPicks + " --subfolders",
                 1,
                 "Found 1 of 2 JPEG/HEIF picks among 3 RAW files in {root}/card.",
                 "Done: copied 1 of 1 file to {root}/out, 0 skipped, 0 failed; 1 pick ambiguous, "
                 "not taken.",
                 {{"out/IMG_6.CR3", "raw-6"}, {"out/IMG_5.CR3", std::nullopt}}},
        PullCase{"TwoPicksOfOneFileCopyItOnce",
                 {{"picks/IMG_7.jpg", "j"}, {"picks/IMG_7.heic", "h"}, {"card/IMG_7.CR3", "raw"}},
                 kPicks + " --move",
                 0,
                 "Found 2 of 2 JPEG/HEIF picks among 1 RAW files in {root}/card.",
                 "Done: moved 1 of 1 file to {root}/out, 0 skipped, 0 failed.",
                 {{"out/IMG_7.CR3", "raw"}, {"out/IMG_7_1.CR3", std::nullopt}}}),
    [](const auto& row) { return row.param.name; });

// One faulty command line. The message is the text after "fernsift-cli pull: " and is compared as
// a whole, not searched for.
struct BadCase {
  std::string name;
  std::string args;
  std::string message;  // in the first line of standard error
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class PullArguments : public ::testing::TestWithParam<BadCase> {};

// Wrong usage has status 2, apart from the 1 of a run that failed or left picks out. Standard
// output must stay empty, so that a script reading it never takes the usage text for a result.
TEST_P(PullArguments, UsageOnStandardErrorWithStatus2) {
  TempTree tree({{"picks/A.jpg", "j"}, {"card/A.CR3", "r"}});
  // Rows without {root} pass through unchanged.
  const auto r = run_cli(replace_all(GetParam().args, "{root}", shell_quote(tree.path())), "");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  const auto lines = lines_of(r.err);
  ASSERT_GE(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines[0], "fernsift-cli pull: " + GetParam().message);
  EXPECT_EQ(lines[1], "Usage:");
  EXPECT_EQ(lines.back(), "Try 'fernsift-cli pull --help'.");
  // The arguments have to be checked before the output folder is made.
  EXPECT_FALSE(std::filesystem::exists(tree.root() / "out"));
}

// Several rows lack other needed options too, and the expected message settles which error wins:
// "pull -p {root}/picks" also has no --from and no --to, yet the unknown option is reported. The
// value 9 lies just above the allowed range, and 2x starts with a valid number, so reading only
// the leading digits would wrongly accept it.
INSTANTIATE_TEST_SUITE_P(
    Cli, PullArguments,
    ::testing::Values(
        BadCase{"NoSelection", "pull --from {root}/card --to {root}/out",
                "one of --picks, --raw-picks or --list is needed"},
        BadCase{"TwoSelections",
                "pull --picks {root}/picks --list {root}/l.txt --from {root}/card --to {root}/out",
                "--picks, --raw-picks and --list exclude each other"},
        BadCase{"NoFrom", "pull --picks {root}/picks --to {root}/out",
                "--from is needed: the folder to search"},
        BadCase{"NoTo", "pull --picks {root}/picks --from {root}/card",
                "--to is needed: the output folder"},
        BadCase{"UnknownConflict",
                "pull --picks {root}/picks --from {root}/card --to x --conflict keep",
                "--conflict: 'keep' is not one of skip, overwrite, rename, identical"},
        BadCase{"ParallelOutOfRange",
                "pull --picks {root}/picks --from {root}/card --to {root}/out --parallel 9",
                "--parallel: '9' is not 1 to 8 or auto"},
        BadCase{"ParallelNotANumber",
                "pull --picks {root}/picks --from {root}/card --to {root}/out --parallel 2x",
                "--parallel: '2x' is not 1 to 8 or auto"},
        BadCase{"UnknownOption", "pull --picks {root}/picks --from {root}/card --to x --fast",
                "unknown option '--fast'"},
        BadCase{"ShortOption", "pull -p {root}/picks", "unknown option '-p'"},
        BadCase{"OptionTwice", "pull --picks a --picks b --from c --to d",
                "option '--picks' given twice"},
        BadCase{"ValueForAFlag", "pull --picks a --from c --to d --move=yes",
                "option '--move' takes no value"},
        BadCase{"MissingValue", "pull --picks a --from c --to", "option '--to' needs a value"},
        BadCase{"StrayWord", "pull --picks a --from c --to d now", "unexpected word 'now'"},
        BadCase{"ManifestBothWays",
                "pull --picks {root}/picks --from {root}/card --to {root}/out --manifest "
                "--no-manifest",
                "--manifest and --no-manifest exclude each other"},
        BadCase{"DeleteMovedWithoutMove",
                "pull --picks {root}/picks --from {root}/card --to {root}/out --delete-moved",
                "--delete-moved needs --move"}),
    [](const auto& row) { return row.param.name; });

// The arguments are well formed here, so a folder problem gives status 1 and a single message
// without the usage text.
TEST(Cli, PullReportsUnreadableFoldersWithStatus1) {
  TempTree tree({{"picks/A.jpg", "j"}, {"card/A.CR3", "r"}, {"file", "x"}});
  const std::string root = shell_quote(tree.path());
  auto r =
      run_cli("pull --picks " + root + "/picks --from " + root + "/none --to " + root + "/o", "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "fernsift-cli pull: Folder not found: " + tree.path() + "/none\n");

  // The output folder cannot be made: below a file.
  r = run_cli("pull --picks " + root + "/picks --from " + root + "/card --to " + root + "/file/o",
              "");
  // "file" is a regular file, so no folder can be created below it. The search comes first and
  // succeeds, which is why standard output is not empty this time.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lines_of(r.out).size(), 2u) << r.out;  // found, then the start line
  EXPECT_NE(r.err.find(tree.path() + "/file/o"), std::string::npos) << r.err;
  // The source must survive a job that could not start.
  EXPECT_EQ(read_file(tree.path("card/A.CR3")), "r");
}

// A.jpg is found and Z.jpg is not, so both runs end with 1. out/A.CR3 is taken, which makes
// --conflict rename choose A_1 for the picture and for its sidecar.
TEST(Cli, PullJsonIsOneDocument) {
  TempTree tree({{"picks/A.jpg", "j"},
                 {"picks/Z.jpg", "j"},
                 {"card/A.CR3", "raw"},
                 {"card/A.xmp", "x"},
                 {"out/A.CR3", "old"}});
  const std::string args = "pull --picks " + shell_quote(tree.path()) + "/picks --from " +
                           shell_quote(tree.path()) + "/card --to " + shell_quote(tree.path()) +
                           "/out --conflict rename --sidecars --json";
  simdjson::dom::parser parser;

  // The dry run has to come first: it leaves out/ as it is, so the real run below meets the same
  // taken name and must arrive at the A_1 that the plan announced. The other way round, A_1 would
  // already be taken.
  auto r = run_cli(args + " --dry-run", "");
  EXPECT_EQ(r.status, 1);
  simdjson::dom::element doc;
  // Stops the test before doc is used when the output is not exactly one JSON document.
  ASSERT_EQ(parser.parse(r.out).get(doc), simdjson::SUCCESS) << r.out;
  // Minifying drops the white space, so the comparison covers keys, values and their order but not
  // the layout. The size 3 is the length of "raw".
  EXPECT_EQ(simdjson::minify(doc),
            R"({"dryRun":true,"picks":2,"searched":1,"found":[{"pick":"A.jpg","source":")" +
                tree.path("card/A.CR3") +
                R"(","size":3,"candidates":[]}],"ambiguous":[],"notFound":["Z.jpg"],)"
                R"("duplicates":[],"plan":[{"source":")" +
                tree.path("card/A.CR3") + R"(","action":"rename","destination":")" +
                tree.path("out/A_1.CR3") + R"(","reason":null,"sidecar":{"source":")" +
                tree.path("card/A.xmp") + R"(","action":"rename","destination":")" +
                tree.path("out/A_1.xmp") + R"(","reason":null},"sidecars":[{"source":")" +
                tree.path("card/A.xmp") + R"(","action":"rename","destination":")" +
                tree.path("out/A_1.xmp") + R"(","reason":null}]}],"status":1})");

  r = run_cli(args, "");
  EXPECT_EQ(r.status, 1);
  // Parsing again with the same parser invalidates the earlier document, so doc is filled anew
  // before it is read.
  ASSERT_EQ(parser.parse(r.out).get(doc), simdjson::SUCCESS) << r.out;
  // The engine's report as it answered, naming the output folder by its absolute path.
  const std::string report = simdjson::minify(doc["report"]);
  // rfind with position 0 tests for a prefix, so fields after this part may vary from run to run.
  // The total is 1 although two files land in the folder: the sidecar is counted in
  // sidecarsCarried instead.
  EXPECT_EQ(report.rfind(R"({"total":1,"succeeded":1,"failed":0,"skipped":0,"failures":[],)"
                         R"("cancelled":false,"copiedNotVerified":0,"notProcessed":0,)"
                         R"("sidecarsCarried":1,"sidecarsNotCarried":[],"sidecarNotes":[],)"
                         R"("shotFilesCarried":0,)",
                         0),
            0u)
      << report;
  EXPECT_NE(report.find(R"("outputDir":")" + tree.path("out") + '"'), std::string::npos) << report;
  // The sidecar follows its picture's numbered name.
  EXPECT_EQ(read_file(tree.path("out/A_1.CR3")), "raw");
  EXPECT_EQ(read_file(tree.path("out/A_1.xmp")), "x");
}

// SHA256SUMS: written by --strict unless --no-manifest, and by a normal pull with --manifest.
TEST(Cli, PullWritesTheManifestAsAsked) {
  // One source serves all four runs because they copy and do not move.
  TempTree tree({{"picks/A.jpg", "j"}, {"card/A.CR3", "raw"}});
  const std::string base = "pull --picks " + shell_quote(tree.path("picks")) + " --from " +
                           shell_quote(tree.path("card")) + " --to ";
  struct Row {
    const char* out;
    const char* flags;
    bool written;
  };
  // Each row has an output folder of its own; otherwise a manifest or copy from an earlier row
  // would still be there and decide the next one.
  for (const Row row :
       {Row{"normal", "", false}, Row{"asked", " --manifest", true},
        Row{"strict", " --strict", true}, Row{"strict-off", " --strict --no-manifest", false}}) {
    const auto r = run_cli(base + shell_quote(tree.path(row.out)) + row.flags, "");
    EXPECT_EQ(r.status, 0) << row.out << r.err;
    EXPECT_EQ(std::filesystem::exists(tree.path(std::string(row.out) + "/SHA256SUMS")), row.written)
        << row.out;
  }
  // sha256 of "raw"
  EXPECT_EQ(read_file(tree.path("asked/SHA256SUMS")),
            "d7439bee24773bcbfa2d0a97947ee36227b10d1022b1a55847e928965bb6bfde  A.CR3\n");
}

// A moved source goes to the Trash of its volume (here the home trash of the test's data
// folder); --delete-moved deletes it.
TEST(Cli, PullMovesSourcesToTheTrashUnlessAskedToDelete) {
  TempTree tree({{"picks/A.jpg", "j"},
                 {"card/A.CR3", "raw A"},
                 {"card/B.CR3", "raw B"},
                 {"picks/B.jpg", "j"}});
  const std::string trash = std::string(std::getenv("XDG_DATA_HOME")) + "/Trash/files/";
  // Looks for a trashed file by its whole content, since the trash may store it under another
  // name. The comparison is exact, so "raw A" does not match the later "raw A2". With the error
  // code passed in, a trash folder that does not exist gives an empty loop and false instead of an
  // exception.
  const auto in_trash = [&](const std::string& content) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(trash, ec)) {
      if (read_file(e.path()) == content + " " + tree.path()) return true;
    }
    return false;
  };
  // Contents unique to this run, so the shared test trash can be searched for them.
  tree.write("card/A.CR3", "raw A " + tree.path());
  tree.write("card/B.CR3", "raw B " + tree.path());
  const std::string base = "pull --picks " + shell_quote(tree.path("picks")) + " --from " +
                           shell_quote(tree.path("card")) + " --move --to ";
  auto r = run_cli(base + shell_quote(tree.path("out")), "");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(in_trash("raw A") && in_trash("raw B"));
  // The first run moved card/A.CR3 away, so the source is made again, with new content that tells
  // it from the copy already in the trash.
  tree.write("card/A.CR3", "raw A2 " + tree.path());
  // card/B.CR3 is gone as well; with its pick still there the next run would report a missing pick
  // and end with 1.
  std::filesystem::remove(tree.path("picks/B.jpg"));
  // A fresh output folder is used because out/A.CR3 exists by now, and a skipped file would not be
  // moved at all.
  r = run_cli(base + shell_quote(tree.path("out2")) + " --delete-moved", "");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(tree.path("card/A.CR3")));
  // Gone from the card and absent from the trash together mean that the file was deleted.
  EXPECT_FALSE(in_trash("raw A2"));
}

// A job killed in the middle is named by the next pull into the same folder, with the commands
// that finish or discard it; resume then finishes it.
TEST(Cli, PullNamesAnInterruptedJobIntoItsFolder) {
  TempTree tree({{"picks/A.jpg", "j"}, {"picks/B.jpg", "j"}, {"card/A.CR3", "a"},
                 {"card/B.CR3", "b"}});
  // One file at a time makes the point of the crash certain: exactly one file is published and the
  // other is not.
  const std::string args = "pull --picks " + shell_quote(tree.path("picks")) + " --from " +
                           shell_quote(tree.path("card")) + " --parallel 1 --to " +
                           shell_quote(tree.path("out"));
  ::setenv("FERNSIFT_TEST_CRASH_AT", "published:1", 1);
  // The CLI inherits the variable from this process. It is removed right after, or the pull and
  // the resume below would be killed too.
  auto r = run_cli(args, "");
  ::unsetenv("FERNSIFT_TEST_CRASH_AT");
  // 128 + 9 = 137, the shell's way to report a process ended by SIGKILL. Any other status means
  // that the crash point was not reached, and the rest would test nothing.
  ASSERT_EQ(r.status, 128 + SIGKILL) << r.err;
  // The same command again. It ends with 0 because a skipped file is not a failure.
  r = run_cli(args, "");
  EXPECT_EQ(r.status, 0) << r.err;
  const auto at = r.err.find("fernsift-cli resume --discard ");
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_NE(r.err.find("was interrupted (1 of 2 files published)"), std::string::npos) << r.err;
  // The searched text is 30 characters long, so the job's id starts at at + 30 and ends before the
  // next quote. With at = 100 and the quote at 166, the length is 166 - 100 - 30 = 36. A change to
  // the searched text must change the 30 as well.
  const std::string id = r.err.substr(at + 30, r.err.find('\'', at + 30) - at - 30);
  // The second pull took B and skipped A, which the killed job had copied: finishing that job
  // takes its copy of A over, and B stands as the second pull left it.
  r = run_cli("resume " + id, "");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The total is still that of the interrupted job, both files, and not just the one that was
  // left.
  EXPECT_NE(r.out.find(", 0 failed (of 2)"), std::string::npos) << r.out;
  EXPECT_EQ(read_file(tree.path("out/A.CR3")), "a");
  EXPECT_EQ(read_file(tree.path("out/B.CR3")), "b");
}

// The help text is checked by its beginning and two landmarks, so that options can be added
// without touching this test.
TEST(Cli, HelpAndVersion) {
  auto r = run_cli("pull --help", "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Usage:\n  fernsift-cli pull (--picks DIR", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("--raw-picks DIR"), std::string::npos);
  EXPECT_NE(r.out.find("Exit status"), std::string::npos);

  r = run_cli("--version", "");
  EXPECT_EQ(r.status, 0);
  // FERNSIFT_VERSION is a string literal, and two literals cannot be joined with +, hence the
  // std::string.
  EXPECT_EQ(r.out, std::string("fernsift-cli ") + FERNSIFT_VERSION + "\n");

  // Without a known command the message and the hint name the program alone, not "pull".
  r = run_cli("frobnicate", "");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(lines_of(r.err).front(), "fernsift-cli: unknown command 'frobnicate'");
  EXPECT_EQ(lines_of(r.err).back(), "Try 'fernsift-cli --help'.");
}

// The window keeps its preferences in the web view's local storage (SQLite, UTF-16 values);
// pull's default parallel count is the window's.
void store_preference(const std::filesystem::path& file, const std::string& key,
                      std::u16string_view value) {
  // sqlite3_open creates the database file but not the folders above it.
  std::filesystem::create_directories(file.parent_path());
  sqlite3* db = nullptr;
  // A failing ASSERT leaves this function and not the calling test, and it needs the function to
  // return void.
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // The conflict clause on key makes a later insert replace the older value, so the rows of the
  // test below can store one after another in the same database.
  sqlite3_exec(db,
               "CREATE TABLE IF NOT EXISTS ItemTable (key TEXT UNIQUE ON CONFLICT REPLACE, "
               "value BLOB NOT NULL ON CONFLICT FAIL)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO ItemTable VALUES (?1, ?2)", -1, &insert, nullptr);
  sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  // The length is in bytes, two for each UTF-16 unit and no terminator: u"12" is stored as 4
  // bytes.
  sqlite3_bind_blob(insert, 2, value.data(), static_cast<int>(value.size() * 2), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
  // The statement goes first, since sqlite3_close refuses to close a connection that still has
  // one. Both are done before the CLI opens the file.
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

// Shows which count wins: --parallel with a number, then the stored preference, then 4.
TEST(Cli, PullTakesTheWindowsParallelCount) {
  TempTree tree({{"picks/A.jpg", "j"}, {"card/A.CR3", "r"}});
  const auto store = tree.root() /
                     "data/io.github.fernsift.Fernsift/localstorage/"
                     "app_localhost_0.localstorage";
  ::setenv("XDG_DATA_HOME", tree.path("data").c_str(), 1);
  // A destructor is used because a failing ASSERT returns from the middle of the test, and the
  // variable must not stay set for later tests.
  const struct Restore {
    ~Restore() { ::unsetenv("XDG_DATA_HOME"); }
  } restore;
  // A stored value is read leniently: " 6x" gives 6, "12" is held to the upper limit 8, and "abc"
  // falls back to 4. On the command line "auto" means the stored count, here 2. The row with
  // nothing stored must stay first, because the database is not cleared between rows.
  const struct {
    std::u16string stored;  // empty: nothing stored
    std::string extra;
    // The end of the second output line, which tells how many files run at once.
    std::string expected;
  } rows[] = {{u"", "", "4 at once."},
              {u"2", "", "2 at once."},
              {u" 6x", "", "6 at once."},
              {u"12", "", "8 at once."},
              {u"abc", "", "4 at once."},
              {u"2", " --parallel 5", "5 at once."},
              {u"2", " --parallel auto", "2 at once."}};
  for (const auto& row : rows) {
    // Without this the second row would find A.CR3 already in the folder and skip it.
    std::filesystem::remove_all(tree.path("out"));
    if (!row.stored.empty()) store_preference(store, "fernsift-parallel-count", row.stored);
    const auto r = run_cli("pull --picks " + shell_quote(tree.path("picks")) + " --from " +
                               shell_quote(tree.path("card")) + " --to " +
                               shell_quote(tree.path("out")) + row.extra,
                           "");
    const auto lines = lines_of(r.out);
    // The found line, the start line and the closing line; the count is read from the middle one,
    // so the number is asserted first.
    ASSERT_EQ(lines.size(), 3u) << r.out << r.err;
    EXPECT_TRUE(lines[1].ends_with(row.expected)) << lines[1];
  }
}

// Ctrl-C while a strict copy runs one file at a time: the job stops as the window's cancel
// stops it, and every file left in the output folder is whole.
TEST(Cli, PullCancelsOnSigint) {
  TempTree tree;
  // Twelve files of 96 MiB, 1152 MiB in all, keep the job busy long enough for the signal to
  // arrive after the first file and before the last.
  constexpr int kFiles = 12;
  constexpr off_t kSize = off_t{96} << 20;
  for (int i = 0; i < kFiles; ++i) {
    const std::string stem = "BIG_" + std::to_string(i);
    tree.write("picks/" + stem + ".jpg", "j");
    // resize_file needs an existing file, so an empty one is written first.
    tree.write("card/" + stem + ".CR3", "");
    std::filesystem::resize_file(tree.path("card/" + stem + ".CR3"), kSize);  // sparse
  }
  const std::string err_path = tree.path("stderr");
  const std::string out_path = tree.path("stdout");
  // The test needs the process id while the job runs, and run_cli only answers with the finished
  // result, so the CLI is started by hand.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Redirected in the child before execl, so the CLI inherits both files and the parent's own
    // output stays where it was.
    freopen(out_path.c_str(), "w", stdout);
    freopen(err_path.c_str(), "w", stderr);
    execl(FERNSIFT_CLI, FERNSIFT_CLI, "pull", "--picks", tree.path("picks").c_str(), "--from",
          tree.path("card").c_str(), "--to", tree.path("out").c_str(), "--strict", "--parallel",
          "1", static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit ends the child at once, without running the exit
    // handlers or flushing the buffers it shares by copy with the test process.
    _exit(127);
  }
  // The first file is done: the job is certainly running.
  while (read_file(err_path).find("copy 1/") == std::string::npos) {
    int status = 0;
    // With WNOHANG, 0 means that the child is still running. If it has ended, the test fails here
    // instead of waiting forever for a line that will not come.
    ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "ended before the first file";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The CLI has to catch the signal and exit by itself. Death by SIGINT would also show as 130 in
  // a shell, and this check tells the two apart.
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  // 128 + 2, the usual status after SIGINT.
  EXPECT_EQ(WEXITSTATUS(status), 130);
  const auto lines = lines_of(read_file(out_path));
  ASSERT_FALSE(lines.empty());
  // How many files were copied depends on timing, so only the fixed parts of the line are
  // compared.
  EXPECT_EQ(lines.back().rfind("Cancelled: copied ", 0), 0u) << lines.back();
  EXPECT_NE(lines.back().find(" not done."), std::string::npos) << lines.back();
  size_t left = 0;
  for (const auto& e : std::filesystem::directory_iterator(tree.path("out"))) {
    if (e.path().filename() == "SHA256SUMS") continue;  // a strict job's manifest
    // This covers whatever else is in the folder, so a half-written or temporary file left behind
    // fails the test by its size.
    EXPECT_EQ(e.file_size(), static_cast<uintmax_t>(kSize)) << e.path();
    ++left;
  }
  // Twelve whole files would mean that the job ran to its end and the signal stopped nothing.
  EXPECT_LT(left, static_cast<size_t>(kFiles));
}

}  // namespace
}  // namespace fernsift
