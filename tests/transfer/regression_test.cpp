// Issue 10: the holes an adversarial run found in the engine, each reproduced the way it was
// found — fernsift-cli jobs with another program touching the same files at the moment that
// matters (held there by strace's delay injection), a power cut simulated on a loop-mounted
// ext4 image, kill -9 in the middle of a job.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "transfer/cli_job.hpp"
#include "transfer/fixture.hpp"

namespace fernsift {
namespace {

using namespace fernsift::testing;

std::string job_args(const TempTree& t, std::string_view verify, std::string_view operation,
                     std::string_view conflict = "skip") {
  return job_json({{t.path("card/IMG.CR3"), "IMG.CR3"}}, t.path("out"), verify, operation,
                  conflict);
}

// ---------------------------------------------------------------------------------------------
// Hole 1: a move deleted its source by path without checking that it was still the file that
// was copied. The output folder's flush before the delete is held for a moment; meanwhile
// another program changes the source.

struct ChangeCase {
  const char* label;
  std::string verify;
  // Changes the source in the tree; answers the content that must survive at the source path.
  std::function<std::string(TempTree&)> change;
};

class Issue10SourceChangedBeforeDelete : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(Issue10SourceChangedBeforeDelete, KeepsSourceAndCopyAndSaysSo) {
  if (!have_strace()) GTEST_SKIP() << "strace cannot trace here";
  const auto& c = GetParam();
  TempTree t({{"card/IMG.CR3", pattern(300'000, 1)}, {"out/", ""}});
  const std::string original = read_all(t.path("card/IMG.CR3"));
  // The folder flush before a move's delete waits 700 ms (normal: after publishing; strict:
  // during the check's own flush of the copy, which comes before the delete too).
  BackgroundJob job(strace("-e trace=fsync,fdatasync -e inject=fsync:delay_enter=700000"),
                    job_args(t, c.verify, "move"), t);
  ASSERT_TRUE(wait_for([&] { return exists(t.path("out/IMG.CR3")); }));
  const std::string edit = c.change(t);
  const CliJob r = job.wait();
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_all(t.path("card/IMG.CR3")), edit) << "the edit was lost";
  EXPECT_EQ(read_all(t.path("out/IMG.CR3")), original);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(r.failures, std::vector<std::string>{"IMG.CR3: Source changed during transfer; kept: " +
                                                 t.path("card/IMG.CR3")});
}

std::string edit_in_place(TempTree& t) {
  const std::string edit = pattern(300'000, 2);
  // Same inode, new bytes and a new modification time: an editor saving over the file.
  std::ofstream(t.path("card/IMG.CR3"), std::ios::binary | std::ios::in | std::ios::out)
      .write(edit.data(), static_cast<std::streamsize>(edit.size()));
  return edit;
}

std::string replace_by_rename(TempTree& t) {
  const std::string edit = pattern(250'000, 3);
  t.write("card/.IMG.CR3.tmp", edit);
  fs::rename(t.path("card/.IMG.CR3.tmp"), t.path("card/IMG.CR3"));
  return edit;
}

std::string swap_folder_for_link(TempTree& t) {
  const std::string other = pattern(200'000, 4);
  t.write("elsewhere/IMG.CR3", other);
  fs::rename(t.path("card"), t.path("card.moved"));
  fs::create_directory_symlink(t.path("elsewhere"), t.path("card"));
  return other;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Issue10SourceChangedBeforeDelete,
    ::testing::Values(ChangeCase{"EditedInPlaceNormal", "normal", edit_in_place},
                      ChangeCase{"EditedInPlaceStrict", "strict", edit_in_place},
                      ChangeCase{"ReplacedByRename", "normal", replace_by_rename},
                      ChangeCase{"FolderSwappedForALink", "normal", swap_folder_for_link}),
    [](const auto& row) { return std::string(row.param.label); });

// ---------------------------------------------------------------------------------------------
// Hole 2: a strict copy published a torn mix when the source was truncated or rewritten while
// it was read (the check compared the copy only with the bytes it had read). The second read of
// the source waits; meanwhile the source changes.

struct TearCase {
  const char* label;
  std::function<void(TempTree&)> change;
};

class Issue10SourceChangedWhileRead : public ::testing::TestWithParam<TearCase> {};

TEST_P(Issue10SourceChangedWhileRead, WithdrawsTheCopyAndKeepsTheSource) {
  if (!have_strace()) GTEST_SKIP() << "strace cannot trace here";
  constexpr size_t kSize = 20u << 20;  // three chunks of the strict copy
  TempTree t({{"card/IMG.CR3", pattern(kSize, 5)}, {"out/", ""}});
  BackgroundJob job(strace("-P " + shell_quote(t.path("card/IMG.CR3")) +
                           " -e trace=read -e inject=read:delay_enter=700000:when=2"),
                    job_args(t, "strict", "move"), t);
  ASSERT_TRUE(wait_for([&] { return temp_file_size(t.path("out")) >= (8 << 20); }));
  GetParam().change(t);
  const std::string changed = read_all(t.path("card/IMG.CR3"));
  const CliJob r = job.wait();
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.succeeded, 0u);
  EXPECT_EQ(r.failures, std::vector<std::string>{"IMG.CR3: Source changed during transfer: " +
                                                 t.path("card/IMG.CR3")});
  EXPECT_FALSE(exists(t.path("out/IMG.CR3"))) << "a torn copy stands under the final name";
  EXPECT_EQ(read_all(t.path("card/IMG.CR3")), changed);
  EXPECT_FALSE(has_temp_files(t.path("out")));
}

INSTANTIATE_TEST_SUITE_P(
    Table, Issue10SourceChangedWhileRead,
    ::testing::Values(TearCase{"Truncated",
                               [](TempTree& tree) {
                                 fs::resize_file(tree.path("card/IMG.CR3"), 10u << 20);
                               }},
                      TearCase{"RewrittenInPlace",
                               [](TempTree& tree) {
                                 const std::string tail = pattern(4u << 20, 6);
                                 std::ofstream f(tree.path("card/IMG.CR3"),
                                                 std::ios::binary | std::ios::in | std::ios::out);
                                 f.seekp(16u << 20);
                                 f.write(tail.data(), static_cast<std::streamsize>(tail.size()));
                               }}),
    [](const auto& row) { return std::string(row.param.label); });

// ---------------------------------------------------------------------------------------------
// Hole 3: after a power cut, files of a job that had answered success were empty or missing.
// The output is a loop-mounted ext4 image; right after the answer the image's backing file is
// copied (what the device has received), checked with e2fsck and mounted: every file the job
// counted as succeeded must be there, whole.

class Issue10PowerCut : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    image_ = t_.path("disk.img");
    if (!run("truncate -s 96M " + shell_quote(image_) + " && mkfs.ext4 -q -F " +
             shell_quote(image_))) {
      GTEST_SKIP() << "cannot make an ext4 image";
    }
    fs::create_directories(t_.path("mnt"));
    if (!run("mount -o loop " + shell_quote(image_) + " " + shell_quote(t_.path("mnt")))) {
      GTEST_SKIP() << "cannot mount a loop device here";
    }
    mounted_ = true;
  }
  void TearDown() override {
    for (const auto& m : {t_.path("snap-mnt"), t_.path("mnt")}) {
      ::umount2(m.c_str(), MNT_DETACH);
    }
  }
  static bool run(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  }

  TempTree t_;
  std::string image_;
  bool mounted_ = false;
};

TEST_F(Issue10PowerCut, EverySucceededFileIsOnTheDeviceWhenTheJobAnswers) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "IMG_" + std::to_string(1000 + i) + ".CR3";
    t_.write("card/" + name, pattern(400'000 + static_cast<size_t>(i), static_cast<uint32_t>(i)));
    t_.write("card/IMG_" + std::to_string(1000 + i) + ".xmp",
             "<xmp n=\"" + std::to_string(i) + "\"/>");
    files.push_back({t_.path("card/" + name), name});
  }
  const auto r = run_wrapped("", job_json(files, t_.path("mnt/out"), "normal", "copy", "skip"), t_);
  // The cut: only what reached the device counts.
  ASSERT_TRUE(
      run("cp --sparse=always " + shell_quote(image_) + " " + shell_quote(t_.path("snap.img"))));
  ASSERT_EQ(r.status, 0) << r.out;
  ASSERT_EQ(r.succeeded, files.size());
  run("e2fsck -fy " + shell_quote(t_.path("snap.img")));
  fs::create_directories(t_.path("snap-mnt"));
  ASSERT_TRUE(run("mount -o loop,ro " + shell_quote(t_.path("snap.img")) + " " +
                  shell_quote(t_.path("snap-mnt"))));
  for (const auto& [source, name] : files) {
    EXPECT_EQ(read_all(t_.path("snap-mnt/out/" + name)), read_all(source)) << name;
    const std::string stem = name.substr(0, name.size() - 4);
    EXPECT_EQ(read_all(t_.path("snap-mnt/out/" + stem + ".xmp")),
              read_all(t_.path("card/" + stem + ".xmp")))
        << stem;
  }
}

// ---------------------------------------------------------------------------------------------
// Hole 4: the strict check read the copy through a memory map, so a copy that shrank during the
// check killed the process with SIGBUS. Every cache advice of the job is held for a second; the
// copy shrinks in the middle of the check's second one, after the file was measured and before
// its content is read.

TEST(Issue10CopyShrinksDuringCheck, IsAFailureOfThatFileNotACrash) {
  if (!have_strace()) GTEST_SKIP() << "strace cannot trace here";
  TempTree t({{"card/IMG.CR3", pattern(12u << 20, 8)}, {"out/", ""}});
  BackgroundJob job(strace("-e trace=fadvise64 -e inject=fadvise64:delay_exit=1000000"),
                    job_args(t, "strict", "move"), t);
  ASSERT_TRUE(wait_for([&] { return job.output().find("verify-progress") != std::string::npos; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  fs::resize_file(t.path("out/IMG.CR3"), 1u << 20);
  const CliJob r = job.wait();
  ASSERT_EQ(r.status, 0) << "the CLI ended with status " << r.status << ": " << r.out;
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(r.failures, std::vector<std::string>{"IMG.CR3: Strict verify: data mismatch"});
  EXPECT_EQ(read_all(t.path("card/IMG.CR3")), pattern(12u << 20, 8)) << "the source must stay";
}

// ---------------------------------------------------------------------------------------------
// Hole 5: sources that are not regular files were accepted: a FIFO hung a job for good, a
// device node was copied and a move deleted it, a folder failed with a read error.

struct NodeCase {
  const char* label;
  std::function<bool(const std::string& path)> make;  // false: cannot be made here
};

class Issue10NotARegularFile : public ::testing::TestWithParam<NodeCase> {};

TEST_P(Issue10NotARegularFile, IsRefusedAndLeftWhereItIs) {
  TempTree t({{"out/", ""}, {"card/", ""}});
  const std::string node = t.path("card/IMG.CR3");
  if (!GetParam().make(node)) GTEST_SKIP() << "cannot make this kind of file here";
  for (std::string_view verify : {"normal", "strict"}) {
    const auto r = run_wrapped("timeout 60", job_args(t, verify, "move"), t);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.failures, std::vector<std::string>{"IMG.CR3: Not a regular file: " + node});
    struct stat st {};
    EXPECT_EQ(::lstat(node.c_str(), &st), 0) << "the move deleted it";
    EXPECT_TRUE(names_in(t.path("out")).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Issue10NotARegularFile,
    ::testing::Values(
        NodeCase{"Fifo", [](const std::string& p) { return ::mkfifo(p.c_str(), 0644) == 0; }},
        NodeCase{"CharacterDevice",
                 [](const std::string& p) {
                   // The null device's numbers: reading it gives nothing, as /dev/zero gives
                   // everything; either way no picture.
                   if (::mknod(p.c_str(), S_IFCHR | 0644, makedev(1, 3)) != 0) return false;
                   // A folder mounted nodev refuses to open it at all: not the case tested.
                   const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
                   if (fd < 0) return false;
                   ::close(fd);
                   return true;
                 }},
        NodeCase{"Folder", [](const std::string& p) { return fs::create_directory(p); }}),
    [](const auto& row) { return std::string(row.param.label); });

// ---------------------------------------------------------------------------------------------
// Hole 8: temporary files of a killed job stayed forever. The job is killed while its strict
// check is held, with its copy published over an old file (kept under a name of ours) and more
// temporary files on the way; the next job into the same folder sweeps up.

TEST(Issue10KilledJob, NextJobIntoTheFolderRemovesItsTemporariesAndPutsBackTheKeptFile) {
  if (!have_strace()) GTEST_SKIP() << "strace cannot trace here";
  TempTree t({{"card/IMG.CR3", pattern(2u << 20, 9)},
              {"card/B.CR3", pattern(3u << 20, 10)},
              {"out/IMG.CR3", "the picture already there"},
              // A user's own file that merely looks like ours.
              {"out/.fernsift-mine.part", "not ours"}});
  {
    BackgroundJob job(
        strace("-e trace=fdatasync -e inject=fdatasync:delay_enter=5000000"),
        job_json({{t.path("card/IMG.CR3"), "IMG.CR3"}, {t.path("card/B.CR3"), "B.CR3"}},
                 t.path("out"), "strict", "copy", "overwrite"),
        t);
    ASSERT_TRUE(
        wait_for([&] { return job.output().find("verify-progress") != std::string::npos; }));
    // The CLI that strace runs, then strace.
    const pid_t cli = first_child(job.pid());
    if (cli > 0) ::kill(cli, SIGKILL);
    ::kill(job.pid(), SIGKILL);
    job.wait();
    // The CLI dies on its own time once strace is gone; until then its temporaries are a live
    // job's, which the next job rightly leaves alone.
    if (cli > 0) {
      const fs::path proc = "/proc/" + std::to_string(cli);
      for (int i = 0; i < 500 && fs::exists(proc); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  }
  // What the killed job left: at least the kept old file.
  ASSERT_TRUE(has_temp_files(t.path("out")));
  const auto r = run_wrapped("", job_json({}, t.path("out"), "normal", "copy", "skip"), t);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_all(t.path("out/IMG.CR3")), "the picture already there");
  EXPECT_EQ(read_all(t.path("out/.fernsift-mine.part")), "not ours");
  std::vector<std::string> left = names_in(t.path("out"));
  std::erase(left, ".fernsift-mine.part");
  std::erase(left, "IMG.CR3");
  std::erase(left, "B.CR3");  // published but never checked: the user decides
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
}  // namespace fernsift
