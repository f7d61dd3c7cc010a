// Jobs killed at each step that matters, then finished and undone, on real files: the CLI runs
// each job with a crash point (it kills itself with SIGKILL there), then `resume`, then `undo`,
// each with a state folder and a Trash of the test's own. After the crash no picture may exist
// nowhere; after the resume the output holds every picture as its source had it and nothing
// half-written; after the undo both folders are byte for byte as they were before the job.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <map>
#include <set>

#include "transfer/cli_job.hpp"

namespace fernsift {
namespace {

using namespace fernsift::testing;
namespace fs = std::filesystem;

// Every regular file under `dir` by its path relative to it, with its content.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out[fs::relative(it->path(), dir).string()] = read_all(it->path());
  }
  return out;
}

std::set<std::string> contents(const std::map<std::string, std::string>& files) {
  std::set<std::string> out;
  for (const auto& [path, content] : files) out.insert(content);
  return out;
}

struct Row {
  std::string name;
  std::string crash;  // the job's crash point, "" for none
  std::string_view operation, verify;
  std::string undo_crash;  // the first undo's crash point, "" for none
};

class Recovery : public ::testing::TestWithParam<Row> {
 protected:
  // The CLI with the test's state folder and Trash; `crash` arms the crash point.
  ProcessResult cli(const std::string& args, const std::string& crash = "",
                    const std::string& input = "") {
    const std::string env = "XDG_STATE_HOME=" + shell_quote(t.path("state")) +
                            " XDG_DATA_HOME=" + shell_quote(t.path("data")) +
                            (crash.empty() ? "" : " FERNSIFT_TEST_CRASH_AT=" + crash) + " ";
    const auto in = t.root() / "stdin";
    write_file(in, input);
    const auto out = t.root() / "stdout";
    const auto err = t.root() / "stderr";
    const std::string cmd = env + shell_quote(cli_path()) + " " + args + " < " + shell_quote(in) +
                            " > " + shell_quote(out) + " 2> " + shell_quote(err);
    const int raw = std::system(cmd.c_str());
    // The shell reports a child killed by a signal as 128 + the signal.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_all(out), read_all(err)};
  }
  std::vector<std::string> interrupted() {
    std::vector<std::string> ids;
    for (const auto& n : names_in(t.root() / "state/fernsift/jobs")) {
      if (n.ends_with(".jsonl")) ids.push_back(n.substr(0, n.size() - 6));
    }
    return ids;
  }
  TempTree t;
};

