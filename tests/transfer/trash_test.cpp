// The desktop Trash on real folders: the .trashinfo written beside each file, the home trash for
// the home volume and the trash folders of another volume (a tmpfs mounted for the test: skipped
// without root), and what jobs put there — moved sources and files replaced under overwrite —
// or delete when the volume has no usable trash or the job asked for deletion.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <regex>

#include "core/trash.hpp"
#include "transfer/fixture.hpp"

namespace fernsift {
namespace {

using namespace fernsift::testing;
namespace fs = std::filesystem;

// XDG_DATA_HOME must be set before this is called: getenv gives null for an unset variable, and a
// std::string cannot be built from null.
std::string home_trash() { return std::string(std::getenv("XDG_DATA_HOME")) + "/Trash"; }
std::string uid() { return std::to_string(::getuid()); }

// value() throws when the lookup fails, so a missing file ends the test here instead of passing on
// empty information.
os::Info info_of(const std::string& path) { return os::info(path, false).value(); }

// Reads the file's information right before the call, so put() compares the file with its current
// state. A test that needs outdated information has to call trashes.put itself.
std::expected<Trashed, NotTrashed> put(Trashes& trashes, const std::string& folder,
                                       const std::string& name) {
  const auto f = os::open_folder(folder).value();
  return trashes.put(f, folder, name, info_of(folder + "/" + name));
}

TEST(TrashInfo, PathPercentEncodedAndLocalDate) {
  // Encoding goes byte by byte: É is two bytes in UTF-8 and becomes %C3%89. Slashes stay, so the
  // result still reads as a path.
  EXPECT_EQ(percent_encode_path("/a b/Été_1-2~.CR3"), "/a%20b/%C3%89t%C3%A9_1-2~.CR3");
  // The percent sign is encoded too, or decoding would be ambiguous, and an encoded newline cannot
  // end the Path line early.
  EXPECT_EQ(percent_encode_path("x%y\n"), "x%25y%0A");
  const std::string text = trash_info_text("DCIM/IMG 1.CR3", 0);
  // Only the form of the date is matched, because the local date of time 0 depends on the time
  // zone: west of UTC it is still 1969-12-31.
  EXPECT_TRUE(std::regex_match(
      text, std::regex("\\[Trash Info\\]\nPath=DCIM/IMG%201\\.CR3\n"
                       "DeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n")))
      << text;
}

TEST(Trash, HomeVolumeUsesTheHomeTrashUnderFreeNames) {
  TempTree t;
  t.write("a/IMG.CR3", "first");
  t.write("b/IMG.CR3", "second");
  t.write("b/.hidden", "dot");
  Trashes trashes;
  const auto first = put(trashes, t.path("a"), "IMG.CR3");
  const auto second = put(trashes, t.path("b"), "IMG.CR3");
  const auto dotted = put(trashes, t.path("b"), ".hidden");
  // Stops here if any put failed, since the lines below dereference all three results.
  ASSERT_TRUE(first && second && dotted);
  EXPECT_FALSE(exists(t.path("a/IMG.CR3")));
  EXPECT_EQ(fs::path(first->path).parent_path(), fs::path(home_trash()) / "files");
  EXPECT_EQ(read_all(first->path), "first");
  EXPECT_EQ(read_all(second->path), "second");
  // The second takes a free name of the same pattern, the extension kept last.
  EXPECT_NE(first->path, second->path);
  // IMG.2.CR3 would match, IMG.CR3.2 would not.
  EXPECT_TRUE(std::regex_match(fs::path(second->path).filename().string(),
                               std::regex("IMG(\\.\\d+)?\\.CR3")))
      << second->path;
  EXPECT_EQ(read_all(dotted->path), "dot");
  // The home trash records absolute paths.
  EXPECT_NE(
      read_all(second->info).find("\nPath=" + percent_encode_path(t.path("b/IMG.CR3")) + "\n"),
      std::string::npos)
      << read_all(second->info);
  // The home trash is located through XDG_DATA_HOME and not under t, so its entries are removed by
  // hand. Left there, they would hold these names on a later run.
  fs::remove(first->path), fs::remove(first->info), fs::remove(second->path);
  fs::remove(second->info), fs::remove(dotted->path), fs::remove(dotted->info);
}

TEST(Trash, AFileChangedSinceItWasMeantStays) {
  TempTree t;
  t.write("a/IMG.CR3", "first");
  // Taken before the rewrite below, which grows the file from 5 to 15 bytes. The size alone then
  // shows the change, even if both writes get the same timestamp.
  const os::Info meant = info_of(t.path("a/IMG.CR3"));
  t.write("a/IMG.CR3", "changed, longer");
  Trashes trashes;
  const auto f = os::open_folder(t.path("a")).value();
  // Called directly because the put helper would look the file up again and see nothing changed.
  const auto r = trashes.put(f, t.path("a"), "IMG.CR3", meant);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().why, NotTrashed::Why::changed);
  EXPECT_EQ(read_all(t.path("a/IMG.CR3")), "changed, longer");
}

// A second volume: a small tmpfs mounted inside the test's folder.
class Volume : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs, which is why
    // mounted_ records whether there is anything to unmount.
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a second volume needs root";
    card_ = t_.path("card");
    fs::create_directories(card_);
    if (::mount("tmpfs", card_.c_str(), "tmpfs", 0, "size=8m,mode=0755") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    mounted_ = true;
    // Written after the mount, so the file lies on the tmpfs. Written earlier, it would be hidden
    // beneath the mount.
    write_file(card_ + "/DCIM/IMG 1.CR3", "the picture on the card");
  }
  void TearDown() override {
    // Runs before t_ is destroyed, so the volume is detached before the tree's destructor starts.
    // MNT_DETACH lets this succeed even while something on the volume is still open.
    if (mounted_) ::umount2(card_.c_str(), MNT_DETACH);
  }
  TempTree t_;
  std::string card_;
  bool mounted_ = false;
};

