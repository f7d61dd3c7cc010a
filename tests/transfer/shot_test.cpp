// A shot travels as one unit: every companion convention found beside a picture, the unit named
// together in the output folder under each conflict mode, copy and move, on real folders.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "core/transfer/shot.hpp"
#include "transfer/fixture.hpp"

namespace fernsift {
namespace {

using namespace fernsift::testing;
namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// Maps each name in `dir` to that file's whole content, so comparing two results with EXPECT_EQ
// checks names and bytes together: a missing file, an extra one and changed content each make the
// maps differ.
Files contents_of(const fs::path& dir) {
  Files out;
  for (const auto& n : names_in(dir)) out[n] = read_all(dir / n);
  return out;
}

// Flattens the failure list to "name: reason" strings in report order. Comparing the whole vector
// with an expected one also proves that nothing else failed, and a mismatch prints the reasons
// themselves.
std::vector<std::string> reasons(const CopyReport& r) {
  std::vector<std::string> out;
  for (const auto& f : r.failures) out.push_back(f.filename + ": " + f.reason);
  return out;
}

// One row of the table: the folders before the job, the job's settings, and the folders and report
// after it. The last fields have defaults, so a row may stop after `left` and then expects nothing
// carried and no notes.
struct ShotCase {
  const char* label;
  Files beside;                    // in src/
  Files output;                    // already in out/
  std::vector<std::string> tasks;  // names in src/, stored under the same name
  ConflictMode conflict;
  OperationMode operation;
  Files expected;                  // out/ afterwards, exactly
  // Compared only for a move. Copy rows leave it empty, which does not mean that src/ is expected
  // to be empty.
  std::vector<std::string> left;   // move: src/ afterwards
  uint64_t carried = 0;            // report: sidecars carried
  std::vector<std::string> notes;  // report: notes, "name: text"
  bool shot_files = false;         // also carry the other files of the shot
  uint64_t shot_carried = 0;       // report: of those, carried
};

// Each row runs under both checks: a strict picture's companions follow its read-back check.
class Shot : public ::testing::TestWithParam<std::tuple<ShotCase, VerifyMode>> {};

// Builds both folders from the row, runs one job with sidecars on, then compares the output folder
// and the report with the row. The verify mode comes from the second tuple element, so the same
// expectations must hold under both checks.
TEST_P(Shot, OutputHoldsExactlyTheUnit) {
  const ShotCase& c = std::get<0>(GetParam());
  TempTree t;
  // Rows with an empty `output` write nothing else under out/ before the job runs.
  t.write("out/", "");
  // Some rows hold names that differ only in letter case, such as IMG.xmp and IMG.XMP. They are
  // two files only on a case-sensitive file system; elsewhere the second write would replace the
  // first.
  for (const auto& [name, content] : c.beside) t.write("src/" + name, content);
  for (const auto& [name, content] : c.output) t.write("out/" + name, content);
  std::vector<CopyTask> tasks;
  // Only the pictures are given as tasks. Any companion that turns up in out/ was therefore found
  // by the job itself beside its picture.
  for (const auto& n : c.tasks) tasks.push_back({t.path("src/" + n), n});
  JobSpec spec{tasks,      t.path("out"), std::get<1>(GetParam()), c.operation, c.conflict,
               /*s=*/true, /*p=*/1};
  // Set by name after the braces, because the initializer above ends at the parallel count.
  spec.shot_files = c.shot_files;
  Recorder rec;
  const CopyReport r = run_job(spec, rec);
  // An exact comparison: a companion carried by mistake, such as another picture's sidecar, fails
  // the row just as a missing one does.
  EXPECT_EQ(contents_of(t.path("out")), c.expected);
  if (c.operation == OperationMode::move) {
    EXPECT_EQ(names_in(t.path("src")), c.left);
  }
  EXPECT_EQ(r.sidecarsCarried, c.carried);
  // Companions of the two kinds are counted apart. In the last row IMG.xmp counts as one sidecar
  // carried and IMG.JPG as one shot file carried, while IMG.HEIC is a task and counts in neither.
  EXPECT_EQ(r.shotFilesCarried, c.shot_carried);
  std::vector<std::string> notes;
  for (const auto& n : r.sidecarNotes) notes.push_back(n.filename + ": " + n.reason);
  // The order of the notes is compared too. A unit skipped because of an orphan sidecar is
  // expected here as a note, not among the failures checked next.
  EXPECT_EQ(notes, c.notes);
  // The streamed message is evaluated only when the expectation fails, so front() is never called
  // on an empty list.
  EXPECT_TRUE(r.failures.empty()) << r.failures.front().filename << ": "
                                  << r.failures.front().reason;
  EXPECT_TRUE(r.sidecarsNotCarried.empty());
}

constexpr auto kCopy = OperationMode::copy;
constexpr auto kMove = OperationMode::move;
constexpr auto kSkip = ConflictMode::skip;
constexpr auto kRename = ConflictMode::rename;
constexpr auto kOverwrite = ConflictMode::overwrite;

// Twelve rows times two verify modes make 24 tests. For the naming rule, take the orphan row under
// rename: IMG_0001.cr3.XMP already attaches to IMG_0001.CR3, so the plain stem is taken;
// IMG_0001_1_01.CR3.xmp is a version sidecar of IMG_0001_1.CR3, so number 1 is taken as well; the
// unit lands as IMG_0001_2. In the version row, IMG_0001_03.CR3.xmp stays behind because
// IMG_0001_03.CR3 exists beside it and owns it.
INSTANTIATE_TEST_SUITE_P(
    Table, Shot,
    ::testing::Combine(
        ::testing::Values(
            ShotCase{
                "BothSpellingsTravel",
                {{"IMG_9961.CR3", "raw"}, {"IMG_9961.xmp", "stem"}, {"IMG_9961.CR3.xmp", "whole"}},
                {},
                {"IMG_9961.CR3"},
                kSkip,
                kCopy,
                {{"IMG_9961.CR3", "raw"}, {"IMG_9961.xmp", "stem"}, {"IMG_9961.CR3.xmp", "whole"}},
                {},
                2,
                {},
                false,
                0},
            ShotCase{"LowerAndUpperStemSidecarsBothTravel",
                     {{"IMG.CR3", "raw"}, {"IMG.xmp", "lower"}, {"IMG.XMP", "upper"}},
                     {},
                     {"IMG.CR3"},
                     kSkip,
                     kCopy,
                     {{"IMG.CR3", "raw"}, {"IMG.xmp", "lower"}, {"IMG.XMP", "upper"}},
                     {},
                     2,
                     {},
                     false,
                     0},
            ShotCase{"RawEditorSettingsInAnyLetterCase",
                     {{"DSC01210.ARW", "raw"},
                      {"DSC01210.ARW.pp3", "rt"},
                      {"DSC01210.ARW.dop", "dxo"},
                      {"DSC01210.arw.XMP", "whole"},
                      {"DSC01211.ARW.xmp", "another picture's"}},
                     {},
                     {"DSC01210.ARW"},
                     kSkip,
                     kCopy,
                     {{"DSC01210.ARW", "raw"},
                      {"DSC01210.ARW.pp3", "rt"},
                      {"DSC01210.ARW.dop", "dxo"},
                      {"DSC01210.arw.XMP", "whole"}},
                     {},
                     3,
                     {},
                     false,
                     0},
            ShotCase{"DuplicateVersionSidecarsButNotAnotherPicturesWholeName",
                     {{"IMG_0001.CR3", "raw"},
                      {"IMG_0001_01.CR3.xmp", "v1"},
                      {"IMG_0001_02.CR3.xmp", "v2"},
                      {"IMG_0001_03.CR3", "a picture of its own"},
                      {"IMG_0001_03.CR3.xmp", "its own sidecar"}},
                     {},
                     {"IMG_0001.CR3"},
                     kSkip,
                     kCopy,
                     {{"IMG_0001.CR3", "raw"},
                      {"IMG_0001_01.CR3.xmp", "v1"},
                      {"IMG_0001_02.CR3.xmp", "v2"}},
                     {},
                     2,
                     {},
                     false,
                     0},
            ShotCase{"SharedStemSidecarTravelsOnce",
                     {{"IMG.CR2", "cr2"}, {"IMG.DNG", "dng"}, {"IMG.xmp", "shared"}},
                     {},
                     {"IMG.CR2", "IMG.DNG"},
                     kSkip,
                     kMove,
                     {{"IMG.CR2", "cr2"}, {"IMG.DNG", "dng"}, {"IMG.xmp", "shared"}},
                     {},
                     1,
                     {"IMG.xmp: Shared by IMG.CR2 and IMG.DNG; carried once"},
                     false,
                     0},
            ShotCase{"RenameNamesTheWholeUnit",
                     {{"IMG_0001.CR3", "raw"},
                      {"IMG_0001.xmp", "stem"},
                      {"IMG_0001.CR3.xmp", "whole"},
                      {"IMG_0001_01.CR3.xmp", "v1"}},
                     {{"IMG_0001.CR3", "old"}},
                     {"IMG_0001.CR3"},
                     kRename,
                     kMove,
                     {{"IMG_0001.CR3", "old"},
                      {"IMG_0001_1.CR3", "raw"},
                      {"IMG_0001_1.xmp", "stem"},
                      {"IMG_0001_1.CR3.xmp", "whole"},
                      {"IMG_0001_1_01.CR3.xmp", "v1"}},
                     {},
                     3,
                     {},
                     false,
                     0},
            ShotCase{"SkipLeavesATakenUnitAlone",
                     {{"IMG_0001.CR3", "raw"}, {"IMG_0001.xmp", "stem"}},
                     {{"IMG_0001.CR3", "old"}},
                     {"IMG_0001.CR3"},
                     kSkip,
                     kMove,
                     {{"IMG_0001.CR3", "old"}},
                     {"IMG_0001.CR3", "IMG_0001.xmp"},
                     0,
                     {},
                     false,
                     0},
            ShotCase{"AnOrphanSidecarAloneMakesTheStemTakenUnderSkip",
                     {{"IMG_0001.CR3", "raw"}},
                     {{"IMG_0001.xmp", "orphan"}},
                     {"IMG_0001.CR3"},
                     kSkip,
                     kCopy,
                     {{"IMG_0001.xmp", "orphan"}},
                     {},
                     0,
                     {"IMG_0001.CR3: Skipped: IMG_0001.xmp is taken in the output folder"},
                     false,
                     0},
            ShotCase{"AnOrphanSidecarInAnyCaseMakesTheStemTakenUnderRename",
                     {{"IMG_0001.CR3", "raw"}, {"IMG_0001.xmp", "stem"}},
                     {{"IMG_0001.cr3.XMP", "orphan"}, {"IMG_0001_1_01.CR3.xmp", "orphan version"}},
                     {"IMG_0001.CR3"},
                     kRename,
                     kCopy,
                     {{"IMG_0001.cr3.XMP", "orphan"},
                      {"IMG_0001_1_01.CR3.xmp", "orphan version"},
                      {"IMG_0001_2.CR3", "raw"},
                      {"IMG_0001_2.xmp", "stem"}},
                     {},
                     1,
                     {},
                     false,
                     0},
            ShotCase{"OverwriteReplacesTheUnitAndItsStaleSidecars",
                     {{"IMG_0001.CR3", "raw"}, {"IMG_0001.xmp", "stem"}},
                     {{"IMG_0001.CR3", "old"},
                      {"IMG_0001.xmp", "old stem"},
                      {"IMG_0001.CR3.dop", "old settings"},
                      {"IMG_0002.CR3.dop", "another picture's"}},
                     {"IMG_0001.CR3"},
                     kOverwrite,
                     kMove,
                     {{"IMG_0001.CR3", "raw"},
                      {"IMG_0001.xmp", "stem"},
                      {"IMG_0002.CR3.dop", "another picture's"}},
                     {},
                     1,
                     {"IMG_0001.CR3.dop: Moved to the Trash: a sidecar of the replaced picture"},
                     false,
                     0},
            ShotCase{"TheJpegTwinStaysUnlessAsked",
                     {{"IMG.CR3", "raw"}, {"IMG.JPG", "jpeg"}, {"IMG.xmp", "stem"}},
                     {},
                     {"IMG.CR3"},
                     kSkip,
                     kCopy,
                     {{"IMG.CR3", "raw"}, {"IMG.xmp", "stem"}},
                     {},
                     1,
                     {},
                     false,
                     0},
            ShotCase{"TheJpegTwinTravelsWhenAskedAndTakesTheUnitsName",
                     {{"IMG.CR3", "raw"},
                      {"IMG.JPG", "jpeg"},
                      {"IMG.xmp", "stem"},
                      {"IMG.HEIC", "heif"}},
                     {{"IMG.CR3", "old"}},
                     {"IMG.CR3", "IMG.HEIC"},
                     kRename,
                     kMove,
                     {{"IMG.CR3", "old"},
                      {"IMG_1.CR3", "raw"},
                      {"IMG_1.JPG", "jpeg"},
                      {"IMG_1.xmp", "stem"},
                      {"IMG_1.HEIC", "heif"}},
                     {},
                     1,
                     {"IMG.xmp: Shared by IMG.CR3 and IMG.HEIC; carried once"},
                     true,
                     1}),
        ::testing::Values(VerifyMode::normal, VerifyMode::strict)),
    [](const auto& row) {
      // Test names must be unique within the suite, and each label occurs once per verify mode, so
      // the mode is appended. Labels may hold only letters, digits and underscores.
      return std::string(std::get<0>(row.param).label) +
             (std::get<1>(row.param) == VerifyMode::strict ? "_Strict" : "_Normal");
    });

// A strict move under overwrite: the unit is replaced only once the picture's read-back check
// passed. A failed check puts the old picture back, leaves the old unit's sidecars alone and
// keeps the new sidecars at their source with their picture; a passed one moves them and
// removes what attached to the replaced picture only.
TEST(ShotStrict, SidecarsFollowThePicturesCheck) {
  // The same folders and job run twice, and the damage is the only difference, so whatever differs
  // in the result follows from the check's verdict.
  for (const bool damage : {true, false}) {
    SCOPED_TRACE(damage ? "check fails" : "check passes");
    // The two sets overlap on purpose. IMG.CR3 and IMG.xmp exist on both sides and would be
    // replaced, IMG.CR3.dop is only new, and IMG.CR3.pp3 is only old, so it is the one that can be
    // left stale beside the new picture.
    const Files source = {
        {"IMG.CR3", pattern(300'000)}, {"IMG.xmp", "new edits"}, {"IMG.CR3.dop", "new dxo"}};
    const Files old = {{"IMG.CR3", "old"}, {"IMG.xmp", "old edits"}, {"IMG.CR3.pp3", "old rt"}};
    TempTree t;
    for (const auto& [name, content] : source) t.write("src/" + name, content);
    for (const auto& [name, content] : old) t.write("out/" + name, content);
    Recorder rec;
    // Damaged as it is handed to the checks (their first event), before any check reads it.
    rec.hook = [&](const Event& e) {
      // The payload is parsed only for verify-progress events, since the earlier conditions end
      // the test first. A `completed` of 0 means that no check has finished yet; damage done after
      // that could come too late to be seen.
      if (!damage || e.name != "verify-progress" || Parsed(e.payload).u64("completed") != 0) {
        return;
      }
      // Opening with both in and out keeps the existing content, whereas out alone would truncate
      // the file. One byte in the middle of the 300,000 is overwritten, so the size stays right
      // and only a comparison of content can notice.
      std::fstream f(t.path("out/IMG.CR3"), std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(150'000);
      f.put('!');
    };
    const CopyReport r = run_job(JobSpec{{{t.path("src/IMG.CR3"), "IMG.CR3"}},
                                         t.path("out"),
                                         VerifyMode::strict,
                                         OperationMode::move,
                                         ConflictMode::overwrite,
                                         /*sidecars=*/true},
                                 rec);
    // Holds in both runs: when the picture's check fails, sidecars that stay at the source with it
    // are not reported as left behind.
    EXPECT_TRUE(r.sidecarsNotCarried.empty());
    if (damage) {
      EXPECT_EQ(reasons(r), std::vector<std::string>{"IMG.CR3: Strict verify: data mismatch"});
      // Comparing with the full `old` map shows that the old picture is back with its own bytes
      // and that both old sidecars survived, including the one with no new counterpart.
      EXPECT_EQ(contents_of(t.path("out")), old);
      EXPECT_EQ(contents_of(t.path("src")), source);
      EXPECT_EQ(r.sidecarsCarried, 0u);
      EXPECT_TRUE(r.sidecarNotes.empty());
    } else {
      EXPECT_EQ(reasons(r), std::vector<std::string>{});
      // Equality with `source` also proves that IMG.CR3.pp3 is gone from the output, because
      // `source` has no such name.
      EXPECT_EQ(contents_of(t.path("out")), source);
      EXPECT_EQ(names_in(t.path("src")), std::vector<std::string>{});
      // The two are IMG.xmp and IMG.CR3.dop. The removed IMG.CR3.pp3 is not carried but noted,
      // which is the single note expected below.
      EXPECT_EQ(r.sidecarsCarried, 2u);
      // Has to be an ASSERT: with an empty list the index on the next line would be out of range.
      ASSERT_EQ(r.sidecarNotes.size(), 1u);
      EXPECT_EQ(r.sidecarNotes[0].filename, "IMG.CR3.pp3");
    }
  }
}

// Two units of one stem from different folders (found by the soak): the CR3 without sidecars
// is named first and, under overwrite, would take away what attached to the old picture of its
// stem. The JPEG's unit carries a stem sidecar, which would attach to the new CR3 as well, so
// it takes a number; and a name the job has written is never removed as a replaced picture's.
TEST(ShotUnits, AStemSidecarNeverLandsBesideAnotherUnitsPicture) {
  for (const auto operation : {kCopy, kMove}) {
    SCOPED_TRACE(operation == kMove ? "move" : "copy");
    TempTree t;
    t.write("card1/_MG_5678.JPG", "jpeg");
    t.write("card1/_MG_5678.xmp", "lower");
    t.write("card1/_MG_5678.XMP", "upper");
    t.write("card2/_MG_5678.CR3", "raw");
    t.write("out/_MG_5678.JPG", "old jpeg");
    t.write("out/_MG_5678.xmp", "old edits");
    Recorder rec;
    // The order of the tasks matters: the CR3 has to be named first for the conflict to arise, and
    // a parallel count of 1 keeps the two from running side by side.
    const CopyReport r = run_job(JobSpec{{{t.path("card2/_MG_5678.CR3"), "_MG_5678.CR3"},
                                          {t.path("card1/_MG_5678.JPG"), "_MG_5678.JPG"}},
                                         t.path("out"),
                                         VerifyMode::normal,
                                         operation,
                                         kOverwrite,
                                         /*sidecars=*/true,
                                         /*parallel=*/1},
                                 rec);
    EXPECT_EQ(reasons(r), std::vector<std::string>{});
    EXPECT_EQ(r.sidecarsCarried, 2u);
    // "old edits" is absent because _MG_5678.xmp attached to the stem that the CR3 took over. "old
    // jpeg" stays, since the CR3 has another extension and the new JPEG took number 1 instead of
    // replacing it. Both spellings of the JPEG's sidecar follow it to that number.
    EXPECT_EQ(contents_of(t.path("out")), (Files{{"_MG_5678.JPG", "old jpeg"},
                                                 {"_MG_5678.CR3", "raw"},
                                                 {"_MG_5678_1.JPG", "jpeg"},
                                                 {"_MG_5678_1.xmp", "lower"},
                                                 {"_MG_5678_1.XMP", "upper"}}));
  }
}

// The index of sidecar-shaped names: what each name attaches to.
TEST(AttachIndex, AttachesByStemWholeNameAndVersion) {
  // The list mixes in names that must never come back: a picture (A.CR3), a plain text file, a
  // bare .xmp with no stem, and A_1.CR3.xmp, whose one-digit suffix does not make it a version of
  // A as the two digits of A_01 do.
  AttachIndex index;
  for (const char* n : {"A.xmp", "A.XMP", "A.cr3.Xmp", "A_01.CR3.xmp", "A.CR3.pp3", "B.CR3.dop",
                        "A.CR3", "notes.txt", ".xmp", "A_1.CR3.xmp"}) {
    index.add(n);
  }
  // Stands in for the question of whether a picture of that name exists beside the sidecars; here
  // none does.
  const auto none = [](std::string_view) { return false; };
  // The result is in byte order, not in the order of adding: '.' sorts before '_', and capitals
  // before small letters, so A.XMP precedes A.cr3.Xmp.
  EXPECT_EQ(index.attached("A", "CR3", none),
            (std::vector<std::string>{"A.CR3.pp3", "A.XMP", "A.cr3.Xmp", "A.xmp", "A_01.CR3.xmp"}));
  // The version's own picture stands beside it: it is that picture's, not a version of A.
  const auto own = [](std::string_view n) { return n == "A_01.CR3"; };
  EXPECT_EQ(index.attached("A", "CR3", own),
            (std::vector<std::string>{"A.CR3.pp3", "A.XMP", "A.cr3.Xmp", "A.xmp"}));
  // Without an extension only stem sidecars can match. Whole-name and version sidecars contain the
  // picture's extension, so they drop out.
  EXPECT_EQ(index.attached("A", std::nullopt, none), (std::vector<std::string>{"A.XMP", "A.xmp"}));
  EXPECT_TRUE(index.stem_attached("A"));
  // B.CR3.dop attaches to the whole name B.CR3, not to the stem, so it does not count here
  // although B has a sidecar.
  EXPECT_FALSE(index.stem_attached("B"));
  // The extension is matched without regard to letter case, and the name comes back spelled as it
  // was added.
  EXPECT_EQ(index.attached("B", "cr3", none), std::vector<std::string>{"B.CR3.dop"});
}

// ---------------------------------------------------------------------------------------------
// File times: every output takes its source's times, to the nanosecond, whatever read it after.

// A file system of one kind mounted for a test on a folder of its own: a loop-mounted ext4
// image (256-byte inodes, which hold nanoseconds) or a tmpfs. Unmounted and removed at the end.
class Mounted {
 public:
  enum class Kind { ext4, tmpfs };
  // Does not throw on failure: it records the reason in `error_` and returns with `root_` still
  // empty, which callers must test before using the mount. `root_` is set last, so it is non-empty
  // only if a mount succeeded.
  explicit Mounted(Kind kind) {
    const fs::path mnt = tree_.path("mnt");
    fs::create_directories(mnt);
    if (kind == Kind::ext4) {
      const std::string image = tree_.path("fs.img");
      // The image is an ordinary file, so mkfs.ext4 needs -F to accept it without asking. The &&
      // keeps mkfs from running when the image could not be sized.
      if (!run("truncate -s 32M " + shell_quote(image) + " && mkfs.ext4 -q -F -I 256 " +
               shell_quote(image))) {
        error_ = "mkfs.ext4 failed";
        return;
      }
      if (!run("mount -o loop " + shell_quote(image) + " " + shell_quote(mnt.string()))) {
        error_ = "mount -o loop failed";
        return;
      }
    } else if (!run("mount -t tmpfs -o size=32m tmpfs " + shell_quote(mnt.string()))) {
      error_ = "mount -t tmpfs failed";
      return;
    }
    root_ = mnt.string();
  }
  // Runs before the members are destroyed, so the mount is detached before `tree_` goes.
  // MNT_DETACH takes it out of the tree even if something still holds a file open there, where a
  // plain unmount would fail as busy.
  ~Mounted() {
    if (!root_.empty()) ::umount2(root_.c_str(), MNT_DETACH);
  }
  // A copy would unmount the same folder a second time.
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;

  const std::string& root() const { return root_; }  // empty when it could not be mounted
  const std::string& error() const { return error_; }
  static const char* name(Kind kind) { return kind == Kind::ext4 ? "ext4" : "tmpfs"; }

 private:
  // True only if the shell ran and exited with 0. The command goes through a shell, so paths have
  // to be quoted by the caller.
  static bool run(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  }
  // Holds the mount point and, for ext4, the image file behind it, so it has to outlive the mount.
  TempTree tree_;
  std::string root_;
  std::string error_;
};

// Compared with the type that statfs reports. The ext4 value is shared with ext2 and ext3, so it
// does not tell those apart.
constexpr unsigned long kExt4 = 0xEF53;
constexpr unsigned long kTmpfs = 0x01021994;

struct TimesCase {
  const char* label;
  Mounted::Kind fs;
  VerifyMode verify;
  OperationMode operation;
  ConflictMode conflict;
};

constexpr auto kExt4Fs = Mounted::Kind::ext4;
constexpr auto kTmpfsFs = Mounted::Kind::tmpfs;

class Times : public ::testing::TestWithParam<TimesCase> {};

// Gives a picture and its two sidecars known times on a freshly mounted file system, runs one job,
// and compares the times of all three outputs. The mount fixes which file system is tested,
// whatever the temporary folder itself lies on.
TEST_P(Times, OutputsKeepTheSourcesTimesToTheNanosecond) {
  const TimesCase& c = GetParam();
  // Without root the test is skipped with a message and not passed. With root, a mount that fails
  // is a test failure.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to mount " << Mounted::name(c.fs)
                 << ": file times on it were not checked";
  }
  Mounted mounted(c.fs);
  ASSERT_FALSE(mounted.root().empty())
      << Mounted::name(c.fs) << " could not be mounted: " << mounted.error();
  // Confirms that the path really is on the mounted file system. Otherwise the test could pass on
  // the folder underneath and say nothing about ext4 or tmpfs.
  struct statfs sfs {};
  ASSERT_EQ(::statfs(mounted.root().c_str(), &sfs), 0);
  ASSERT_EQ(static_cast<unsigned long>(sfs.f_type), c.fs == Mounted::Kind::ext4 ? kExt4 : kTmpfs);
  // Both folders lie on the same mount, so the job never crosses file systems here.
  const fs::path src = fs::path(mounted.root()) / "src", out = fs::path(mounted.root()) / "out";
  const std::vector<std::string> names = {"IMG_0001.CR3", "IMG_0001.xmp", "IMG_0001.CR3.pp3"};
  write_file(src / names[0], pattern(300'000));
  write_file(src / names[1], "<x:xmpmeta/>");
  write_file(src / names[2], "[Version]");
  write_file(out / "IMG_0001.CR3", "old");  // taken: rename numbers the unit, overwrite replaces
  // Distinct seconds and nanoseconds for every file and for each of its two times.
  std::map<std::string, std::pair<timespec, timespec>> times;
  // For i = 2 the access time is 1,300,000,002 s and 987,654,319 ns, the modification time
  // 1,234,567,892 s and 123,456,791 ns. No value repeats, so a swap of the two times or of two
  // files shows, and the last digits are non-zero, so rounding to microseconds shows too.
  for (size_t i = 0; i < names.size(); ++i) {
    const timespec atime{1'300'000'000 + static_cast<time_t>(i),
                         987'654'321 - static_cast<long>(i)};
    const timespec mtime{1'234'567'890 + static_cast<time_t>(i),
                         123'456'789 + static_cast<long>(i)};
    const timespec both[2] = {atime, mtime};
    // utimensat takes the access time first, then the modification time. It has to come after the
    // files are written, since writing would move the modification time again.
    ASSERT_EQ(::utimensat(AT_FDCWD, (src / names[i]).c_str(), both, 0), 0);
    times[names[i]] = {atime, mtime};
  }

  Recorder rec;
  // Only the picture is a task; the two sidecars are found beside it and must keep their times as
  // well.
  const CopyReport r = run_job(JobSpec{{{(src / names[0]).string(), names[0]}},
                                       out.string(),
                                       c.verify,
                                       c.operation,
                                       c.conflict,
                                       /*sidecars=*/true},
                               rec);
  // The conditional guards front() for a job that neither succeeded nor listed a failure.
  ASSERT_EQ(r.succeeded, 1u) << (r.failures.empty() ? "" : r.failures.front().reason);
  ASSERT_EQ(r.sidecarsCarried, 2u);
  // out/IMG_0001.CR3 was there before the job, so rename gives the whole unit number 1, while
  // overwrite keeps the plain stem.
  const std::string stem = c.conflict == ConflictMode::rename ? "IMG_0001_1" : "IMG_0001";
  for (const auto& name : names) {
    // Swaps the stem and keeps the rest: IMG_0001.CR3.pp3 leaves .CR3.pp3, which under rename
    // becomes IMG_0001_1.CR3.pp3.
    const std::string stored = stem + name.substr(std::string("IMG_0001").size());
    struct stat st {};
    // stat reads the times without opening the file. Reading an output's content before this point
    // could move the access time being tested.
    ASSERT_EQ(::stat((out / stored).c_str(), &st), 0) << stored;
    const auto& [atime, mtime] = times[name];
    EXPECT_EQ(st.st_mtim.tv_sec, mtime.tv_sec) << stored;
    EXPECT_EQ(st.st_mtim.tv_nsec, mtime.tv_nsec) << stored;
    // The stricter half of the test: under the usual relatime rule, reading a file whose access
    // time is more than a day old updates it, and these times are years old. A strict check reads
    // the copy back, and its output must still show the source's access time.
    EXPECT_EQ(st.st_atim.tv_sec, atime.tv_sec) << stored;
    EXPECT_EQ(st.st_atim.tv_nsec, atime.tv_nsec) << stored;
  }
}

// On ext4 copy and move each run under both checks; tmpfs gets one of each. The two overwrite rows
// are both strict, so the outputs that replace a file are also the ones that are read back.
INSTANTIATE_TEST_SUITE_P(
    FileSystems, Times,
    ::testing::Values(TimesCase{"Ext4CopyNormal", kExt4Fs, VerifyMode::normal, kCopy, kRename},
                      TimesCase{"Ext4MoveStrict", kExt4Fs, VerifyMode::strict, kMove, kOverwrite},
                      TimesCase{"Ext4CopyStrict", kExt4Fs, VerifyMode::strict, kCopy, kRename},
                      TimesCase{"Ext4MoveNormal", kExt4Fs, VerifyMode::normal, kMove, kRename},
                      TimesCase{"TmpfsMoveNormal", kTmpfsFs, VerifyMode::normal, kMove, kRename},
                      TimesCase{"TmpfsCopyStrict", kTmpfsFs, VerifyMode::strict, kCopy,
                                kOverwrite}),
    [](const auto& row) { return std::string(row.param.label); });

}  // namespace
}  // namespace fernsift
