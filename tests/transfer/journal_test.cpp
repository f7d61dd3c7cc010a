// The job's journal on real folders: the plan is written before anything appears in the output
// folder, and each step (a copy published, a strict check passed, a moved source or a replaced
// file gone to the Trash) is in the journal before its effect can be seen. Each rename of the
// job is held at the operating-system seam while the journal is read.
#include <gtest/gtest.h>

#include <mutex>

#include "core/state.hpp"
#include "transfer/fixture.hpp"

namespace fernsift {
namespace {

using namespace fernsift::testing;
namespace fs = std::filesystem;

// The lines of the running journal of the job into `output`.
std::vector<std::string> journal_of(const std::string& output) {
  const auto folder = state_folder("jobs");
  if (!folder) return {};
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(*folder, ec)) {
    const std::string text = read_all(e.path());
    if (text.find("\"output\":\"" + output + "\"") == std::string::npos) continue;
    std::vector<std::string> lines;
    size_t from = 0;
    for (size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
      lines.push_back(text.substr(from, end - from));
    }
    return lines;
  }
  return {};
}

bool has_line(const std::vector<std::string>& lines, const std::string& start,
              const std::string& part = "") {
  for (const auto& l : lines) {
    if (l.rfind(start, 0) == 0 && l.find(part) != std::string::npos) return true;
  }
  return false;
}

class Journal : public ::testing::TestWithParam<VerifyMode> {};

TEST_P(Journal, EachStepIsWrittenBeforeItsEffectIsSeen) {
  TempTree t;
  t.write("src/IMG.CR3", "the new picture");
  t.write("out/IMG.CR3", "the old picture");
  const std::string out = t.path("out");
  JobSpec spec{{{t.path("src/IMG.CR3"), "IMG.CR3"}},
               out,
               GetParam(),
               OperationMode::move,
               ConflictMode::overwrite};

  // At each rename: what the journal says, and what the folders show.
  struct Seen {
    std::vector<std::string> journal;
    bool published, source_there;
  };
  std::mutex mutex;
  std::vector<Seen> seen;
  {
    DuringCalls hold(os::fault::Op::rename, [&] {
      std::lock_guard lock(mutex);
      seen.push_back({journal_of(out), read_all(t.path("out/IMG.CR3")) == "the new picture",
                      exists(t.path("src/IMG.CR3"))});
    });
    Recorder rec;
    const CopyReport r = run_job(spec, rec);
    ASSERT_EQ(r.succeeded, 1u);
  }
  ASSERT_FALSE(seen.empty());
  // The first rename publishes the copy: the plan and the publish are there already, nothing
  // else of the job is visible yet.
  const Seen& first = seen.front();
  EXPECT_FALSE(first.published);
  ASSERT_GE(first.journal.size(), 3u);
  EXPECT_TRUE(first.journal[0].rfind("{\"journal\":1,", 0) == 0) << first.journal[0];
  EXPECT_TRUE(has_line(first.journal, "{\"plan\":{\"outputDir\":",
                       "\"operationMode\":\"move\",\"conflictMode\":\"overwrite\""))
      << first.journal[1];
  EXPECT_TRUE(has_line(
      first.journal, "{\"plan\":", "\"files\":[[\"" + t.path("src/IMG.CR3") + "\",\"IMG.CR3\"]]"));
  EXPECT_TRUE(has_line(first.journal, "{\"publish\":\"IMG.CR3\"",
                       "\"source\":\"" + t.path("src/IMG.CR3") + "\""));
  // The source leaves (into the Trash) after the copy stands, and the journal said where to
  // while it was still there; so did the replaced file.
  const auto said_before = [&](const std::string& what, const std::string& from, bool source) {
    return std::any_of(seen.begin(), seen.end(), [&](const Seen& s) {
      return s.published && (!source || s.source_there) &&
             has_line(s.journal, "{\"trash\":\"" + what + "\"", "\"from\":\"" + from + "\"");
    });
  };
  EXPECT_TRUE(said_before("source", t.path("src/IMG.CR3"), true));
  EXPECT_TRUE(said_before("replaced", t.path("out/IMG.CR3"), false));
  const Seen& last =
      *std::find_if(seen.rbegin(), seen.rend(), [](const Seen& s) { return !s.journal.empty(); });
  if (GetParam() == VerifyMode::strict) {
    EXPECT_TRUE(has_line(last.journal, "{\"verified\":\"IMG.CR3\""));
    EXPECT_TRUE(has_line(first.journal, "{\"publish\":\"IMG.CR3\"", "\"checked\":false"));
  } else {
    EXPECT_TRUE(has_line(first.journal, "{\"publish\":\"IMG.CR3\"", "\"checked\":true"));
  }
  // A job that ended leaves no journal behind.
  EXPECT_TRUE(journal_of(out).empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, Journal, ::testing::Values(VerifyMode::normal, VerifyMode::strict),
                         [](const auto& row) {
                           return row.param == VerifyMode::strict ? "Strict" : "Normal";
                         });

}  // namespace
}  // namespace fernsift