// Each case prepares the card's top folder, trashes the same picture, checks where it went and
// restores it. All cases share one mount, so the loop clears the card before each setup.
TEST_F(Volume, TrashFolderOfTheVolume) {
  struct Case {
    const char* label;
    std::function<void(const std::string& card)> setup;
    std::string expected_root;  // relative to the card; "" for none usable
  };
  const std::vector<Case> cases{
      {"per-user folder made when missing", [](const std::string&) {}, ".Trash-" + uid()},
      {"shared .Trash with the sticky bit",
       [](const std::string& c) {
         // The mode is set by a separate chmod, which the umask does not reduce as it does the
         // mode of a newly created folder.
         fs::create_directory(c + "/.Trash");
         ::chmod((c + "/.Trash").c_str(), 01777);
       },
       ".Trash/" + uid()},
      {"shared .Trash without the sticky bit is not trusted",
       [](const std::string& c) {
         // Differs from the case above only in the sticky bit, so that bit alone must cause the
         // move to the per-user folder.
         fs::create_directory(c + "/.Trash");
         ::chmod((c + "/.Trash").c_str(), 0777);
       },
       ".Trash-" + uid()},
      {"shared .Trash that is a link is not trusted",
       [](const std::string& c) {
         // The target has the mode that is accepted for a real folder, which leaves the link as
         // the only reason to pass it over.
         fs::create_directory(c + "/elsewhere");
         ::chmod((c + "/elsewhere").c_str(), 01777);
         fs::create_directory_symlink(c + "/elsewhere", c + "/.Trash");
       },
       ".Trash-" + uid()},
      {"per-user folder that is a link: none",
       [](const std::string& c) {
         // There is no shared .Trash here either, so with the per-user name refused no folder
         // remains to try.
         fs::create_directory(c + "/elsewhere");
         fs::create_directory_symlink(c + "/elsewhere", c + "/.Trash-" + uid());
       },
       ""},
      {"per-user name taken by a file: none",
       [](const std::string& c) { write_file(c + "/.Trash-" + uid(), "x"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears what the previous case made. remove_all deletes a link itself and not its target, so
    // "elsewhere" goes through its own entry.
    for (const auto& e : fs::directory_iterator(card_)) {
      if (e.path().filename() != "DCIM") fs::remove_all(e.path());
    }
    write_file(card_ + "/DCIM/IMG 1.CR3", "the picture on the card");
    c.setup(card_);
    // A new object for each case, so nothing it may remember about the card's trash carries over
    // to the next setup.
    Trashes trashes;
    const auto r = put(trashes, card_ + "/DCIM", "IMG 1.CR3");
    // An empty root means put() must refuse and leave the picture in place; the checks after this
    // block need a result and are skipped.
    if (c.expected_root.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().why, NotTrashed::Why::no_trash);
      EXPECT_TRUE(exists(card_ + "/DCIM/IMG 1.CR3"));
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    const std::string root = card_ + "/" + c.expected_root;
    EXPECT_EQ(r->path, root + "/files/IMG 1.CR3");
    EXPECT_EQ(r->info, root + "/info/IMG 1.CR3.trashinfo");
    EXPECT_EQ(read_all(r->path), "the picture on the card");
    EXPECT_FALSE(exists(card_ + "/DCIM/IMG 1.CR3"));
    // Relative to the volume's top folder.
    EXPECT_NE(read_all(r->info).find("\nPath=DCIM/IMG%201.CR3\n"), std::string::npos)
        << read_all(r->info);
    // The root must be exactly 0700, open to its owner alone. The mask perms::all covers 0777, so
    // special bits such as setgid do not affect the comparison.
    EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
    // And back again.
    const auto dcim = os::open_folder(card_ + "/DCIM").value();
    // Restoring returns 0 on success, and must bring back the content and also remove the
    // .trashinfo.
    EXPECT_EQ(restore_from_trash(*r, dcim, "IMG 1.CR3"), 0);
    EXPECT_EQ(read_all(card_ + "/DCIM/IMG 1.CR3"), "the picture on the card");
    EXPECT_FALSE(exists(r->info));
  }
}

// One row of the job table: the first five fields set up the job, the two lists say what must be
// found afterwards. Both lists must be in alphabetical order, because the test sorts what it finds
// before comparing.
struct TrashJobCase {
  const char* label;
  OperationMode operation;
  ConflictMode conflict;
  MovedSources moved;
  bool trash_usable;
  // Afterwards: the card's trash holds the source ("source"), the replaced output file
  // ("replaced"), or nothing; and what the report lists as deleted for good.
  std::vector<std::string> in_trash;
  std::vector<std::string> deleted;  // "source", "replaced"
};

// Inherits the mounted card from Volume, so these tests are skipped under the same conditions. The
// parameter pairs a table row with a verify mode.
class TrashJob : public Volume,
                 public ::testing::WithParamInterface<std::tuple<TrashJobCase, VerifyMode>> {};

TEST_P(TrashJob, WhereTakenFilesGo) {
  const auto& [c, verify] = GetParam();
  // The card is both the source and the output: the old file in out/ is on the same volume.
  write_file(card_ + "/out/IMG 1.CR3", "the old picture in the output");
  // A plain file under the per-user name leaves the card without a usable trash, as in the last
  // case of TrashFolderOfTheVolume.
  if (!c.trash_usable) write_file(card_ + "/.Trash-" + uid(), "not a folder");
  JobSpec spec{
      {{card_ + "/DCIM/IMG 1.CR3", "IMG 1.CR3"}}, card_ + "/out", verify, c.operation, c.conflict};
  JobOptions o = spec.options();
  o.movedSources = c.moved;
  auto report = execute_copy(o, {});
  ASSERT_TRUE(report) << report.error();
  ASSERT_EQ(report->succeeded, 1u) << (report->failures.empty() ? "" : report->failures[0].reason);

  const std::string files = card_ + "/.Trash-" + uid() + "/files/";
  const bool move = c.operation == OperationMode::move;
  const bool overwrite = c.conflict == ConflictMode::overwrite;
  // The old picture already holds the name in out/, so under rename the new file becomes IMG
  // 1_1.CR3 and the old one stays.
  const std::string out_name = overwrite ? "IMG 1.CR3" : "IMG 1_1.CR3";
  EXPECT_EQ(read_all(card_ + "/out/" + out_name), "the picture on the card");
  EXPECT_EQ(exists(card_ + "/DCIM/IMG 1.CR3"), !move);

  std::vector<std::string> in_trash;
  // The folder may not exist when nothing was trashed, and directory_iterator throws on a missing
  // path.
  if (c.trash_usable && exists(files)) {
    for (const auto& e : fs::directory_iterator(files)) {
      const std::string content = read_all(e.path());
      // Files are told apart by content because the source and the replaced file share the name
      // IMG 1.CR3.
      in_trash.push_back(content == "the picture on the card" ? "source" : "replaced");
    }
  }
  std::sort(in_trash.begin(), in_trash.end());
  EXPECT_EQ(in_trash, c.in_trash);

  const FileResult& f = report->files.at(0);
  EXPECT_EQ(f.sourceTrashed.has_value(),
            std::count(c.in_trash.begin(), c.in_trash.end(), "source") == 1);
  EXPECT_EQ(f.replacedTrashed.has_value(),
            std::count(c.in_trash.begin(), c.in_trash.end(), "replaced") == 1);
  if (f.sourceTrashed) {
    // The plain name can be expected: in the one row that trashes the source, nothing else goes to
    // the trash to compete for it.
    EXPECT_EQ(*f.sourceTrashed, files + "IMG 1.CR3");
  }
  if (f.replacedTrashed) {
    EXPECT_EQ(read_all(*f.replacedTrashed), "the old picture in the output");
    const std::string info = card_ + "/.Trash-" + uid() + "/info/" +
                             fs::path(*f.replacedTrashed).filename().string() + ".trashinfo";
    // Recorded under the name it stood under, not the name it was kept as meanwhile.
    EXPECT_NE(read_all(info).find("\nPath=out/IMG%201.CR3\n"), std::string::npos) << read_all(info);
  }
  // Lists only deletions forced by the lack of a trash. A source deleted because the job asked for
  // it is gone too, but must not appear here.
  std::vector<std::string> deleted;
  for (const auto& d : report->deletedPermanently) {
    deleted.push_back(d.filename == card_ + "/DCIM/IMG 1.CR3" ? "source" : "replaced");
    EXPECT_NE(d.reason.find("no usable trash"), std::string::npos) << d.reason;
  }
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, c.deleted);
  EXPECT_FALSE(has_temp_files(card_ + "/out"));
}

constexpr auto kTrash = MovedSources::trash;
constexpr auto kDelete = MovedSources::remove;
constexpr auto kMove = OperationMode::move;
constexpr auto kCopy = OperationMode::copy;

// Six rows times two verify modes give twelve tests. The rows with kDelete show that this choice
// covers the moved source only: a replaced file still goes to the trash.
INSTANTIATE_TEST_SUITE_P(
    Table, TrashJob,
    ::testing::Combine(
        ::testing::Values(
            TrashJobCase{
                "MoveTrashesTheSource", kMove, ConflictMode::rename, kTrash, true, {"source"}, {}},
            TrashJobCase{
                "MoveAskedToDeleteDeletes", kMove, ConflictMode::rename, kDelete, true, {}, {}},
            TrashJobCase{"MoveWithoutTrashDeletesAndSaysSo",
                         kMove,
                         ConflictMode::rename,
                         kTrash,
                         false,
                         {},
                         {"source"}},
            TrashJobCase{"OverwriteTrashesTheReplacedFile",
                         kCopy,
                         ConflictMode::overwrite,
                         kTrash,
                         true,
                         {"replaced"},
                         {}},
            TrashJobCase{"OverwritingMoveAskedToDeleteTrashesTheReplaced",
                         kMove,
                         ConflictMode::overwrite,
                         kDelete,
                         true,
                         {"replaced"},
                         {}},
            TrashJobCase{"OverwriteWithoutTrashDeletesAndSaysSo",
                         kMove,
                         ConflictMode::overwrite,
                         kTrash,
                         false,
                         {},
                         {"replaced", "source"}}),
        ::testing::Values(VerifyMode::normal, VerifyMode::strict)),
    [](const auto& row) {
      // The suffix keeps names unique, as each label occurs once per mode:
      // MoveTrashesTheSource_Normal and MoveTrashesTheSource_Strict.
      return std::string(std::get<0>(row.param).label) +
             (std::get<1>(row.param) == VerifyMode::strict ? "_Strict" : "_Normal");
    });

}  // namespace
}  // namespace fernsift
