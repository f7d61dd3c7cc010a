// Real faults injected into fernsift-cli jobs: failed reads, writes and flushes (strace's syscall
// injection, libfiu), a full disk (a small tmpfs), refused publishing, and SIGINT. Each test
// checks the reason recorded and that no picture is lost and no partial file is left behind.
// Tests skip when their tool, or root for mounting, is not available.
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "transfer/cli_job.hpp"
#include "transfer/fixture.hpp"

namespace fernsift {
namespace {

using namespace fernsift::testing;
namespace fs = std::filesystem;

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.add({{"src/IMG.CR3", pattern(2 << 20, 3)},
            {"src/IMG.xmp", "<xmp/>"},
            {"out/IMG.CR3", "the picture already there"}});
    source_ = read_all(t_.path("src/IMG.CR3"));
  }
  std::string args(std::string_view verify, std::string_view operation = "copy",
                   std::string_view conflict = "overwrite") {
    return job_json({{t_.path("src/IMG.CR3"), "IMG.CR3"}}, t_.path("out"), verify, operation,
                    conflict);
  }
  // Nothing lost: the source is whole and the old destination untouched; nothing partial left.
  void expect_nothing_lost() {
    EXPECT_TRUE(read_all(t_.path("src/IMG.CR3")) == source_) << "source changed";
    EXPECT_EQ(read_all(t_.path("out/IMG.CR3")), "the picture already there");
    EXPECT_FALSE(has_temp_files(t_.path("out")));
  }

  TempTree t_;
  std::string source_;
};

struct FaultCase {
  const char* label;
  std::string verify;
  std::string operation;
  std::string injection;  // strace options; SRC stands for the source path
  std::string reason;
  std::string conflict = "overwrite";
};

class InjectedFault : public Faults, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(InjectedFault, FailsTheFileWithItsReasonAndLosesNothing) {
  if (!have_strace()) GTEST_SKIP() << "strace cannot trace here";
  const auto& c = GetParam();
  std::string injection = c.injection;
  if (auto at = injection.find("SRC"); at != std::string::npos) {
    injection.replace(at, 3, shell_quote(t_.path("src/IMG.CR3")));
  }
  const CliJob job = run_wrapped(strace(injection), args(c.verify, c.operation, c.conflict), t_);
  ASSERT_EQ(job.status, 0) << job.out;
  EXPECT_EQ(job.failed, 1u);
  const std::string name = c.conflict == "rename" ? "IMG_1.CR3" : "IMG.CR3";
  EXPECT_EQ(job.failures, std::vector<std::string>{name + ": " + c.reason});
  fs::remove(t_.path("out/IMG_1.CR3"));
  expect_nothing_lost();
  EXPECT_TRUE(fs::exists(t_.path("src/IMG.xmp")));
}

INSTANTIATE_TEST_SUITE_P(
    Table, InjectedFault,
    ::testing::Values(
        FaultCase{"ReadStrict", "strict", "copy", "-P SRC -e trace=read -e inject=read:error=EIO",
                  "Failed to read file: Input/output error"},
        // The whole file is read at once; the read that finds its end fails after all was written.
        FaultCase{"ReadAfterDataWasWritten", "strict", "move",
                  "-P SRC -e trace=read -e inject=read:error=EIO:when=2",
                  "Failed to read file: Input/output error"},
        FaultCase{"ReadNormal", "normal", "move",
                  "-P SRC -e trace=read,copy_file_range -e inject=copy_file_range:error=EIO "
                  "-e inject=read:error=EIO",
                  "Failed to read file: Input/output error"},
        FaultCase{"WriteNormal", "normal", "move",
                  "-e trace=write,copy_file_range -e inject=copy_file_range:error=EIO "
                  "-e inject=write:error=ENOSPC:when=1",
                  "Failed to write file: No space left on device"},
        // Issue 3, mend 5: a move writes the data to stable storage before it publishes.
        FaultCase{"DataSyncOfAMove", "normal", "move",
                  "-e trace=fdatasync -e inject=fdatasync:error=EIO",
                  "Failed to flush file: Input/output error"},
        // Replacing the old file is the last step; when it fails the old file is still there.
        FaultCase{"RenameOver", "normal", "move",
                  "-e trace=renameat -e inject=renameat:error=EACCES",
                  "Failed to create destination file: Permission denied"},
        // Issue 3, mend 6: the strict check writes back and rereads; a failed write-back fails
        // the file (issue 10: as a flush error, not a mismatch). The copy is withdrawn, the
        // source stays.
        FaultCase{"StrictWriteBack", "strict", "move",
                  "-e trace=fdatasync -e inject=fdatasync:error=EIO",
                  "Strict verify: flush error: Input/output error", "rename"}),
    [](const auto& row) { return std::string(row.param.label); });

