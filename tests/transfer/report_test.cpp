// What a job's report says it did: the tallies in every end state (a stop at each point of a
// strict job included) add up to the number of tasks, and copies whose check never ran are
// counted apart and keep their moved sources.
#include <gtest/gtest.h>

#include "core/jobs.hpp"
#include "transfer/fixture.hpp"

namespace fernsift {
namespace {

using namespace fernsift::testing;
namespace fs = std::filesystem;

Sha256Bytes sha256_of(const std::string& content) {
  Sha256 sha;
  sha.update(content.data(), content.size());
  return sha.finish().value();
}

struct Tallies {
  uint64_t succeeded = 0, failed = 0, skipped = 0, copiedNotVerified = 0, notProcessed = 0;
  bool cancelled = false;
  bool operator==(const Tallies&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Tallies& t) {
  return out << "succeeded " << t.succeeded << ", failed " << t.failed << ", skipped " << t.skipped
             << ", copiedNotVerified " << t.copiedNotVerified << ", notProcessed " << t.notProcessed
             << (t.cancelled ? ", cancelled" : "");
}

// Where the stop comes from, if anywhere.
enum class StopAt {
  nowhere,
  after_first_copy,       // the first copy-progress event
  inside_second_copy,     // while the second file's bytes are read, once the first was checked
  at_verification_start,  // the checks' first event, as the first copy is handed to them
  inside_second_check,    // as the second strict check reports that it read its copy back
};

struct TallyCase {
  const char* label;
  VerifyMode verify;
  OperationMode operation;
  StopAt stop;
  Tallies expected;
};

class TallyTable : public ::testing::TestWithParam<TallyCase> {};

// Five files, one at a time; one name already taken in the output and one source missing.
TEST_P(TallyTable, AddsUpToTheTasks) {
  const auto& c = GetParam();
  TempTree t({{"out/B.CR3", "already there"}});
  JobSpec spec{{}, t.path("out"), c.verify, c.operation, ConflictMode::skip, false, 1};
  const std::vector<std::string> names{"A.CR3", "B.CR3", "C.CR3", "D.CR3", "E.CR3"};
  std::vector<std::string> contents;
  for (size_t i = 0; i < names.size(); ++i) {
    contents.push_back(pattern(200'000, static_cast<uint32_t>(i)));
    if (names[i] != "C.CR3") t.write("src/" + names[i], contents[i]);
    spec.files.push_back({t.path("src/" + names[i]), names[i]});
  }
  Recorder rec;
  std::optional<DuringCalls> during;
  switch (c.stop) {
    case StopAt::nowhere:
      break;
    case StopAt::after_first_copy:
      rec.hook = [](const Event& e) {
        if (e.name == "copy-progress") stop_all_jobs();
      };
      break;
    case StopAt::inside_second_copy:
      during.emplace(copy_op(c.verify), [&] {
        if (!exists(t.path("out/A.CR3"))) return;
        // Strict checks run beside the copies: let the first one end, so the row is one state.
        if (c.verify == VerifyMode::strict) {
          wait_for([&] {
            for (const auto& e : rec.events("verify-progress")) {
              if (Parsed(e.payload).u64("completed") >= 1) return true;
            }
            return false;
          });
        }
        stop_all_jobs();
      });
      break;
    case StopAt::at_verification_start:
      rec.hook = [](const Event& e) {
        if (e.name == "verify-progress") stop_all_jobs();
      };
      break;
    case StopAt::inside_second_check:
      rec.hook = [](const Event& e) {
        if (e.name == "verify-progress" && Parsed(e.payload).u64("completed") == 2) stop_all_jobs();
      };
      break;
  }
  const CopyReport r = run_job(spec, rec);
  os::fault::disarm_all();
  const Tallies got{r.succeeded,         r.failed,       r.skipped,
                    r.copiedNotVerified, r.notProcessed, r.cancelled};
  EXPECT_EQ(got, c.expected);
  EXPECT_EQ(r.succeeded + r.failed + r.skipped + r.copiedNotVerified + r.notProcessed, r.total);
  EXPECT_EQ(r.total, names.size());

  // The per-file list says the same, file by file, in task order.
  ASSERT_EQ(r.files.size(), names.size());
  Tallies listed{0, 0, 0, 0, 0, r.cancelled};
  for (size_t i = 0; i < r.files.size(); ++i) {
    const FileResult& f = r.files[i];
    EXPECT_EQ(f.source, spec.files[i].sourcePath);
    switch (f.outcome) {
      case FileOutcome::succeeded:
        ++listed.succeeded;
        EXPECT_EQ(f.verification,
                  c.verify == VerifyMode::strict ? VerifyLevel::readback : VerifyLevel::samples);
        ASSERT_TRUE(f.destination);
        EXPECT_EQ(read_all(*f.destination), contents[i]);
        break;
      case FileOutcome::copied_not_verified:
        ++listed.copiedNotVerified;
        EXPECT_EQ(f.verification, VerifyLevel::none);
        EXPECT_TRUE(f.destination && exists(*f.destination));
        EXPECT_TRUE(exists(f.source));
        break;
      case FileOutcome::failed:
        ++listed.failed;
        EXPECT_FALSE(f.reason.empty());
        EXPECT_FALSE(f.destination);
        break;
      case FileOutcome::skipped:
        ++listed.skipped;
        EXPECT_EQ(f.reason.rfind("Name taken in the output folder", 0), 0u) << f.reason;
        break;
      case FileOutcome::not_processed:
        ++listed.notProcessed;
        EXPECT_FALSE(f.destination);
        break;
    }
    // The strict copy's digest is the one of its stream: the source's content.
    if (c.verify == VerifyMode::strict && f.destination) {
      ASSERT_TRUE(f.sha256);
      EXPECT_EQ(*f.sha256, sha256_of(contents[i]));
    }
  }
  EXPECT_EQ(listed, c.expected);

  // A move deletes exactly the sources of succeeded files; every other source stays.
  if (c.operation == OperationMode::move) {
    EXPECT_EQ(names_in(t.path("src")).size(), names.size() - 1 - r.succeeded);
  }
  // Every copy that stands in the output (B was there before) is succeeded or not verified.
  EXPECT_EQ(names_in(t.path("out")).size(), 1 + r.succeeded + r.copiedNotVerified);
}

constexpr auto kStrict = VerifyMode::strict;
constexpr auto kNormal = VerifyMode::normal;
constexpr auto kCopy = OperationMode::copy;
constexpr auto kMove = OperationMode::move;

INSTANTIATE_TEST_SUITE_P(
    EndStates, TallyTable,
    ::testing::Values(
        TallyCase{"NormalToTheEnd", kNormal, kCopy, StopAt::nowhere, {3, 1, 1, 0, 0, false}},
        TallyCase{"StrictToTheEnd", kStrict, kMove, StopAt::nowhere, {3, 1, 1, 0, 0, false}},
        TallyCase{"NormalStoppedAfterFirstCopy",
                  kNormal,
                  kMove,
                  StopAt::after_first_copy,
                  {1, 0, 0, 0, 4, true}},
        TallyCase{"StrictStoppedAfterFirstCopy",
                  kStrict,
                  kMove,
                  StopAt::after_first_copy,
                  {0, 0, 0, 1, 4, true}},
        // B is skipped without a copy, so the second file read is D (C is missing); A's check
        // has passed by then.
        TallyCase{"StrictStoppedInsideACopy",
                  kStrict,
                  kCopy,
                  StopAt::inside_second_copy,
                  {1, 2, 1, 0, 1, true}},
        // The stop comes as A is handed to the checks: A is copied, never checked, and nothing
        // else starts.
        TallyCase{"StrictStoppedAtVerificationStart",
                  kStrict,
                  kMove,
                  StopAt::at_verification_start,
                  {0, 0, 0, 1, 4, true}},
        // The second check runs to its end; the third never starts.
        TallyCase{"StrictStoppedInsideTheSecondCheck",
                  kStrict,
                  kMove,
                  StopAt::inside_second_check,
                  {2, 1, 1, 1, 0, true}}),
    [](const auto& row) { return std::string(row.param.label); });

}  // namespace
}  // namespace fernsift
