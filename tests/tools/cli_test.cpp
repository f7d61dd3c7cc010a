// End to end through fernsift-cli: the exact JSON on the wire and the exit statuses.
#include <gtest/gtest.h>

#include "core/json_writer.hpp"
#include "support/run_process.hpp"
#include "support/temp_tree.hpp"

namespace fernsift {
namespace {

using testing::run_cli;
using testing::TempTree;

TEST(Cli, ScanAnswersTheExactWireForm) {
  TempTree tree({{"IMG_0001.CR3", "abc"}, {"IMG_0001.JPG", "j"}});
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

TEST(Cli, MatchKeepsNullsAndKeyOrder) {
  const auto r = run_cli("invoke match_files",
                         R"({"sourceBasenames":["x"],"sourceFilenames":[null],"target":[]})");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "{\"result\":[{\"sourceBasename\":\"x\",\"sourceFilename\":null,\"target\":null,"
            "\"matched\":false}]}\n");
}

TEST(Cli, ErrorsAndStatuses) {
  TempTree tree;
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
  EXPECT_EQ(r.out.rfind(R"({"error":)", 0), 0u) << r.out;

  r = run_cli("--help", "");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("scan_source_folder"), std::string::npos);
  EXPECT_NE(r.out.find("SIGINT"), std::string::npos);

  r = run_cli("", "");
  EXPECT_EQ(r.status, 2);
}

}  // namespace
}  // namespace fernsift