TEST_F(Faults, WriteErrorThroughLibfiu) {
  if (!have_fiu()) GTEST_SKIP() << "fiu-run not available";
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own write interceptor sits in front of libfiu's";
#endif
  const CliJob job =
      run_wrapped("fiu-run -x -c 'enable name=posix/io/rw/write'", args("strict", "move"), t_);
  ASSERT_EQ(job.failures.size(), 1u) << job.out;
  EXPECT_EQ(job.failures[0].rfind("IMG.CR3: Failed to write file: ", 0), 0u) << job.failures[0];
  expect_nothing_lost();
}

// Issue 3, mend 5: the folder entry is made durable before a moved source goes.
TEST_F(Faults, FolderSyncFailureKeepsTheMovedSource) {
  if (!have_strace()) GTEST_SKIP() << "strace cannot trace here";
  const CliJob job =
      run_wrapped(strace("-e trace=fsync -e inject=fsync:error=EIO"), args("normal", "move"), t_);
  EXPECT_EQ(job.succeeded, 1u) << job.out;
  EXPECT_EQ(job.failures,
            (std::vector<std::string>{
                "IMG.CR3: Failed to delete source file after copy: Input/output error",
                "IMG.xmp: Failed to delete XMP source after move: Input/output error"}));
  EXPECT_TRUE(read_all(t_.path("src/IMG.CR3")) == source_);
  EXPECT_TRUE(read_all(t_.path("out/IMG.CR3")) == source_);
  EXPECT_TRUE(fs::exists(t_.path("src/IMG.xmp")));
}

// Where RENAME_NOREPLACE is refused, publishing still never replaces.
TEST_F(Faults, PublishWithoutRenameNoReplace) {
  if (!have_strace()) GTEST_SKIP() << "strace cannot trace here";
  for (const std::string injection :
       {"-e trace=renameat2 -e inject=renameat2:error=EINVAL",
        "-e trace=renameat2,link -e inject=renameat2:error=EINVAL -e inject=link:error=EPERM"}) {
    fs::remove(t_.path("out/IMG_1.CR3"));
    fs::remove(t_.path("out/IMG_1.xmp"));
    fs::remove(t_.path("out/IMG.xmp"));
    const CliJob job = run_wrapped(strace(injection), args("normal", "copy", "rename"), t_);
    EXPECT_EQ(job.succeeded, 1u) << injection << "\n" << job.out;
    EXPECT_TRUE(job.failures.empty()) << job.failures[0];
    EXPECT_TRUE(read_all(t_.path("out/IMG_1.CR3")) == source_);
    EXPECT_EQ(read_all(t_.path("out/IMG_1.xmp")), "<xmp/>");
    expect_nothing_lost();
  }
}

// A real full disk: a tmpfs of 1 MiB as the output folder.
class SmallDisk : public Faults {
 protected:
  void SetUp() override {
    Faults::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    disk_ = t_.path("disk");
    fs::create_directories(disk_);
    if (::mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=1m") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here";
    }
    mounted_ = true;
    write_file(disk_ + "/IMG.CR3", "the picture already there");
  }
  void TearDown() override {
    if (mounted_) ::umount2(disk_.c_str(), MNT_DETACH);
  }
  std::string disk_;
  bool mounted_ = false;
};

