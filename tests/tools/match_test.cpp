// `fernsift-cli match` on real folders: each pick's status line, the candidates of an undecided
// pick, near misses, and the exit status.
#include <gtest/gtest.h>
#include <simdjson.h>

#include "support/run_process.hpp"
#include "support/temp_tree.hpp"

namespace fernsift {
namespace {

using testing::run_cli;
using testing::shell_quote;
using testing::TempTree;

// Four RAW files meet three picks: IMG_0001 exists on both cards, IMG_0002 once, and
// IMG_0003-2.jpg only matches after its "-2" is dropped, which is reported but not taken. One
// undecided pick and one missing pick make the status 1.
TEST(CliMatch, StatusesCandidatesAndNearMisses) {
  // The two IMG_0001.CR3 files differ in length, "aa" and "bbb", so the sizes 2 B and 3 B show
  // that each candidate line describes its own file.
  TempTree tree({{"picks/IMG_0001.jpg"},
                 {"picks/IMG_0002.jpg"},
                 {"picks/IMG_0003-2.jpg"},
                 {"card/a/IMG_0001.CR3", "aa"},
                 {"card/b/IMG_0001.CR3", "bbb"},
                 {"card/a/IMG_0002.CR3"},
                 {"card/a/IMG_0003.CR3"}});
  const std::string root = tree.path();
  const std::string args = "match --picks " + shell_quote(root + "/picks") + " --from " +
                           shell_quote(root + "/card") + " --subfolders";
  auto r = run_cli(args, "");
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out,
            "ambiguous  IMG_0001.jpg  2 files, none taken:\n"
            "    " +
                root +
                "/card/a/IMG_0001.CR3  2 B, no capture time\n"
                "    " +
                root +
                "/card/b/IMG_0001.CR3  3 B, no capture time\n"
                "found      IMG_0002.jpg -> a/IMG_0002.CR3\n"
                "not found  IMG_0003-2.jpg  (an edited copy's name? a/IMG_0003.CR3 has the name "
                "without the suffix)\n"
                "1 of 3 picks found, 1 ambiguous, 1 not found among 4 RAW files in " +
                root + "/card.\n");

  r = run_cli(args + " --json", "");
  EXPECT_EQ(r.status, 1);
  simdjson::dom::parser p;
  // The parser owns the parsed document, so p must outlive doc. The conversion throws when the
  // output is not valid JSON, which fails the test.
  const simdjson::dom::element doc = p.parse(r.out);
  EXPECT_EQ(std::string_view(doc["rows"].at(0)["status"]), "ambiguous");
  EXPECT_EQ(simdjson::dom::array(doc["rows"].at(0)["candidates"]).size(), 2u);
  EXPECT_EQ(std::string_view(doc["rows"].at(2)["nearMiss"]["kind"]), "editor-suffix");
}

TEST(CliMatch, ListFromStandardInputSplitAndOnce) {
  TempTree tree({{"card/IMG_0001.CR3"}, {"card/IMG_0002.CR3"}, {"card/DCIM/IMG_0009.CR3"}});
  // The dash reads the list from the second argument. Without --subfolders, IMG_0009 in DCIM is
  // only hinted at, and the search counts 2 RAW files.
  const auto r = run_cli("match --list - --from " + shell_quote(tree.path("card")),
                         "IMG_0001.jpg, IMG_0002.jpg\nIMG_0001\nIMG_0009\n");
  EXPECT_EQ(r.status, 1) << r.err;
  // The list has four entries, but the repeated IMG_0001 is not counted, hence "2 of 3".
  EXPECT_EQ(r.out,
            "found      img_0001 -> IMG_0001.CR3\n"
            "found      img_0002 -> IMG_0002.CR3\n"
            "not found  img_0009  (found in a subfolder: DCIM/IMG_0009.CR3; search with "
            "--subfolders?)\n"
            "repeated   img_0001 (line 2, as on line 1)\n"
            "2 of 3 picks found, 1 not found among 2 RAW files in " +
                tree.path("card") + ".\n");
}

}  // namespace
}  // namespace fernsift