TEST_P(Recovery, KilledJobIsFinishedThenUndoneToTheTreeBeforeIt) {
  const Row& row = GetParam();
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 1; i <= 4; ++i) {
    const std::string stem = "IMG_000" + std::to_string(i);
    t.write("card/" + stem + ".CR3", pattern(40000 + static_cast<size_t>(i) * 977, static_cast<uint32_t>(i)));
    t.write("card/" + stem + ".xmp", "<x:xmpmeta>" + stem + "</x:xmpmeta>");
    files.push_back({t.path("card/" + stem + ".CR3"), stem + ".CR3"});
  }
  // The output holds a file the job replaces (overwrite) and a manifest it merges into.
  t.write("out/IMG_0004.CR3", "an older picture under the same name");
  t.write("out/SHA256SUMS", "0000000000000000000000000000000000000000000000000000000000000000  OLD.JPG\n");
  t.write("state/", "");
  t.write("data/", "");
  const auto card = t.root() / "card";
  const auto out = t.root() / "out";
  const auto card_before = tree(card);
  const auto out_before = tree(out);
  std::string job = job_json(files, out.string(), row.verify, row.operation, "overwrite");
  job.insert(job.size() - 1, R"(,"writeManifest":true)");

  // The job dies at its crash point.
  const auto killed = cli("invoke execute_copy", row.crash, job);
  ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
  {
    // No picture exists nowhere: each is at its source, in the output or in the Trash.
    auto everywhere = contents(tree(card));
    everywhere.merge(contents(tree(out)));
    everywhere.merge(contents(tree(t.root() / "data")));
    for (const auto& [path, content] : card_before) {
      EXPECT_TRUE(everywhere.contains(content)) << path << " is nowhere after the crash";
    }
    EXPECT_TRUE(everywhere.contains(out_before.at("IMG_0004.CR3")));
  }

  // Finished: every picture and sidecar in the output as its source had it, nothing
  // half-written, and a move's sources gone.
  const auto ids = interrupted();
  ASSERT_EQ(ids.size(), 1u);
  const auto resumed = cli("resume " + ids[0]);
  ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  EXPECT_NE(resumed.out.find("4 files"), std::string::npos) << resumed.out;
  const auto out_after = tree(out);
  for (const auto& [path, content] : card_before) {
    ASSERT_TRUE(out_after.contains(path)) << path;
    EXPECT_EQ(out_after.at(path), content) << path;
  }
  EXPECT_FALSE(has_temp_files(out));
  EXPECT_EQ(tree(card).empty(), row.operation == "move");
  if (row.operation == "copy") {
    EXPECT_EQ(tree(card), card_before);
  }
  EXPECT_TRUE(interrupted().empty());
  EXPECT_EQ(std::system(("cd " + shell_quote(out.string()) +
                         " && grep -v OLD.JPG SHA256SUMS | sha256sum -c --strict --quiet")
                            .c_str()),
            0);

  // Undone (after an undo that was itself killed, where the row says so).
  if (!row.undo_crash.empty()) {
    const auto first = cli("undo", row.undo_crash);
    ASSERT_EQ(first.status, 128 + SIGKILL) << first.out << first.err;
  }
  const auto undone = cli("undo");
  EXPECT_EQ(undone.status, 0) << undone.out << undone.err;
  EXPECT_EQ(tree(card), card_before);
  EXPECT_EQ(tree(out), out_before);
  // Nothing of the job stays in the Trash. (A kill between a trash entry's .trashinfo being made
  // and the file's move into the Trash leaves that .trashinfo, empty or without its file.)
  auto trash = tree(t.root() / "data");
  std::erase_if(trash, [&](const auto& e) {
    const std::string& path = e.first;
    if (!path.starts_with("Trash/info/") || !path.ends_with(".trashinfo")) return false;
    const std::string name = path.substr(11, path.size() - 11 - 10);
    return !fs::exists(t.root() / "data/Trash/files" / name);
  });
  EXPECT_EQ(trash, (std::map<std::string, std::string>{}));
}

// Two sources of one name under overwrite: the second copy replaces the first, which goes to the
// Trash. Undo removes the second and must not put the first back: it never stood there before.
TEST_F(Recovery, UndoLeavesTheJobsOwnReplacedCopyInTheTrash) {
  t.write("card1/IMG.CR3", "first card");
  t.write("card2/IMG.CR3", "second card");
  t.write("out/", "");
  t.write("state/", "");
  t.write("data/", "");
  const auto out = t.root() / "out";
  const std::string job =
      job_json({{t.path("card1/IMG.CR3"), "IMG.CR3"}, {t.path("card2/IMG.CR3"), "IMG.CR3"}},
               out.string(), "normal", "move", "overwrite");
  const auto copied = cli("invoke execute_copy", "", job);
  ASSERT_EQ(copied.status, 0) << copied.out << copied.err;
  const auto undone = cli("undo");
  EXPECT_EQ(undone.status, 0) << undone.out << undone.err;
  EXPECT_TRUE(tree(out).empty());
  EXPECT_EQ(read_all(t.root() / "card1/IMG.CR3"), "first card");
  EXPECT_EQ(read_all(t.root() / "card2/IMG.CR3"), "second card");
}

std::vector<Row> rows() {
  std::vector<Row> out;
  for (std::string_view op : {"copy", "move"}) {
    for (std::string_view verify : {"normal", "strict"}) {
      const std::string tag = std::string(op) + "_" + std::string(verify);
      out.push_back({"after_publish_" + tag, "published:2", op, verify, ""});
      if (verify == "strict") out.push_back({"after_verify_" + tag, "verified:2", op, verify, ""});
      if (op == "move") {
        out.push_back({"after_source_to_trash_" + tag, "source-gone:2", op, verify, ""});
      }
      out.push_back({"mid_undo_" + tag, "published:3", op, verify, "undo-step:3"});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(CrashPoints, Recovery, ::testing::ValuesIn(rows()),
                         [](const auto& row_info) { return row_info.param.name; });

}  // namespace
}  // namespace fernsift