TEST_F(SmallDisk, FullDiskFailsTheWriteAndKeepsOldFileAndSource) {
  for (const char* verify : {"normal", "strict"}) {
    const CliJob job = run_wrapped(
        "", job_json({{t_.path("src/IMG.CR3"), "IMG.CR3"}}, disk_, verify, "move", "overwrite"),
        t_);
    EXPECT_EQ(job.failures,
              std::vector<std::string>{"IMG.CR3: Failed to write file: No space left on device"})
        << verify;
    EXPECT_EQ(read_all(disk_ + "/IMG.CR3"), "the picture already there");
    EXPECT_EQ(names_in(disk_), std::vector<std::string>{"IMG.CR3"});
    EXPECT_TRUE(read_all(t_.path("src/IMG.CR3")) == source_);
  }
}

// SIGINT stops the running job, as cancel_copy does: the copy in progress ends "Cancelled".
// Each copy call of the source is slowed under strace, so the signal lands mid-copy.
TEST(Cli, SigintCancelsTheRunningJob) {
  if (!have_strace()) GTEST_SKIP() << "strace cannot trace here";
  TempTree t({{"out/", ""}, {"src/IMG.CR3", pattern(1 << 20, 4)}});
  write_file(t.root() / "args.json", job_json({{t.path("src/IMG.CR3"), "IMG.CR3"}}, t.path("out"),
                                              "normal", "copy", "skip"));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string cmd = "exec " + strace("-e inject=copy_file_range:delay_enter=400000") + " " +
                            FERNSIFT_CLI + " invoke execute_copy < " +
                            shell_quote(t.path("args.json")) + " > " +
                            shell_quote(t.path("stdout"));
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // strace runs the CLI as its child; the signal goes to the CLI itself.
  ASSERT_TRUE(wait_for([&] { return has_temp_files(t.path("out")); }));
  const pid_t cli = first_child(pid);
  ASSERT_GT(cli, 0);
  ::kill(cli, SIGINT);
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  const CliJob job =
      parse_result(WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_all(t.path("stdout")));
  EXPECT_EQ(job.status, 0) << job.out;
  EXPECT_TRUE(job.cancelled);
  EXPECT_EQ(job.failures, std::vector<std::string>{"IMG.CR3: Cancelled"});
  EXPECT_TRUE(names_in(t.path("out")).empty());
}

TEST(Cli, ExecuteCopyAnswersTheReportItSentAndCancelCopyAnswersNull) {
  TempTree t({{"src/A.CR3", "a"}});
  auto r = run_cli("invoke execute_copy", job_json({{t.path("src/A.CR3"), "A.CR3"}}, t.path("out"),
                                                   "strict", "copy", "skip"));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // copy-progress, three verify-progress, copy-completed, the answer
  ASSERT_EQ(lines.size(), 6u) << r.out;
  // The same report in both.
  const std::string head =
      R"({"total":1,"succeeded":1,"failed":0,"skipped":0,"failures":[],"cancelled":false,)"
      R"("copiedNotVerified":0,"notProcessed":0,)";
  const std::string event_prefix = R"({"event":"copy-completed","payload":{"report":)";
  ASSERT_EQ(lines[4].rfind(event_prefix + head, 0), 0u) << lines[4];
  const std::string report =
      lines[4].substr(event_prefix.size(), lines[4].size() - event_prefix.size() - 2);
  EXPECT_EQ(lines[5], R"({"result":)" + report + "}");

  r = run_cli("invoke cancel_copy", "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"result\":null}\n");

  r = run_cli("invoke execute_copy", R"({"files":[],"outputDir":"x","verifyMode":"Strict"})");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("verifyMode"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace fernsift
