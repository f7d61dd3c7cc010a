// Conflict mode identical on real folders: a unit already in the output folder with the same
// content is reported and left alone (its missing companions carried, a move's sources deleted
// only once the copies found there were read back and flushed), anything else is renamed.
#include <gtest/gtest.h>

#include <map>

#include "core/os/fault.hpp"
#include "core/transfer/identical.hpp"
#include "transfer/fixture.hpp"

namespace fernsift {
namespace {

using namespace fernsift::testing;
namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

Files contents_of(const fs::path& dir) {
  Files out;
  for (const auto& n : names_in(dir)) out[n] = read_all(dir / n);
  return out;
}

std::vector<std::string> lines(const std::vector<CopyFailure>& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.filename + ": " + f.reason);
  return out;
}

constexpr auto kCopy = OperationMode::copy;
constexpr auto kMove = OperationMode::move;

// The same picture bytes under two names of the table; "RAW-B" is as long as "RAW-A".
const std::string kRaw = pattern(70'000, 7);
const std::string kOther = pattern(70'000, 8);

struct IdenticalCase {
  const char* label;
  Files source;  // in src/
  Files output;  // already in out/
  OperationMode operation;
  Files expected;                      // out/ afterwards, exactly
  std::vector<std::string> left;       // src/ afterwards
  std::vector<std::string> identical;  // report: found already there
  uint64_t succeeded;
  uint64_t carried;                // sidecars carried
  std::vector<std::string> notes;  // "name: text"
};

class Identical : public ::testing::TestWithParam<std::tuple<IdenticalCase, VerifyMode>> {};

TEST_P(Identical, OutputAndReport) {
  const IdenticalCase& c = std::get<0>(GetParam());
  TempTree t;
  t.write("out/", "");
  for (const auto& [name, content] : c.source) t.write("src/" + name, content);
  for (const auto& [name, content] : c.output) t.write("out/" + name, content);
  JobSpec spec{{{t.path("src/IMG_0001.CR3"), "IMG_0001.CR3"}},
               t.path("out"),
               std::get<1>(GetParam()),
               c.operation,
               ConflictMode::identical,
               /*s=*/true,
               /*p=*/1};
  Recorder rec;
  const CopyReport r = run_job(spec, rec);
  EXPECT_EQ(contents_of(t.path("out")), c.expected);
  EXPECT_EQ(names_in(t.path("src")), c.left);
  EXPECT_EQ(r.identicalFiles, c.identical);
  EXPECT_EQ(r.skippedFiles, c.identical);
  EXPECT_EQ(r.skipped, c.identical.size());
  EXPECT_EQ(r.succeeded, c.succeeded);
  EXPECT_EQ(r.sidecarsCarried, c.carried);
  EXPECT_EQ(lines(r.sidecarNotes), c.notes);
  EXPECT_EQ(lines(r.failures), std::vector<std::string>{});
  EXPECT_TRUE(r.sidecarsNotCarried.empty());
  EXPECT_EQ(rec.events("copy-progress").size(), 1u);
}

const Files kPicture{{"IMG_0001.CR3", kRaw}};
const Files kPictureAndSidecar{{"IMG_0001.CR3", kRaw}, {"IMG_0001.xmp", "edits"}};

INSTANTIATE_TEST_SUITE_P(
    Table, Identical,
    ::testing::Combine(
        ::testing::Values(
            // label, src/, out/ before, operation, out/ after, src/ after, identical,
            // succeeded, sidecars carried, notes
            IdenticalCase{"NothingThereIsCopied",
                          kPicture,
                          {},
                          kCopy,
                          kPicture,
                          {"IMG_0001.CR3"},
                          {},
                          1,
                          0,
                          {}},
            IdenticalCase{"SameContentIsLeftAlone",
                          kPicture,
                          kPicture,
                          kCopy,
                          kPicture,
                          {"IMG_0001.CR3"},
                          {"IMG_0001.CR3"},
                          0,
                          0,
                          {}},
            IdenticalCase{"SameSizeOtherContentIsRenamed",
                          kPicture,
                          {{"IMG_0001.CR3", kOther}},
                          kCopy,
                          {{"IMG_0001.CR3", kOther}, {"IMG_0001_1.CR3", kRaw}},
                          {"IMG_0001.CR3"},
                          {},
                          1,
                          0,
                          {}},
            IdenticalCase{"OtherSizeIsRenamed",
                          kPicture,
                          {{"IMG_0001.CR3", kRaw + "x"}},
                          kCopy,
                          {{"IMG_0001.CR3", kRaw + "x"}, {"IMG_0001_1.CR3", kRaw}},
                          {"IMG_0001.CR3"},
                          {},
                          1,
                          0,
                          {}},
            IdenticalCase{"SidecarMissingThereIsCarried",
                          kPictureAndSidecar,
                          kPicture,
                          kCopy,
                          kPictureAndSidecar,
                          {"IMG_0001.CR3", "IMG_0001.xmp"},
                          {"IMG_0001.CR3"},
                          0,
                          1,
                          {}},
            IdenticalCase{"SameSidecarThereIsLeftAlone",
                          kPictureAndSidecar,
                          kPictureAndSidecar,
                          kCopy,
                          kPictureAndSidecar,
                          {"IMG_0001.CR3", "IMG_0001.xmp"},
                          {"IMG_0001.CR3"},
                          0,
                          0,
                          {"IMG_0001.xmp: Identical file already in the output folder"}},
            IdenticalCase{"OtherSidecarThereRenamesTheUnit",
                          kPictureAndSidecar,
                          {{"IMG_0001.CR3", kRaw}, {"IMG_0001.xmp", "older edits"}},
                          kCopy,
                          {{"IMG_0001.CR3", kRaw},
                           {"IMG_0001.xmp", "older edits"},
                           {"IMG_0001_1.CR3", kRaw},
                           {"IMG_0001_1.xmp", "edits"}},
                          {"IMG_0001.CR3", "IMG_0001.xmp"},
                          {},
                          1,
                          1,
                          {}},
            IdenticalCase{"MoveOfSameContentDeletesTheSource",
                          kPicture,
                          kPicture,
                          kMove,
                          kPicture,
                          {},
                          {"IMG_0001.CR3"},
                          0,
                          0,
                          {}},
            IdenticalCase{"MoveCarriesTheMissingSidecar",
                          kPictureAndSidecar,
                          kPicture,
                          kMove,
                          kPictureAndSidecar,
                          {},
                          {"IMG_0001.CR3"},
                          0,
                          1,
                          {}},
            IdenticalCase{"MoveWithSameSidecarDeletesBoth",
                          kPictureAndSidecar,
                          kPictureAndSidecar,
                          kMove,
                          kPictureAndSidecar,
                          {},
                          {"IMG_0001.CR3"},
                          0,
                          0,
                          {"IMG_0001.xmp: Identical file already in the output folder"}},
            IdenticalCase{"MoveOfOtherContentIsRenamed",
                          kPicture,
                          {{"IMG_0001.CR3", kOther}},
                          kMove,
                          {{"IMG_0001.CR3", kOther}, {"IMG_0001_1.CR3", kRaw}},
                          {},
                          {},
                          1,
                          0,
                          {}}),
        ::testing::Values(VerifyMode::normal, VerifyMode::strict)),
    [](const auto& row) {
      return std::string(std::get<0>(row.param).label) +
             (std::get<1>(row.param) == VerifyMode::strict ? "Strict" : "Normal");
    });

// A move deletes a source only once the copy found in the output folder is on the device and
// its name is durable: a flush that fails keeps the source.
struct FlushCase {
  const char* label;
  os::fault::Op op;
  std::vector<std::string> left;  // src/ afterwards
  Files expected;                 // out/ afterwards
};

class IdenticalMoveFlush : public ::testing::TestWithParam<FlushCase> {};

TEST_P(IdenticalMoveFlush, SourceStays) {
  const FlushCase& c = GetParam();
  TempTree t;
  t.write("src/IMG_0001.CR3", kRaw);
  t.write("out/IMG_0001.CR3", kRaw);
  JobSpec spec{{{t.path("src/IMG_0001.CR3"), "IMG_0001.CR3"}},
               t.path("out"),
               VerifyMode::normal,
               kMove,
               ConflictMode::identical,
               /*s=*/false,
               /*p=*/1};
  Recorder rec;
  CopyReport r;
  {
    os::fault::Scope fault(c.op, 1, os::fault::Effect::fail, EIO, /*repeat=*/true);
    r = run_job(spec, rec);
  }
  EXPECT_EQ(names_in(t.path("src")), c.left);
  EXPECT_EQ(contents_of(t.path("out")), c.expected);
  EXPECT_FALSE(r.failures.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, IdenticalMoveFlush,
    ::testing::Values(
        // The copy found cannot be written back before it is read: it is not taken as proof,
        // and the new copy under a numbered name cannot be flushed either.
        FlushCase{"OutputFileNotFlushed",
                  os::fault::Op::sync_data,
                  {"IMG_0001.CR3"},
                  {{"IMG_0001.CR3", kRaw}}},
        FlushCase{"OutputFolderNotFlushed",
                  os::fault::Op::sync_folder,
                  {"IMG_0001.CR3"},
                  {{"IMG_0001.CR3", kRaw}}}),
    [](const auto& row) { return std::string(row.param.label); });

// A finished job run again writes nothing and reports every file as already there.
TEST(IdenticalRerun, WritesNothing) {
  for (const VerifyMode verify : {VerifyMode::normal, VerifyMode::strict}) {
    SCOPED_TRACE(verify == VerifyMode::strict ? "strict" : "normal");
    TempTree t;
    std::vector<CopyTask> tasks;
    for (int i = 0; i < 6; ++i) {
      const std::string name = "IMG_000" + std::to_string(i) + ".CR3";
      t.write("src/" + name, pattern(30'000 + static_cast<size_t>(i), static_cast<uint32_t>(i)));
      tasks.push_back({t.path("src/" + name), name});
    }
    t.write("src/IMG_0000.xmp", "edits");
    JobSpec spec{tasks, t.path("out"), verify, kCopy, ConflictMode::identical, /*s=*/true, 3};
    Recorder first;
    const CopyReport done = run_job(spec, first);
    ASSERT_EQ(done.succeeded, tasks.size());
    const Files before = contents_of(t.path("out"));

    // Any entry made or removed in the folder, a temporary one too, changes its time.
    const auto folder_time = fs::last_write_time(t.path("out"));
    Recorder again;
    const CopyReport r = run_job(spec, again);
    EXPECT_EQ(fs::last_write_time(t.path("out")), folder_time);
    EXPECT_EQ(contents_of(t.path("out")), before);
    EXPECT_EQ(r.skipped, tasks.size());
    EXPECT_EQ(r.identicalFiles.size(), tasks.size());
    EXPECT_EQ(r.succeeded, 0u);
    EXPECT_EQ(r.sidecarsCarried, 0u);
    EXPECT_TRUE(r.failures.empty());
    // Each file's result says where its copy already stands and what it hashes to.
    ASSERT_EQ(r.files.size(), tasks.size());
    for (const FileResult& f : r.files) {
      EXPECT_EQ(f.outcome, FileOutcome::skipped);
      EXPECT_EQ(f.reason, kIdenticalReason);
      ASSERT_TRUE(f.destination);
      EXPECT_TRUE(f.sha256);
      EXPECT_EQ(read_all(*f.destination), read_all(f.source));
    }
    EXPECT_TRUE(r.manifest.empty()) << "nothing new to list";
  }
}

}  // namespace
}  // namespace fernsift
