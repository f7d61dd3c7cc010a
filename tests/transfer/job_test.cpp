// Whole jobs run in process on real temp folders: the end states and their counting, the events,
// moves and sidecars, cancellation at each point, and the guards against losing pictures.
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <set>

#include "core/jobs.hpp"
#include "transfer/fixture.hpp"

namespace fernsift {
namespace {

using namespace fernsift::testing;
namespace fs = std::filesystem;

// Flattens the failures to "name: reason" in report order, so one vector comparison checks their
// number, order, names and texts together. A report without failures gives an empty vector.
std::vector<std::string> reasons(const CopyReport& r) {
  std::vector<std::string> out;
  for (const auto& f : r.failures) out.push_back(f.filename + ": " + f.reason);
  return out;
}

// Keeps the order of sending, so a gap, a repeat or a swap shows up as an unequal vector. Each
// payload passed in has to carry "completed".
std::vector<uint64_t> completed_values(const std::vector<Event>& events) {
  std::vector<uint64_t> out;
  for (const auto& e : events) out.push_back(Parsed(e.payload).u64("completed"));
  return out;
}

// ---------------------------------------------------------------------------------------------
// End states of one file and how each is counted.

struct EndStateCase {
  // Becomes part of the test's name through the generator at the end of the table, so it must be
  // unique and made of letters, digits or underscores.
  const char* label;
  // Runs inside the test body on that test's own tree. The table itself is built before any tree
  // exists, so a row can't hold ready-made paths.
  std::function<JobSpec(TempTree&)> setup;
  // Each row has one file, so exactly one of these is 1 in the table below.
  uint64_t succeeded, failed, skipped;
  // It is 1 in every row: a file that is skipped or fails reports its end just as a copied one
  // does.
  size_t progress_events;
  std::vector<std::string> failures;
};

class EndState : public ::testing::TestWithParam<EndStateCase> {};

TEST_P(EndState, IsCountedAsTheTableSays) {
  const auto& c = GetParam();
  TempTree tree;
  // The tree must outlive the job, because the spec carries paths into it.
  const JobSpec spec = c.setup(tree);
  // A device that damages copies of exactly 4321 bytes, for the row whose check says no.
  DuringCalls lying_device(os::fault::Op::copy_range,
                           [&] { corrupt_finished_temp(tree.path("out"), 4321); });
  Recorder rec;
  const CopyReport r = run_job(spec, rec);
  EXPECT_EQ(r.total, spec.files.size());
  EXPECT_EQ(r.succeeded, c.succeeded);
  EXPECT_EQ(r.failed, c.failed);
  EXPECT_EQ(r.skipped, c.skipped);
  // Each skipped file is named, so the page can mark its row.
  EXPECT_EQ(r.skippedFiles.size(), c.skipped);
  // The whole list is compared, so a second, unexpected failure breaks the row as well as a wrong
  // text.
  EXPECT_EQ(reasons(r), c.failures);
  EXPECT_FALSE(r.cancelled);
  // Filtered by name because the strict row also sends verify-progress events, which don't count
  // here.
  EXPECT_EQ(rec.events("copy-progress").size(), c.progress_events);
  EXPECT_EQ(rec.events("copy-completed").size(), 1u);
}

// The destination name is fixed as IMG.CR3 whatever the source is called, so a row provokes a
// conflict simply by placing out/IMG.CR3 first.
JobSpec one_file(TempTree& t, std::string source, VerifyMode verify = VerifyMode::normal,
                 ConflictMode conflict = ConflictMode::skip) {
  return JobSpec{
      {{std::move(source), "IMG.CR3"}}, t.path("out"), verify, OperationMode::copy, conflict};
}

// Values are positional: succeeded, failed, skipped, progress events, then failure texts. The
// lambda at the end turns each label into the test name.
INSTANTIATE_TEST_SUITE_P(
    Table, EndState,
    ::testing::Values(
        EndStateCase{"SkippedByConflictPolicy",
                     [](TempTree& tree) {
                       // The destination name is taken before the job starts and one_file defaults
                       // to skip, so the file ends as skipped, which is not a failure and adds no
                       // text.
                       tree.add({{"src/IMG.CR3", "new"}, {"out/IMG.CR3", "old"}});
                       return one_file(tree, tree.path("src/IMG.CR3"));
                     },
                     0,
                     0,
                     1,
                     1,
                     {}},
        EndStateCase{"CopyFailed",
                     [](TempTree& tree) { return one_file(tree, tree.path("src/missing.CR3")); },
                     0,
                     1,
                     0,
                     1,
                     {"IMG.CR3: Failed to open source file: No such file or directory"}},
        // The copy is damaged after it was written (see corrupt_finished_temp in the test).
        EndStateCase{"NormalVerificationSaidNo",
                     [](TempTree& tree) {
                       // 4321 is the size the hook in the test looks for, which makes this the one
                       // row whose copy is damaged.
                       tree.add({{"src/IMG.CR3", pattern(4321)}});
                       return one_file(tree, tree.path("src/IMG.CR3"));
                     },
                     0,
                     1,
                     0,
                     1,
                     {"IMG.CR3: Verification failed (size or data mismatch)"}},
        EndStateCase{"NormalVerificationSaidYes",
                     [](TempTree& tree) {
                       // Any size other than 4321 keeps the damaging hook away, though it is armed
                       // for this row too.
                       tree.add({{"src/IMG.CR3", pattern(100'000)}});
                       return one_file(tree, tree.path("src/IMG.CR3"));
                     },
                     1,
                     0,
                     0,
                     1,
                     {}},
        EndStateCase{"StrictCopiedAndVerified",
                     [](TempTree& tree) {
                       tree.add({{"src/IMG.CR3", pattern(100'000)}});
                       return one_file(tree, tree.path("src/IMG.CR3"), VerifyMode::strict);
                     },
                     1,
                     0,
                     0,
                     1,
                     {}},
        EndStateCase{"InvalidNameFailsLikeACopy",
                     [](TempTree& tree) {
                       // The source exists and is readable, so the destination name is the only
                       // thing left that can fail.
                       tree.add({{"src/IMG.CR3", "x"}});
                       // The failure is listed under the name as requested, not a cleaned form,
                       // which is why "../IMG.CR3" appears twice in the expected text.
                       return JobSpec{{{tree.path("src/IMG.CR3"), "../IMG.CR3"}}, tree.path("out")};
                     },
                     0,
                     1,
                     0,
                     1,
                     {"../IMG.CR3: Invalid destination file name: ../IMG.CR3"}}),
    [](const auto& row) { return std::string(row.param.label); });

// Rename mode runs out of numbers: IMG.CR3 and IMG_1 to IMG_9999 are all taken, so the first file
// has nowhere to go. The job must still go on to the second file.
TEST(EndState, NoFreeNameCountsWithoutAnEvent) {
  TempTree t({{"src/IMG.CR3", "x"}, {"src/OK.CR3", "y"}, {"out/IMG.CR3", ""}});
  for (int i = 1; i <= 9999; ++i) t.write("out/IMG_" + std::to_string(i) + ".CR3", "");
  // The trailing 1 asks for a single worker. With more, OK.CR3 could finish before IMG.CR3 is
  // counted, and its event might say 1 instead of 2.
  JobSpec spec{{{t.path("src/IMG.CR3"), "IMG.CR3"}, {t.path("src/OK.CR3"), "OK.CR3"}},
               t.path("out"),
               VerifyMode::normal,
               OperationMode::copy,
               ConflictMode::rename,
               false,
               1};
  Recorder rec;
  const CopyReport r = run_job(spec, rec);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(r.succeeded, 1u);
  EXPECT_EQ(reasons(r), std::vector<std::string>{
                            "IMG.CR3: Rename destination not found (limit reached): IMG.CR3"});
  // The first file was counted without an event; the second event says 2.
  const auto progress = rec.events("copy-progress");
  // An assertion rather than an expectation, because the next line indexes the first event.
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(Parsed(progress[0].payload).u64("completed"), 2u);
}

// ---------------------------------------------------------------------------------------------
// Events.

TEST(Events, EmptyJobSendsOnlyTheReport) {
  TempTree t;
  Recorder rec;
  const CopyReport r = run_job(JobSpec{{}, t.path("out")}, rec);
  // The counters are unsigned and tiny, so a sum of 0 means each of them is 0.
  EXPECT_EQ(r.total + r.succeeded + r.failed + r.skipped, 0u);
  EXPECT_FALSE(r.cancelled);
  const auto events = rec.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "copy-completed");
  // The expected text is built from the returned report, so the caller and the event listener must
  // get the same data, field for field.
  EXPECT_EQ(events[0].payload, R"({"report":)" + to_json(r) + "}");
}

TEST(Events, CopyProgressRisesAndCarriesTheContract) {
  TempTree t;
  JobSpec spec{{}, t.path("out")};
  // Eight workers let files finish in any order, while the numbering of the events must still come
  // out without gaps.
  spec.parallel = 8;
  uint64_t total_bytes = 0;
  std::set<std::string> names;
  for (uint32_t i = 0; i < 24; ++i) {
    const std::string name = "IMG_" + std::to_string(i) + ".CR3";
    // Gives 24 different sizes over five magnitudes: i = 0 is an empty file, i = 7 gives 2 *
    // 300,000 + 7 = 600,007 bytes. Small files can overtake large ones that started earlier.
    const size_t size = (i % 5) * 300'000 + i;
    t.write("src/" + name, pattern(size, i));
    spec.files.push_back({t.path("src/" + name), name});
    total_bytes += size;
    names.insert(name);
  }
  Recorder rec;
  const CopyReport r = run_job(spec, rec);
  EXPECT_EQ(r.succeeded, 24u);

  const auto events = rec.events();
  // One progress event for each of the 24 files plus the final report.
  ASSERT_EQ(events.size(), 25u);
  EXPECT_EQ(events.back().name, "copy-completed");
  std::set<std::string> seen;
  // Stops one short of the end because the last event is the report and has no progress fields.
  // Written as i + 1 < size, the bound can't wrap around when the list is empty.
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i].name, "copy-progress");
    const Parsed p(events[i].payload);
    EXPECT_EQ(p.u64("completed"), i + 1);  // strictly rising, none missing
    EXPECT_EQ(p.u64("total"), 24u);
    EXPECT_EQ(p.u64("totalBytes"), total_bytes);
    // Only an upper bound is checked, since how much has been copied at a given event depends on
    // how the workers interleave.
    EXPECT_LE(p.u64("bytesCopied"), total_bytes);
    // Both sides must agree: no time left is given exactly when the speed is 0, and a nonzero
    // speed always comes with an estimate.
    EXPECT_EQ(p.is_null("etaSecs"), p.u64("speedBps") == 0);
    seen.insert(p.text("currentFile"));
  }
  // Sets are compared because the finishing order is open. With 24 events and 24 different names,
  // equality also means no file was reported twice.
  EXPECT_EQ(seen, names);
  // The index size - 2 is the last progress event, just before the report. By then all planned
  // bytes must have been counted.
  EXPECT_EQ(Parsed(events[events.size() - 2].payload).u64("bytesCopied"), total_bytes);
  // Full contents are compared, so a mix-up between workers can't hide behind correct counts and
  // names.
  for (const auto& name : names) {
    EXPECT_EQ(read_all(t.path("out/" + name)), read_all(t.path("src/" + name))) << name;
  }
  EXPECT_FALSE(has_temp_files(t.path("out")));
}

TEST(Events, SkippedSourcesLeaveBytesCopiedBelowTotal) {
  // A.CR3 is taken in the output folder and will be skipped, while B.CR3 is copied. The two
  // sources have 4 and 2 bytes.
  TempTree t({{"src/A.CR3", "aaaa"}, {"src/B.CR3", "bb"}, {"out/A.CR3", "old"}});
  Recorder rec;
  run_job(JobSpec{{{t.path("src/A.CR3"), "A.CR3"}, {t.path("src/B.CR3"), "B.CR3"}},
                  t.path("out"),
                  VerifyMode::normal,
                  OperationMode::copy,
                  ConflictMode::skip,
                  false,
                  1},
          rec);
  // With one worker the files run in list order, so the last event belongs to B.CR3 and comes
  // after the skip.
  const Parsed last(rec.events("copy-progress").back().payload);
  EXPECT_EQ(last.u64("bytesCopied"), 2u);
  // The skipped 4 bytes stay in the total: 4 + 2 = 6, against 2 copied. A listener therefore can't
  // treat equality of the two as the sign that the job has ended.
  EXPECT_EQ(last.u64("totalBytes"), 6u);
}

// Strict checks run beside the copies: their events interleave with the copies' events, the
// total grows as copies are published, and the checks still open with an event before anything
// was checked and close with one naming no file.
TEST(Events, StrictChecksStartAndEndWithEmptyName) {
  TempTree t;
  JobSpec spec{{}, t.path("out"), VerifyMode::strict};
  uint64_t total_bytes = 0;
  for (uint32_t i = 0; i < 3; ++i) {
    const std::string name = "F" + std::to_string(i) + ".CR3";
    t.write("src/" + name, pattern(1000 * (i + 1), i));
    spec.files.push_back({t.path("src/" + name), name});
    // Adds up to 1000 + 2000 + 3000 = 6000 bytes, used below for the exact text of the closing
    // event.
    total_bytes += 1000 * (i + 1);
  }
  Recorder rec;
  const CopyReport r = run_job(spec, rec);
  EXPECT_EQ(r.succeeded, 3u);

  const auto all = rec.events();
  // Three copy events, five check events (opening, one per file, closing) and the report.
  ASSERT_EQ(all.size(), 3u + 5u + 1u);
  EXPECT_EQ(rec.events("copy-progress").size(), 3u);
  const auto verify = rec.events("verify-progress");
  ASSERT_EQ(verify.size(), 5u);
  const Parsed first(verify.front().payload);
  EXPECT_EQ(first.u64("completed"), 0u);
  EXPECT_EQ(first.text("currentFile"), "");
  // Cutting off the opening and closing events leaves the per-file ones, which must count 1, 2, 3.
  EXPECT_EQ(completed_values({verify.begin() + 1, verify.end() - 1}),
            (std::vector<uint64_t>{1, 2, 3}));
  for (size_t i = 1; i <= 3; ++i) {
    // Only the first letter is compared, so the test requires a file name in each event but leaves
    // open which file is checked first.
    EXPECT_EQ(Parsed(verify[i].payload).text("currentFile").substr(0, 1), "F");
  }
  // The closing event is compared as a whole string, which also pins the field order. Speed and
  // time left are both 0 here, not null.
  EXPECT_EQ(verify.back().payload, R"({"completed":3,"total":3,"currentFile":"","bytesVerified":)" +
                                       std::to_string(total_bytes) + R"(,"totalBytes":)" +
                                       std::to_string(total_bytes) +
                                       R"(,"speedBps":0,"etaSecs":0})");
  EXPECT_EQ(all.back().name, "copy-completed");
}

// A copy is checked while the next ones are still being copied.
TEST(Events, StrictCheckOverlapsLaterCopies) {
  TempTree t;
  // With one worker the copies run one after the other, so the fourth temporary file belongs to
  // the last copy.
  JobSpec spec{
      {}, t.path("out"), VerifyMode::strict, OperationMode::move, ConflictMode::skip, false, 1};
  for (uint32_t i = 0; i < 4; ++i) {
    const std::string name = "F" + std::to_string(i) + ".CR3";
    t.write("src/" + name, pattern(50'000, i));
    spec.files.push_back({t.path("src/" + name), name});
  }
  Recorder rec;
  // Written in the pause callback below and read only after run_job has returned.
  bool checked_before_last_copy = false;
  // The fourth copy's temporary file waits until a check has reported.
  os::fault::arm_pause(os::fault::Op::create, 4, [&] {
    checked_before_last_copy = wait_for([&] {
      for (const auto& e : rec.events("verify-progress")) {
        // The opening event has completed 0 and proves nothing, so it takes at least 1 to show
        // that a check has finished while the last copy is held.
        if (Parsed(e.payload).u64("completed") >= 1) return true;
      }
      return false;
    });
  });
  const CopyReport r = run_job(spec, rec);
  // The pause is armed through a free function and isn't tied to this scope, so it is taken down
  // here before later tests can run into it.
  os::fault::disarm_all();
  EXPECT_TRUE(checked_before_last_copy);
  EXPECT_EQ(r.succeeded, 4u);
  // Holding the last copy back must not disturb the move: all four sources are gone and all four
  // copies are in place.
  EXPECT_TRUE(names_in(t.path("src")).empty());
  EXPECT_EQ(names_in(t.path("out")).size(), 4u);
}

// Normal copies are made durable together: one flush of the file system for a batch instead of
// one per file. When that flush fails, each file is flushed on its own, and only a file whose own
// flush fails is lost from the job — never published.
TEST(Batch, OneFlushForManyFilesAndAFailedFlushChargedToItsFile) {
  // Both modes run on a fresh tree with the same ten files, so the flush counts of one can be set
  // against the other.
  for (const bool flush_fails : {false, true}) {
    SCOPED_TRACE(flush_fails ? "file-system flush fails" : "file-system flush works");
    TempTree t;
    // One worker keeps the per-file flushes in list order. That is what lets the third flush stand
    // for F2 in the failing run.
    JobSpec spec{
        {}, t.path("out"), VerifyMode::normal, OperationMode::move, ConflictMode::skip, false, 1};
    for (uint32_t i = 0; i < 10; ++i) {
      const std::string name = "F" + std::to_string(i) + ".CR3";
      t.write("src/" + name, pattern(1000 + i, i));
      spec.files.push_back({t.path("src/" + name), name});
    }
    if (flush_fails) {
      // The file-system flush fails first, which pushes the job to per-file flushes. The third of
      // those then fails too: F0 and F1 pass, F2 gets EIO, seen in the report as "Input/output
      // error".
      os::fault::arm(os::fault::Op::sync_filesystem, 1, os::fault::Effect::fail, EIO, true);
      os::fault::arm(os::fault::Op::sync_data, 3, os::fault::Effect::fail, EIO);
    } else {
      os::fault::arm(os::fault::Op::sync_filesystem, 1'000'000);  // counts calls only
      os::fault::arm(os::fault::Op::sync_data, 1'000'000);
    }
    Recorder rec;
    const CopyReport r = run_job(spec, rec);
    // Both counts are taken before disarm_all, while the arming they belong to is still in force.
    const uint64_t file_flushes = os::fault::calls(os::fault::Op::sync_data);
    const uint64_t filesystem_flushes = os::fault::calls(os::fault::Op::sync_filesystem);
    os::fault::disarm_all();
    // Holds in both runs: a temporary file whose flush failed must be removed, not left for the
    // user to find.
    EXPECT_FALSE(has_temp_files(t.path("out")));
    if (!flush_fails) {
      EXPECT_EQ(r.succeeded, 10u);
      // Ten files cost no flush of their own and one flush of the file system. More of either
      // would mean the batching has been lost.
      EXPECT_EQ(file_flushes, 0u);
      EXPECT_EQ(filesystem_flushes, 1u);
      EXPECT_TRUE(names_in(t.path("src")).empty());
      continue;
    }
    EXPECT_EQ(r.succeeded, 9u);
    EXPECT_EQ(reasons(r),
              std::vector<std::string>{"F2.CR3: Failed to flush file: Input/output error"});
    // Two good flushes, the failed one and seven more. A failure must not stop the files behind it
    // from being tried.
    EXPECT_EQ(file_flushes, 10u);
    // In a move the source may go only once its copy is durable, so F2 is the one file still in
    // the source folder.
    EXPECT_EQ(names_in(t.path("src")), std::vector<std::string>{"F2.CR3"});
    EXPECT_EQ(names_in(t.path("out")).size(), 9u);
    EXPECT_FALSE(fs::exists(t.path("out/F2.CR3")));
  }
}

// Strict checks write their batch to the device with one flush of the file system. When that
// flush fails, each copy is flushed on its own before it is read back, and a copy whose own flush
// fails is withdrawn; its source stays.
TEST(Batch, StrictChecksFlushEachCopyWhenTheBatchFlushFails) {
  TempTree t;
  // One worker again, so the files reach the flush in order and the third per-file flush is that
  // of F2.
  JobSpec spec{{}, t.path("out"), VerifyMode::strict, OperationMode::move, ConflictMode::skip, false, 1};
  for (uint32_t i = 0; i < 10; ++i) {
    const std::string name = "F" + std::to_string(i) + ".CR3";
    t.write("src/" + name, pattern(1000 + i, i));
    spec.files.push_back({t.path("src/" + name), name});
  }
  os::fault::arm(os::fault::Op::sync_filesystem, 1, os::fault::Effect::fail, EIO, true);
  os::fault::arm(os::fault::Op::sync_data, 3, os::fault::Effect::fail, EIO);
  Recorder rec;
  const CopyReport r = run_job(spec, rec);
  const uint64_t file_flushes = os::fault::calls(os::fault::Op::sync_data);
  os::fault::disarm_all();
  // A lower bound: each of the ten copies needs its own flush once the batch flush has failed, and
  // the test leaves room for more.
  EXPECT_GE(file_flushes, 10u);
  EXPECT_EQ(r.succeeded, 9u);
  // The text starts with "Strict verify", unlike the flush failure of a normal job, so the report
  // shows that the copy was lost in the check.
  EXPECT_EQ(reasons(r),
            std::vector<std::string>{"F2.CR3: Strict verify: flush error: Input/output error"});
  // The nine files that passed have left the source folder, and only the withdrawn one remains
  // there.
  EXPECT_EQ(names_in(t.path("src")).size(), 1u);
  EXPECT_EQ(names_in(t.path("out")).size(), 9u);
  EXPECT_FALSE(has_temp_files(t.path("out")));
}

// Neither file reaches the checks: the name A.CR3 is already taken and the other source doesn't
// exist. A listener still gets a start and an end of the phase and needs no special case for a job
// without copies.
TEST(Events, StrictWithNothingCopiedStillSendsBothPhaseEvents) {
  TempTree t({{"src/A.CR3", "a"}, {"out/A.CR3", "old"}});
  Recorder rec;
  run_job(JobSpec{{{t.path("src/A.CR3"), "A.CR3"}, {t.path("src/none"), "none"}},
                  t.path("out"),
                  VerifyMode::strict},
          rec);
  const auto verify = rec.events("verify-progress");
  ASSERT_EQ(verify.size(), 2u);
  // The opening event announces 0 copies, although the job itself has two files.
  EXPECT_EQ(Parsed(verify[0].payload).u64("total"), 0u);
  EXPECT_EQ(verify[1].payload,
            R"({"completed":0,"total":0,"currentFile":"","bytesVerified":0,"totalBytes":0,)"
            R"("speedBps":0,"etaSecs":0})");
}

// Issue 7: a copy that does not match its source never stands under a final name.
TEST(Events, StrictMismatchFailsUnderTheDestinationNameAndRemovesTheCopy) {
  // The requested name is taken and the mode is rename, so the copy goes to IMG_1.CR3, which the
  // hook and the expectations below use.
  TempTree t({{"src/IMG.CR3", pattern(300'000)}, {"out/IMG.CR3", "taken"}});
  Recorder rec;
  // Once the copy is reported, damage the destination before the verification phase reads it.
  rec.hook = [&](const Event& e) {
    // Only the copy event is of interest. It comes after the copy stands under its name, so there
    // is a file to damage.
    if (e.name != "copy-progress") return;
    // Opening with both in and out changes the file in place: it is neither created nor cut short.
    // The size stays at 300,000, and only the byte at 150,000 differs, so the check has to read
    // the data to notice.
    std::fstream f(t.path("out/IMG_1.CR3"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(150'000);
    f.put('!');
  };
  const CopyReport r = run_job(JobSpec{{{t.path("src/IMG.CR3"), "IMG.CR3"}},
                                       t.path("out"),
                                       VerifyMode::strict,
                                       OperationMode::move,
                                       ConflictMode::rename,
                                       true},
                               rec);
  EXPECT_EQ(r.succeeded, 0u);
  EXPECT_EQ(r.failed, 1u);
  // The failure carries the name the copy was given, IMG_1.CR3, not the requested IMG.CR3.
  EXPECT_EQ(reasons(r), std::vector<std::string>{"IMG_1.CR3: Strict verify: data mismatch"});
  EXPECT_TRUE(exists(t.path("src/IMG.CR3")));  // the move keeps its source
  EXPECT_FALSE(exists(t.path("out/IMG_1.CR3")));
  // Taking the failed copy away must not touch the file that forced the new name.
  EXPECT_EQ(read_file(t.path("out/IMG.CR3")), "taken");
}

// Issue 7: under overwrite a strict job keeps the replaced file until the check has decided:
// a mismatch puts it back, a match lets it go; nothing of ours is left either way.
TEST(Events, StrictOverwriteRestoresTheReplacedFileOnMismatch) {
  // The undamaged run guards the other side: a job that put the old file back every time would
  // pass the first run and fail the second.
  for (const bool damage : {true, false}) {
    TempTree t({{"src/IMG.CR3", pattern(300'000)}, {"out/IMG.CR3", "old"}});
    Recorder rec;
    // Damaged as it is handed to the checks (their first event), before any check reads it.
    rec.hook = [&](const Event& e) {
      // A later event could come after the check had read the copy, and damage done then would go
      // unnoticed. So the hook acts only while completed is 0.
      if (!damage || e.name != "verify-progress" || Parsed(e.payload).u64("completed") != 0) {
        return;
      }
      // At this moment the new copy stands under the final name, so the damage hits it and not the
      // old file that is being kept.
      std::fstream f(t.path("out/IMG.CR3"), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(150'000);
      f.put('!');
    };
    const CopyReport r = run_job(JobSpec{{{t.path("src/IMG.CR3"), "IMG.CR3"}},
                                         t.path("out"),
                                         VerifyMode::strict,
                                         OperationMode::move,
                                         ConflictMode::overwrite},
                                 rec);
    EXPECT_EQ(r.failed, damage ? 1u : 0u);
    EXPECT_EQ(read_file(t.path("out/IMG.CR3")), damage ? "old" : pattern(300'000));
    // The source survives exactly when the check failed. Losing it after a mismatch would leave
    // only "old".
    EXPECT_EQ(exists(t.path("src/IMG.CR3")), damage);
    // One name in the folder means that neither the kept old file nor a temporary one remains
    // under some other name.
    EXPECT_EQ(names_in(t.path("out")), std::vector<std::string>{"IMG.CR3"});
  }
}

// A link that stood under the name (even one leading nowhere) is put back when the copy that
// replaced it fails its check.
TEST(Events, StrictOverwriteRestoresAReplacedLink) {
  TempTree t({{"src/IMG.CR3", pattern(3000)}});
  // The tree so far has only src, and the link needs its folder to exist.
  fs::create_directories(t.path("out"));
  // The target folder "elsewhere" is never made, so a test for existence that follows links would
  // see nothing here and the link could be lost unnoticed.
  fs::create_symlink(t.path("elsewhere/IMG.CR3"), t.path("out/IMG.CR3"));
  // Makes the first per-file flush fail, which ends the check with an error although the copied
  // data is intact.
  os::fault::Scope flush_fails(os::fault::Op::sync_data, 1);
  Recorder rec;
  const CopyReport r = run_job(JobSpec{{{t.path("src/IMG.CR3"), "IMG.CR3"}},
                                       t.path("out"),
                                       VerifyMode::strict,
                                       OperationMode::move,
                                       ConflictMode::overwrite},
                               rec);
  EXPECT_EQ(reasons(r),
            std::vector<std::string>{"IMG.CR3: Strict verify: flush error: Input/output error"});
  // Looks at the link itself, not at its missing target. It is an assertion because read_symlink
  // below throws when the path is no link.
  ASSERT_TRUE(fs::is_symlink(t.path("out/IMG.CR3")));
  EXPECT_EQ(fs::read_symlink(t.path("out/IMG.CR3")), t.path("elsewhere/IMG.CR3"));
  EXPECT_EQ(names_in(t.path("out")), std::vector<std::string>{"IMG.CR3"});
  EXPECT_TRUE(exists(t.path("src/IMG.CR3")));
}

// Issue 7: the normal check runs on the finished temporary file, so a mismatch leaves the old
// file under overwrite untouched and nothing of ours behind.
TEST(Verification, NormalMismatchPublishesNothing) {
  // The hook looks for a finished temporary file of 5000 bytes, the size of this source.
  TempTree t({{"out/IMG.CR3", "old"}, {"src/IMG.CR3", pattern(5000, 2)}});
  // The copy is damaged once it is complete, before the check reads it.
  DuringCalls lying_device(os::fault::Op::copy_range,
                           [&] { corrupt_finished_temp(t.path("out"), 5000); });
  Recorder rec;
  const CopyReport r = run_job(JobSpec{{{t.path("src/IMG.CR3"), "IMG.CR3"}},
                                       t.path("out"),
                                       VerifyMode::normal,
                                       OperationMode::copy,
                                       ConflictMode::overwrite},
                               rec);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(reasons(r),
            std::vector<std::string>{"IMG.CR3: Verification failed (size or data mismatch)"});
  // The copy never reached the final name, so "old" was there all the time and nothing had to be
  // put back.
  EXPECT_EQ(read_file(t.path("out/IMG.CR3")), "old");
  EXPECT_EQ(names_in(t.path("out")), std::vector<std::string>{"IMG.CR3"});
}

// Issue 7: a sidecar is checked before it is published; a moved sidecar that does not match
// stays at its source.
TEST(Sidecar, MismatchKeepsTheSourceAndPublishesNothing) {
  // The sizes tell the two copies apart: the picture has 1000 bytes and the sidecar text 12, so a
  // hook looking for 12 damages the sidecar alone.
  TempTree t({{"src/IMG.CR3", pattern(1000)}, {"src/IMG.xmp", "<x:xmpmeta/>"}, {"out/"}});
  DuringCalls lying_device(os::fault::Op::copy_range,
                           [&] { corrupt_finished_temp(t.path("out"), 12); });
  Recorder rec;
  const CopyReport r = run_job(JobSpec{{{t.path("src/IMG.CR3"), "IMG.CR3"}},
                                       t.path("out"),
                                       VerifyMode::normal,
                                       OperationMode::move,
                                       ConflictMode::skip,
                                       true},
                               rec);
  // A sidecar failure is listed but doesn't lower the picture's count, so the number of failures
  // can exceed r.failed.
  EXPECT_EQ(r.succeeded, 1u);
  // Listed under the sidecar's own name with "XMP: " in front, so it can't be mistaken for a
  // failure of the picture.
  EXPECT_EQ(reasons(r),
            std::vector<std::string>{"IMG.xmp: XMP: Verification failed (size or data mismatch)"});
  EXPECT_EQ(read_all(t.path("src/IMG.xmp")), "<x:xmpmeta/>");
  EXPECT_FALSE(exists(t.path("out/IMG.xmp")));
  // The picture's move is complete in itself: its source goes even though the sidecar stays
  // behind.
  EXPECT_FALSE(exists(t.path("src/IMG.CR3")));
}

// The result stays between 1 and 8: 0 becomes 1, so a job has at least one worker, and 20 is cut
// to 8. The largest 32-bit value guards against a wrap in the arithmetic.
TEST(Parallelism, AbsentIsFourAndTheRestIsBounded) {
  EXPECT_EQ(effective_parallelism(std::nullopt), 4u);
  EXPECT_EQ(effective_parallelism(0), 1u);
  EXPECT_EQ(effective_parallelism(1), 1u);
  EXPECT_EQ(effective_parallelism(8), 8u);
  EXPECT_EQ(effective_parallelism(20), 8u);
  EXPECT_EQ(effective_parallelism(UINT32_MAX), 8u);
}

TEST(RateRule, AverageSinceStartAndWholeSecondsLeft) {
  const auto start = Clock::now();
  // Builds time points from one fixed start, so the test needs no sleeping. The cast is required
  // because fractional seconds don't convert by themselves to the clock's whole ticks.
  const auto at = [&](double s) {
    return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  };
  // No time has passed, so there is nothing to divide by: speed 0 and no estimate.
  Rate r = rate_rule(0, 100, start, start);
  EXPECT_EQ(r.speedBps, 0u);
  EXPECT_FALSE(r.etaSecs);
  // 10 MiB in 2.5 s gives 4 MiB/s. The other 10 MiB would take 2.5 s, which is cut to 2 whole
  // seconds, not rounded up.
  r = rate_rule(10 << 20, 20 << 20, start, at(2.5));
  EXPECT_EQ(r.speedBps, 4u << 20);
  EXPECT_EQ(r.etaSecs, 2u);
  // 150 bytes are done out of a planned 100. The remainder must count as 0, since 100 - 150 in
  // unsigned arithmetic would give a huge time left.
  r = rate_rule(150, 100, start, at(1));  // a source grew after it was measured
  EXPECT_EQ(r.speedBps, 150u);
  EXPECT_EQ(r.etaSecs, 0u);
  // Time has passed but nothing was copied, so the time left is unknown, which is kept apart from
  // an estimate of 0.
  r = rate_rule(0, 100, start, at(1));
  EXPECT_EQ(r.speedBps, 0u);
  EXPECT_FALSE(r.etaSecs);
}

// ---------------------------------------------------------------------------------------------
// Output folder.

TEST(OutputFolder, IsCreatedWithItsParents) {
  // Only src exists, so three levels have to be made, the last with a space in its name.
  TempTree t({{"src/A.CR3", "a"}});
  Recorder rec;
  const CopyReport r =
      run_job(JobSpec{{{t.path("src/A.CR3"), "A.CR3"}}, t.path("out/2026/day one")}, rec);
  EXPECT_EQ(r.succeeded, 1u);
  EXPECT_EQ(read_all(t.path("out/2026/day one/A.CR3")), "a");
}

TEST(OutputFolder, AFileThereIsKeptAndEveryFileFails) {
  // The path "out" is taken by a regular file. The job isn't refused as a whole here: the failure
  // shows up per file, with the system's text for "Not a directory".
  TempTree t({{"src/A.CR3", "a"}, {"out", "a file"}});
  Recorder rec;
  const CopyReport r = run_job(JobSpec{{{t.path("src/A.CR3"), "A.CR3"}}, t.path("out")}, rec);
  EXPECT_EQ(reasons(r),
            std::vector<std::string>{"A.CR3: Failed to create destination file: Not a directory"});
  // Making room by deleting or replacing that file would destroy user data, so its content is
  // compared.
  EXPECT_EQ(read_all(t.path("out")), "a file");
}

// When the folder can't be made, the caller gets an error instead of a report, and no event is
// sent, not even copy-completed.
TEST(OutputFolder, FailureToCreateEndsTheCommandWithoutEvents) {
  TempTree t({{"file", "x"}});
  // Three ways to fail: a folder below a regular file, an empty path, and a path with a NUL byte
  // inside. Passed on as a C string, the last would be cut to "a" and the wrong folder made.
  for (const std::string& dir : {t.path("file/sub"), std::string(), t.path("a") + '\0' + "b"}) {
    Recorder rec;
    // Called directly because the test needs the error result. The file list is empty, so the
    // failure can come only from the folder.
    const auto r = execute_copy(JobSpec{{}, dir}.options(), rec.sink());
    ASSERT_FALSE(r.has_value()) << dir;
    // rfind with position 0 tests for a prefix: it returns 0 if the text starts this way and npos
    // otherwise.
    EXPECT_EQ(r.error().rfind("Failed to create output folder: ", 0), 0u) << r.error();
    // The text names the folder it could not make.
    if (!dir.empty()) {
      EXPECT_NE(r.error().find(dir), std::string::npos) << r.error();
    }
    EXPECT_TRUE(rec.events().empty());
  }
  // Shows that the path with the NUL byte was refused whole and not shortened to its first part.
  EXPECT_FALSE(exists(t.path("a")));
}

// ---------------------------------------------------------------------------------------------
// Moves and sidecars.

class Move : public ::testing::TestWithParam<VerifyMode> {};

TEST_P(Move, DeletesVerifiedSourcesAndMovesSidecars) {
  // B.CR3 has no sidecar on purpose: with sidecars switched on, a picture without one must not
  // produce a failure.
  TempTree t({{"src/A.CR3", pattern(5000, 1)},
              {"src/A.xmp", "<xmp a/>"},
              {"src/B.CR3", pattern(9000, 2)}});
  // Read before the job, because the move deletes the source that the copy is compared with.
  const std::string a = read_all(t.path("src/A.CR3"));
  Recorder rec;
  const CopyReport r =
      run_job(JobSpec{{{t.path("src/A.CR3"), "A.CR3"}, {t.path("src/B.CR3"), "B.CR3"}},
                      t.path("out"),
                      GetParam(),
                      OperationMode::move,
                      ConflictMode::skip,
                      true},
              rec);
  EXPECT_EQ(r.succeeded, 2u);
  // The streamed text is evaluated only when the expectation fails. The list then has an entry, so
  // index 0 is valid.
  EXPECT_TRUE(r.failures.empty()) << reasons(r)[0];
  EXPECT_EQ(names_in(t.path("src")), std::vector<std::string>{});
  EXPECT_EQ(names_in(t.path("out")), (std::vector<std::string>{"A.CR3", "A.xmp", "B.CR3"}));
  EXPECT_EQ(read_all(t.path("out/A.CR3")), a);
  EXPECT_EQ(read_all(t.path("out/A.xmp")), "<xmp a/>");
}

INSTANTIATE_TEST_SUITE_P(Modes, Move, ::testing::Values(VerifyMode::normal, VerifyMode::strict),
                         [](const auto& row) { return std::string(to_string(row.param)); });

// Keeps a file from being deleted, even by root.
class Immutable {
 public:
  // The descriptor stays open for the life of the object, because the destructor needs it to take
  // the flag off again.
  explicit Immutable(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    int flags = 0;
    // The chain stops at the first step that fails, leaving ok_ false. The flags are read first
    // and only one bit is added, so others already on the file are kept. Setting this one needs
    // privilege and a file system that supports it.
    ok_ = fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0 &&
          (flags |= FS_IMMUTABLE_FL, ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0);
  }
  ~Immutable() {
    int flags = 0;
    // Runs only if the constructor did set the flag. The flags are read afresh, so changes made in
    // between aren't written over. Without this step the temp folder couldn't be cleared away.
    if (ok_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    // Reached also when setting the flag failed, since the file may have been opened all the same.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice and lift the flag while the other object still
  // counts on it.
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// A move whose last step fails: the copy is good, so the picture counts as succeeded, and the
// source that couldn't be removed is reported beside that count.
TEST(Move, SourceThatCannotBeDeletedStaysSucceededAndSidecarStillMoves) {
  TempTree t({{"src/A.CR3", "raw"}, {"src/A.xmp", "side"}});
  // Declared after the tree, so it is destroyed first and the flag is gone before the tree removes
  // its files.
  Immutable lock(t.path("src/A.CR3"));
  // Without the flag the source would simply be deleted and the test would prove nothing, so it is
  // skipped.
  if (!lock.ok()) GTEST_SKIP() << "immutable flag not available here";
  Recorder rec;
  const CopyReport r = run_job(JobSpec{{{t.path("src/A.CR3"), "A.CR3"}},
                                       t.path("out"),
                                       VerifyMode::normal,
                                       OperationMode::move,
                                       ConflictMode::skip,
                                       true},
                               rec);
  EXPECT_EQ(r.succeeded, 1u);
  EXPECT_EQ(reasons(r), std::vector<std::string>{
                            "A.CR3: Failed to delete source file after copy: Operation not "
                            "permitted"});
  // The sidecar has left although its picture's source is still there: the failed deletion doesn't
  // hold it back.
  EXPECT_EQ(names_in(t.path("src")), std::vector<std::string>{"A.CR3"});
  EXPECT_EQ(names_in(t.path("out")), (std::vector<std::string>{"A.CR3", "A.xmp"}));
}

TEST(Sidecar, FollowsTheNumberedNameOfItsPicture) {
  // Only the picture's name is taken and IMG_0001.xmp is free. The sidecar must still take the
  // number, or it would sit beside the wrong picture.
  TempTree t({{"src/IMG_0001.CR3", "raw"}, {"src/IMG_0001.xmp", "side"}, {"out/IMG_0001.CR3", ""}});
  Recorder rec;
  run_job(JobSpec{{{t.path("src/IMG_0001.CR3"), "IMG_0001.CR3"}},
                  t.path("out"),
                  VerifyMode::normal,
                  OperationMode::copy,
                  ConflictMode::rename,
                  true},
          rec);
  EXPECT_EQ(names_in(t.path("out")),
            (std::vector<std::string>{"IMG_0001.CR3", "IMG_0001_1.CR3", "IMG_0001_1.xmp"}));
  EXPECT_EQ(read_all(t.path("out/IMG_0001_1.xmp")), "side");
}

// Picture and sidecar are skipped as a unit. For A the picture's name is taken, for B only the
// sidecar's, and in both cases neither half is copied.
TEST(Sidecar, SkipLeavesAUnitWhosePictureOrSidecarNameIsTaken) {
  TempTree t({{"src/A.CR3", "a"},
              {"src/A.xmp", "new a"},
              {"out/A.CR3", "old"},
              {"src/B.CR3", "b"},
              {"src/B.XMP", "new b"},
              {"out/B.XMP", "old b"}});
  Recorder rec;
  const CopyReport r =
      run_job(JobSpec{{{t.path("src/A.CR3"), "A.CR3"}, {t.path("src/B.CR3"), "B.CR3"}},
                      t.path("out"),
                      VerifyMode::normal,
                      OperationMode::copy,
                      ConflictMode::skip,
                      true},
              rec);
  // The count is per picture, so four source files make two skips, and they aren't failures.
  EXPECT_EQ(r.skipped, 2u);
  EXPECT_EQ(r.succeeded, 0u);
  EXPECT_TRUE(r.failures.empty());
  // A.xmp and B.CR3 had free names and are absent all the same. Copying one half would pair it
  // with a file from another shoot.
  EXPECT_EQ(names_in(t.path("out")), (std::vector<std::string>{"A.CR3", "B.XMP"}));
  EXPECT_EQ(read_all(t.path("out/B.XMP")), "old b");
}

// ---------------------------------------------------------------------------------------------
// Cancellation.

class CancelTest : public ::testing::Test {
 protected:
  void TearDown() override {}
};

TEST_F(CancelTest, EarlierCancelDoesNotAffectTheNextJob) {
  TempTree t({{"src/A.CR3", "a"}});
  // A stop reaches the jobs enrolled at that moment. The job below enrolls later, so a flag that
  // stayed set would wrongly cancel it.
  stop_all_jobs();
  Recorder rec;
  const CopyReport r = run_job(JobSpec{{{t.path("src/A.CR3"), "A.CR3"}}, t.path("out")}, rec);
  EXPECT_EQ(r.succeeded, 1u);
  EXPECT_FALSE(r.cancelled);
}

// Issue 10: a job's stop is enrolled when the call is received, before its worker starts, so a
// cancel that follows at once is never lost (the page used to send it twice).
TEST_F(CancelTest, CancelRightAfterTheCallStopsTheJobBeforeItStarts) {
  TempTree t({{"src/A.CR3", "a"}, {"src/B.CR3", "b"}});
  const Command* command = find_command("execute_copy");
  ASSERT_NE(command, nullptr);
  // Enrolled by hand to open the gap between receiving the call and starting the work, which
  // run_job gives no chance to step into.
  auto job = enroll_if_job(*command);
  ASSERT_NE(job, nullptr);
  // The returned count also shows that jobs of earlier tests are no longer enrolled.
  EXPECT_EQ(stop_all_jobs(), 1u);  // the cancel, before the worker has even begun
  Recorder rec;
  // json_quote adds the quotation marks itself, so none stand around the paths in the raw strings.
  const std::string args =
      R"({"files":[{"sourcePath":)" + json_quote(t.path("src/A.CR3")) +
      R"(,"destinationFilename":"A.CR3"},{"sourcePath":)" + json_quote(t.path("src/B.CR3")) +
      R"(,"destinationFilename":"B.CR3"}],"outputDir":)" + json_quote(t.path("out")) +
      R"(,"verifyMode":"normal","operationMode":"move","conflictMode":"skip","copySidecarXmp":false})";
  // Passing the enrolled job makes the command run under the stop that was already requested,
  // instead of one of its own.
  const auto outcome = run_command(*command, args, rec.sink(), false, job);
  ASSERT_TRUE(outcome) << outcome.error();
  // Only the start of the report is compared, so later fields are free. Both files appear under
  // notProcessed, not as failed or skipped, and the call as a whole is still a success.
  EXPECT_EQ(outcome->rfind(
                R"({"total":2,"succeeded":0,"failed":0,"skipped":0,"failures":[],"cancelled":true,)"
                R"("copiedNotVerified":0,"notProcessed":2,)"
                R"("sidecarsCarried":0,"sidecarsNotCarried":[],"sidecarNotes":[],"shotFilesCarried":0,)",
                0),
            0u)
      << *outcome;
  // The job is a move, so the sources must survive a cancel that came before anything was copied.
  EXPECT_TRUE(exists(t.path("src/A.CR3")));
  EXPECT_TRUE(exists(t.path("src/B.CR3")));
}

// Two jobs never share a stop: stopping one leaves the other running to its end.
TEST_F(CancelTest, StoppingOneJobLeavesAnotherAlone) {
  TempTree t({{"src/A.CR3", "a"}});
  // Held in a variable so that it stays alive while the job below runs.
  auto other = enroll_job();
  other->request_stop();
  Recorder rec;
  const CopyReport r = run_job(JobSpec{{{t.path("src/A.CR3"), "A.CR3"}}, t.path("out")}, rec);
  EXPECT_EQ(r.succeeded, 1u);
  EXPECT_FALSE(r.cancelled);
}

// current_job answers the running job's latest progress, so a re-created page can re-attach.
TEST_F(CancelTest, CurrentJobDescribesTheRunningJob) {
  // Also shows that no job of an earlier test is still registered as running.
  EXPECT_EQ(current_job_json(), "null");
  TempTree t({{"src/A.CR3", "a"}, {"src/B.CR3", "b"}});
  Recorder rec;
  std::string seen;
  rec.hook = [&](const Event& e) {
    // Keeps the snapshot of the first copy event only. The call is made from inside the event
    // sink, so it has to be answerable while an event is being delivered.
    if (e.name == "copy-progress" && seen.empty()) seen = current_job_json();
  };
  run_job(JobSpec{{{t.path("src/A.CR3"), "A.CR3"}, {t.path("src/B.CR3"), "B.CR3"}},
                  t.path("out"),
                  VerifyMode::normal,
                  OperationMode::copy,
                  ConflictMode::skip,
                  false,
                  1},
          rec);
  Parsed snapshot(seen);
  EXPECT_EQ(snapshot.text("phase"), "copy");
  EXPECT_EQ(snapshot.u64("total"), 2u);
  // The entry must go when the job ends, or a page opened later would attach to a finished job.
  EXPECT_EQ(current_job_json(), "null");
}

// Four pictures with sidecars and one worker. The stop falls after F0 was copied, so each file
// ends as "copied, not verified" or "not processed", and a strict move may delete no source in
// either state.
TEST_F(CancelTest, FilesNotStartedAreNotCountedAndStrictMoveKeepsEverySource) {
  TempTree t;
  JobSpec spec{{}, t.path("out"), VerifyMode::strict, OperationMode::move, ConflictMode::skip, true,
               1};
  for (int i = 0; i < 4; ++i) {
    const std::string name = "F" + std::to_string(i) + ".CR3";
    t.write("src/" + name, "data" + std::to_string(i));
    t.write("src/F" + std::to_string(i) + ".xmp", "x");
    spec.files.push_back({t.path("src/" + name), name});
  }
  Recorder rec;
  // The stop comes as the first copy is handed to the checks, before any check ran.
  rec.hook = [](const Event& e) {
    // Every check event asks for a stop. The first is enough, and asking again changes nothing for
    // this job.
    if (e.name == "verify-progress") stop_all_jobs();
  };
  const CopyReport r = run_job(spec, rec);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.succeeded, 0u);
  EXPECT_EQ(r.copiedNotVerified, 1u);  // copied, never verified
  // One copied and three untouched make up the four files, so nothing falls out of the report.
  EXPECT_EQ(r.notProcessed, 3u);
  EXPECT_EQ(r.failed + r.skipped, 0u);
  EXPECT_EQ(rec.events("copy-progress").size(), 1u);
  // The opening and the closing event, both at 0: the phase is closed properly even when no check
  // was done.
  EXPECT_EQ(completed_values(rec.events("verify-progress")), (std::vector<uint64_t>{0, 0}));
  // Four pictures and four sidecars, everything that was there at the start.
  EXPECT_EQ(names_in(t.path("src")).size(), 8u);
  // The unverified copy stays under its final name. Its source is kept too, so nothing depends on
  // it.
  EXPECT_EQ(names_in(t.path("out")), std::vector<std::string>{"F0.CR3"});
  // The sidecar of the copy left unchecked stays with its source, and the report says so.
  ASSERT_EQ(r.sidecarsNotCarried.size(), 1u);
  EXPECT_EQ(r.sidecarsNotCarried[0].filename, "F0.xmp");
  EXPECT_EQ(r.sidecarsNotCarried[0].reason, "XMP: Cancelled");
}

// A stop during the checks ends the job: copies not checked yet keep their sources.
TEST_F(CancelTest, DuringVerificationKeepsTheSourcesOfUncheckedCopies) {
  TempTree t;
  JobSpec spec{{}, t.path("out"), VerifyMode::strict, OperationMode::move, ConflictMode::skip, true,
               1};
  for (int i = 0; i < 3; ++i) {
    const std::string name = "F" + std::to_string(i) + ".CR3";
    t.write("src/" + name, "data");
    t.write("src/F" + std::to_string(i) + ".xmp", "x");
    spec.files.push_back({t.path("src/" + name), name});
  }
  Recorder rec;
  rec.hook = [](const Event& e) {
    if (e.name == "verify-progress") stop_all_jobs();
  };
  const CopyReport r = run_job(spec, rec);
  EXPECT_TRUE(r.cancelled);
  // Each file ends in exactly one of these five states. The sum holds wherever the stop falls,
  // while the single numbers could depend on timing.
  EXPECT_EQ(r.succeeded + r.failed + r.skipped + r.copiedNotVerified + r.notProcessed, 3u);
  EXPECT_FALSE(has_temp_files(t.path("out")));
  // Whatever was published and not checked still has its source and its sidecar.
  for (int i = 0; i < 3; ++i) {
    const std::string name = "F" + std::to_string(i);
    // For a published copy, a missing source is acceptable only if the sidecar has arrived, the
    // sign that the move was carried through after its check.
    if (fs::exists(t.path("out/" + name + ".CR3"))) {
      EXPECT_TRUE(fs::exists(t.path("src/" + name + ".CR3")) ||
                  fs::exists(t.path("out/" + name + ".xmp")))
          << name;
    } else {
      // Without a published copy the source is the only one there is, so it must exist.
      EXPECT_TRUE(fs::exists(t.path("src/" + name + ".CR3"))) << name;
    }
  }
}

// A copy held in the middle: the test cancels from inside the copy's own read or copy call.
class MidCopy : public ::testing::TestWithParam<VerifyMode> {};

TEST_P(MidCopy, CancelFailsTheFileAndLeavesTheOldDestinationIntact) {
  TempTree t({{"out/IMG.CR3", "the picture already there"}, {"src/IMG.CR3", pattern(300'000, 5)}});
  // The call to watch depends on the mode, since normal and strict jobs copy by different means.
  // Waiting for a temporary file makes sure the cancel falls inside the copy and not before it.
  DuringCalls during(copy_op(GetParam()), [&] {
    if (has_temp_files(t.path("out"))) stop_all_jobs();
  });
  Recorder rec;
  const CopyReport r = run_job(JobSpec{{{t.path("src/IMG.CR3"), "IMG.CR3"}},
                                       t.path("out"),
                                       GetParam(),
                                       OperationMode::copy,
                                       ConflictMode::overwrite},
                               rec);
  EXPECT_TRUE(r.cancelled);
  // A file already begun counts as failed with "Cancelled", unlike files not started, which are
  // only left unprocessed.
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(reasons(r), std::vector<std::string>{"IMG.CR3: Cancelled"});
  // Under overwrite the old picture must stay until the new one is complete, so a cancelled copy
  // costs nothing.
  EXPECT_EQ(read_all(t.path("out/IMG.CR3")), "the picture already there");
  EXPECT_EQ(names_in(t.path("out")), std::vector<std::string>{"IMG.CR3"});
}

TEST_P(MidCopy, CancelDuringALargeFileDeletesItsPartialCopy) {
  TempTree t({{"out/", ""}});
  { std::ofstream big(t.path("big.CR3")); }
  // One GiB in length without the data being written, so the test needs next to no disk space for
  // the source.
  fs::resize_file(t.path("big.CR3"), 1u << 30);  // sparse: cheap to read, slow enough to catch
  // Waits until the temporary file has content, so there is a partial copy to clean up, then stops
  // the job from outside while the copy runs.
  std::thread watcher([&] {
    wait_for([&] { return temp_file_size(t.path("out")) > 0; });
    stop_all_jobs();
  });
  Recorder rec;
  const CopyReport r =
      run_job(JobSpec{{{t.path("big.CR3"), "big.CR3"}}, t.path("out"), GetParam()}, rec);
  // The thread uses the tree by reference and must have ended before the tree is destroyed.
  watcher.join();
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(reasons(r), std::vector<std::string>{"big.CR3: Cancelled"});
  EXPECT_TRUE(names_in(t.path("out")).empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, MidCopy, ::testing::Values(VerifyMode::normal, VerifyMode::strict),
                         [](const auto& row) { return std::string(to_string(row.param)); });

TEST_F(CancelTest, SidecarCopyCancelledIsRecordedUnderItsOwnName) {
  TempTree t({{"src/IMG.CR3", "raw"}, {"src/IMG.xmp", "<x:xmpmeta/>"}});
  // The cancel comes while the sidecar is copied: the picture is already published.
  DuringCalls during(os::fault::Op::copy_range, [&] {
    // The picture goes through the same call, so the hook waits for it under its final name. Only
    // the sidecar is left to copy then.
    if (exists(t.path("out/IMG.CR3"))) stop_all_jobs();
  });
  Recorder rec;
  const CopyReport r = run_job(JobSpec{{{t.path("src/IMG.CR3"), "IMG.CR3"}},
                                       t.path("out"),
                                       VerifyMode::normal,
                                       OperationMode::move,
                                       ConflictMode::skip,
                                       true},
                               rec);
  // The picture was finished before the stop and keeps its success. Only the sidecar is reported
  // as cancelled.
  EXPECT_EQ(r.succeeded, 1u);
  EXPECT_EQ(reasons(r), std::vector<std::string>{"IMG.xmp: XMP: Cancelled"});
  EXPECT_EQ(names_in(t.path("out")), std::vector<std::string>{"IMG.CR3"});
  EXPECT_TRUE(exists(t.path("src/IMG.xmp")));  // a sidecar not copied is not deleted
}

// ---------------------------------------------------------------------------------------------
// Issue 3, mend 1: a destination that is the source itself.

class SameFile : public ::testing::TestWithParam<OperationMode> {};

TEST_P(SameFile, IsNeitherTruncatedNorDeleted) {
  // The first job writes into the folder it reads from, the second meets its source through a hard
  // link in another folder.
  TempTree t({{"shoot/IMG.CR3", "the only copy"}, {"shoot/B.CR3", "b"}, {"out/", ""}});
  // Two paths, one file: comparing path text would call them different, so the identity of the
  // file itself has to decide.
  ASSERT_EQ(::link(t.path("shoot/B.CR3").c_str(), t.path("out/B.CR3").c_str()), 0);
  Recorder rec;
  CopyReport r = run_job(JobSpec{{{t.path("shoot/IMG.CR3"), "IMG.CR3"}},
                                 t.path("shoot"),
                                 VerifyMode::normal,
                                 GetParam(),
                                 ConflictMode::overwrite},
                         rec);
  EXPECT_EQ(reasons(r),
            std::vector<std::string>{"IMG.CR3: Source and destination are the same file"});
  // Opening the destination for writing would have emptied the source, and a move would have
  // deleted it afterwards. The content shows that neither happened.
  EXPECT_EQ(read_all(t.path("shoot/IMG.CR3")), "the only copy");
  // A hard link of the source in the output folder is the same file too.
  r = run_job(JobSpec{{{t.path("shoot/B.CR3"), "B.CR3"}},
                      t.path("out"),
                      VerifyMode::strict,
                      GetParam(),
                      ConflictMode::overwrite},
              rec);
  EXPECT_EQ(reasons(r),
            std::vector<std::string>{"B.CR3: Source and destination are the same file"});
  EXPECT_EQ(read_all(t.path("shoot/B.CR3")), "b");
  EXPECT_FALSE(has_temp_files(t.path("shoot")));
}

INSTANTIATE_TEST_SUITE_P(Modes, SameFile,
                         ::testing::Values(OperationMode::copy, OperationMode::move),
                         [](const auto& row) { return std::string(to_string(row.param)); });

// Issue 3, mend 2: a name taken while the copy ran is not replaced under skip or rename.
class TakenMeanwhile : public ::testing::TestWithParam<ConflictMode> {};

// The name is free when the job starts and is taken by someone else before the copy is published.
// The final step itself must refuse to replace, as an earlier look at the name can't be relied on.
TEST_P(TakenMeanwhile, IsNotReplaced) {
  TempTree t({{"out/", ""}, {"src/IMG.CR3", "ours"}});
  bool taken = false;
  // Hooks the reads of the strict copy. Once a temporary file exists the copy is under way, and
  // the other program's file is put in place exactly then. The flag makes this happen once.
  DuringCalls during(os::fault::Op::read, [&] {
    if (!taken && has_temp_files(t.path("out"))) {
      taken = true;
      t.write("out/IMG.CR3", "theirs");
    }
  });
  Recorder rec;
  const CopyReport r = run_job(JobSpec{{{t.path("src/IMG.CR3"), "IMG.CR3"}},
                                       t.path("out"),
                                       VerifyMode::strict,
                                       OperationMode::copy,
                                       GetParam()},
                               rec);
  EXPECT_EQ(read_all(t.path("out/IMG.CR3")), "theirs");
  // Skip gives way even this late: the finished work is thrown away, the file counts as skipped
  // and no temporary file stays.
  if (GetParam() == ConflictMode::skip) {
    EXPECT_EQ(r.skipped, 1u);
    EXPECT_EQ(names_in(t.path("out")), std::vector<std::string>{"IMG.CR3"});
  } else {
    // Rename moves on to the next number instead, so both files survive: "theirs" under the plain
    // name and "ours" as IMG_1.CR3.
    EXPECT_EQ(r.succeeded, 1u);
    EXPECT_EQ(read_all(t.path("out/IMG_1.CR3")), "ours");
    EXPECT_EQ(names_in(t.path("out")), (std::vector<std::string>{"IMG.CR3", "IMG_1.CR3"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, TakenMeanwhile,
                         ::testing::Values(ConflictMode::skip, ConflictMode::rename),
                         [](const auto& row) { return std::string(to_string(row.param)); });

// Issue 3, mend 3: files of one job with one name never overwrite each other.
struct CollisionCase {
  ConflictMode mode;
  // Out of eight files with one name: overwrite and rename keep all eight, skip keeps the first to
  // arrive and skips seven.
  uint64_t succeeded, skipped;
};

class SameJob : public ::testing::TestWithParam<CollisionCase> {};

// Eight workers race for one destination name. Even overwrite may replace only what was there
// before the job, so its own files get numbers instead of covering each other.
TEST_P(SameJob, NeverDestroysWhatItWrote) {
  TempTree t;
  JobSpec spec{{}, t.path("out"), VerifyMode::normal, OperationMode::copy, GetParam().mode, false,
               8};
  std::multiset<std::string> contents;
  for (int i = 0; i < 8; ++i) {
    const std::string src = "card" + std::to_string(i) + "/IMG.CR3";
    t.write(src, pattern(200'000, static_cast<uint32_t>(i)));
    spec.files.push_back({t.path(src), "IMG.CR3"});
    contents.insert(read_all(t.path(src)));
  }
  Recorder rec;
  const CopyReport r = run_job(spec, rec);
  EXPECT_EQ(r.succeeded, GetParam().succeeded);
  EXPECT_EQ(r.skipped, GetParam().skipped);
  // Every skipped file is listed, so the same name appears seven times in skip mode.
  EXPECT_EQ(r.skippedFiles, std::vector<std::string>(GetParam().skipped, "IMG.CR3"));
  EXPECT_TRUE(r.failures.empty());
  std::multiset<std::string> written;
  // Files are read back by whatever names they got, since which source receives which number
  // depends on the race.
  for (const auto& n : names_in(t.path("out"))) written.insert(read_all(t.path("out/" + n)));
  EXPECT_EQ(written.size(), r.succeeded);
  // Every output must equal one whole source, so a file mixed from two workers would be found
  // nowhere in the set.
  for (const auto& w : written) EXPECT_EQ(contents.count(w), 1u);  // each one whole and distinct
  EXPECT_EQ(std::set<std::string>(written.begin(), written.end()).size(), written.size());
}

INSTANTIATE_TEST_SUITE_P(Modes, SameJob,
                         ::testing::Values(CollisionCase{ConflictMode::overwrite, 8, 0},
                                           CollisionCase{ConflictMode::rename, 8, 0},
                                           CollisionCase{ConflictMode::skip, 1, 7}),
                         [](const auto& row) { return std::string(to_string(row.param.mode)); });

// The same source is listed twice in a move with two workers. One entry may delete it before the
// other is done, so the outcome of the second is left open.
TEST(SameJob, OneSourceTwiceUnderMoveLosesNothing) {
  TempTree t({{"src/IMG.CR3", "precious"}});
  Recorder rec;
  const CopyReport r =
      run_job(JobSpec{{{t.path("src/IMG.CR3"), "IMG.CR3"}, {t.path("src/IMG.CR3"), "IMG.CR3"}},
                      t.path("out"),
                      VerifyMode::normal,
                      OperationMode::move,
                      ConflictMode::overwrite,
                      false,
                      2},
              rec);
  // A lower bound, since the second entry may succeed or fail depending on timing.
  EXPECT_GE(r.succeeded, 1u);
  // What counts is that the picture's content survives under one of the two possible names.
  EXPECT_EQ(read_all(t.path("out/IMG.CR3")) == "precious" ||
                read_all(t.path("out/IMG_1.CR3")) == "precious",
            true);
}

// Issue 3, mend 4: a destination name is one plain file name.
class InvalidName : public ::testing::TestWithParam<std::string> {};

TEST_P(InvalidName, FailsAndWritesNothingOutsideTheOutputFolder) {
  // The job lives one level down in "work", so a name such as "../escaped.CR3" would land in a
  // folder the test can look into.
  TempTree t({{"work/src/IMG.CR3", "x"}, {"work/out/", ""}});
  const std::string name = GetParam();
  Recorder rec;
  const CopyReport r = run_job(JobSpec{{{t.path("work/src/IMG.CR3"), name}},
                                       t.path("work/out"),
                                       VerifyMode::normal,
                                       OperationMode::copy,
                                       ConflictMode::overwrite},
                               rec);
  EXPECT_EQ(r.failed, 1u);
  ASSERT_EQ(r.failures.size(), 1u);
  // The name is repeated in full, including an embedded NUL byte, which std::string comparison
  // covers.
  EXPECT_EQ(r.failures[0].reason, "Invalid destination file name: " + name);
  // A file written one level up would appear here as a third entry.
  EXPECT_EQ(names_in(t.path("work")), (std::vector<std::string>{"out", "src"}));
  EXPECT_TRUE(names_in(t.path("work/out")).empty());
}

// The NUL case gives its length, 3 + 1 + 4 = 8, because building from the literal alone would stop
// at "IMG". Tests are named by index, as these values hold characters a test name can't have.
INSTANTIATE_TEST_SUITE_P(Names, InvalidName,
                         ::testing::Values(std::string(""), std::string("."), std::string(".."),
                                           std::string("../escaped.CR3"),
                                           std::string("sub/IMG.CR3"), std::string("IMG\0.CR3", 8)),
                         [](const auto& row) { return "Case" + std::to_string(row.index); });

// Issue 7: with the output folder one of the source folders, overwrite never replaces another
// source of the job; the name is numbered instead and both pictures survive.
TEST(SameJob, OverwriteNeverReplacesAnotherSourceOfTheJob) {
  for (const auto operation : {OperationMode::copy, OperationMode::move}) {
    TempTree t({{"card1/A.CR3", "picture one"}, {"card2/A.CR3", "picture two, longer"}});
    Recorder rec;
    // Order matters: with one worker, card2's picture is handled first, while card1/A.CR3 still
    // waits its turn as a source. Replacing it then would destroy a picture not yet processed.
    const CopyReport r =
        run_job(JobSpec{{{t.path("card2/A.CR3"), "A.CR3"}, {t.path("card1/A.CR3"), "A.CR3"}},
                        t.path("card1"),
                        VerifyMode::normal,
                        operation,
                        ConflictMode::overwrite,
                        false,
                        1},
                rec);
    EXPECT_EQ(read_file(t.path("card1/A.CR3")), "picture one");
    EXPECT_EQ(read_file(t.path("card1/A_1.CR3")), "picture two, longer");
    // The second entry points at a file already in the output folder, so it fails as the same
    // file. It keeps its place even in a move.
    EXPECT_EQ(r.succeeded, 1u);
    EXPECT_EQ(reasons(r),
              std::vector<std::string>{"A.CR3: Source and destination are the same file"});
  }
}

}  // namespace
}  // namespace fernsift
