// Big strict copies read back in ranges while they are written: the ranges are used, a copy that
// fails any of them (or is damaged after them) is withdrawn, and a cancel leaves nothing behind.
// The sizes are lowered through FERNSIFT_READBACK_RANGES so that the files stay small.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/jobs.hpp"
#include "core/transfer/readback.hpp"
#include "transfer/fixture.hpp"

namespace fernsift {
namespace {

using namespace fernsift::testing;
using os::fault::Op;

constexpr uint64_t kMiB = 1 << 20;

// The ranges' sizes for one test.
class RangesFor {
 public:
  RangesFor(uint64_t from, uint64_t range) {
    const std::string value = std::to_string(from) + ":" + std::to_string(range);
    ::setenv("FERNSIFT_READBACK_RANGES", value.c_str(), 1);
  }
  ~RangesFor() { ::unsetenv("FERNSIFT_READBACK_RANGES"); }
  RangesFor(const RangesFor&) = delete;
  RangesFor& operator=(const RangesFor&) = delete;
};

std::vector<std::string> reasons(const CopyReport& r) {
  std::vector<std::string> out;
  for (const auto& f : r.failures) out.push_back(f.filename + ": " + f.reason);
  return out;
}

// Flips one byte of `file` in place, as a device that stored something else would.
void flip_byte(const fs::path& file, uint64_t offset) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << file;
  char c = 0;
  ASSERT_EQ(::pread(fd, &c, 1, static_cast<off_t>(offset)), 1);
  c = static_cast<char>(c ^ 0x5a);
  ASSERT_EQ(::pwrite(fd, &c, 1, static_cast<off_t>(offset)), 1);
  ::close(fd);
}

fs::path temp_file_in(const fs::path& dir) {
  for (const auto& n : names_in(dir)) {
    if (n.rfind(".fernsift-", 0) == 0) return dir / n;
  }
  return {};
}

JobSpec strict_move(TempTree& t) {
  return JobSpec{{{t.path("src/IMG.MOV"), "IMG.MOV"}},
                 t.path("out"),
                 VerifyMode::strict,
                 OperationMode::move,
                 ConflictMode::skip};
}

struct SizeCase {
  const char* name;
  uint64_t size;
  uint64_t from;
  uint64_t range;
  uint64_t ranges;  // written out and read back while copying
};

class RangeSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(RangeSizes, StrictCopyPassesWithItsLeadingRangesReadBackWhileWritten) {
  const SizeCase& c = GetParam();
  const std::string content = pattern(c.size, 7);
  TempTree t({{"src/IMG.MOV", content}, {"out/"}});
  RangesFor sizes(c.from, c.range);
  os::fault::arm(Op::sync_range, 1'000'000);  // counts the ranges only
  Recorder rec;
  const CopyReport r = run_job(strict_move(t), rec);
  const uint64_t ranges = os::fault::calls(Op::sync_range);
  os::fault::disarm_all();
  EXPECT_EQ(r.succeeded, 1u) << (r.failures.empty() ? "" : reasons(r)[0]);
  EXPECT_EQ(ranges, c.ranges);
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].verification, VerifyLevel::readback);
  EXPECT_EQ(read_file(t.path("out/IMG.MOV")), content);
  EXPECT_FALSE(exists(t.path("src/IMG.MOV")));
  EXPECT_EQ(names_in(t.path("out")), std::vector<std::string>{"IMG.MOV"});
}

INSTANTIATE_TEST_SUITE_P(
    RangeVerification, RangeSizes,
    ::testing::Values(SizeCase{"BelowTheThreshold", 3 * kMiB, 4 * kMiB, kMiB, 0},
                      SizeCase{"AtTheThreshold", 4 * kMiB, 4 * kMiB, kMiB, 4},
                      SizeCase{"WholeRangesAndATail", 24 * kMiB + 12'345, 4 * kMiB, kMiB, 24},
                      // Rounded up to whole pages: 8 MiB + 1 in ranges of 1 MiB + 4 KiB.
                      SizeCase{"RangeOfNoWholePages", 8 * kMiB + 1, 4 * kMiB, kMiB + 1, 7}),
    [](const auto& row) { return std::string(row.param.name); });

struct FaultCase {
  const char* name;
  // Arms the fault; the output folder is given.
  std::function<void(const fs::path& out)> arm;
  std::string reason;
};

class RangeFaults : public ::testing::TestWithParam<FaultCase> {};

// Whatever goes wrong in a range or after it, the copy is withdrawn and the moved source stays.
TEST_P(RangeFaults, CopyIsWithdrawnAndTheSourceStays) {
  const FaultCase& c = GetParam();
  const std::string content = pattern(12 * kMiB + 99, 3);
  TempTree t({{"src/IMG.MOV", content}, {"out/"}});
  RangesFor sizes(4 * kMiB, kMiB);
  os::fault::arm(Op::sync_range, 1'000'000);
  c.arm(t.path("out"));
  Recorder rec;
  const CopyReport r = run_job(strict_move(t), rec);
  const uint64_t ranges = os::fault::calls(Op::sync_range);
  os::fault::disarm_all();
  EXPECT_GE(ranges, 1u);
  EXPECT_EQ(r.succeeded, 0u);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_FALSE(r.cancelled);
  EXPECT_EQ(reasons(r), std::vector<std::string>{"IMG.MOV: " + c.reason});
  EXPECT_TRUE(names_in(t.path("out")).empty());
  EXPECT_EQ(read_file(t.path("src/IMG.MOV")), content);
}

INSTANTIATE_TEST_SUITE_P(
    RangeVerification, RangeFaults,
    ::testing::Values(
        // The device reports a failed write while a range is written out.
        FaultCase{"RangeCannotBeWrittenOut",
                  [](const fs::path&) { os::fault::arm(Op::sync_range, 3, os::fault::Effect::fail); },
                  "Strict verify: flush error: Input/output error"},
        // The device keeps other bytes than it was given in a range still to be read back.
        FaultCase{"RangeReadsBackOtherBytes",
                  [](const fs::path& out) {
                    os::fault::arm_pause(Op::sync_range, 2,
                                         [out] { flip_byte(temp_file_in(out), kMiB + 7); });
                  },
                  "Strict verify: data mismatch"},
        // The copy is written to after its ranges were read back, before its check: it is read
        // back whole.
        FaultCase{"CopyChangedAfterItsRanges",
                  [](const fs::path& out) {
                    os::fault::arm_pause(Op::sync_data, 1,
                                         [out] { flip_byte(out / "IMG.MOV", 5); });
                  },
                  "Strict verify: data mismatch"}),
    [](const auto& row) { return std::string(row.param.name); });

// A cancel while the ranges are being read back: nothing is published, nothing of ours is left,
// and the moved source stays.
TEST(RangeVerification, CancelMidFileLeavesNothingPublished) {
  const std::string content = pattern(40 * kMiB, 4);
  TempTree t({{"src/IMG.MOV", content}, {"out/"}});
  RangesFor sizes(4 * kMiB, kMiB);
  os::fault::arm(Op::sync_range, 1'000'000);
  // Once the copy has bytes, its next write waits until a range is being read back, then the job
  // is stopped: the cancel certainly comes in the middle of the file.
  const fs::path out = t.path("out");
  DuringCalls during(Op::write, [&] {
    if (temp_file_size(out) <= 0) return;
    wait_for([] { return os::fault::calls(Op::sync_range) >= 1; });
    stop_all_jobs();
  });
  Recorder rec;
  const CopyReport r = run_job(strict_move(t), rec);
  os::fault::disarm_all();
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(reasons(r), std::vector<std::string>{"IMG.MOV: Cancelled"});
  EXPECT_EQ(r.copiedNotVerified, 0u);
  EXPECT_TRUE(names_in(t.path("out")).empty());
  EXPECT_EQ(read_file(t.path("src/IMG.MOV")), content);
}

TEST(RangeVerification, PlanFromTheEnvironment) {
  {
    RangesFor sizes(1000, 5000);
    const RangePlan p = range_plan_from_environment();
    EXPECT_EQ(p.from_size, 1000u);
    EXPECT_EQ(p.range, 8192u);  // whole pages
    EXPECT_FALSE(p.engages(999));
    EXPECT_TRUE(p.engages(1000));
  }
  ::setenv("FERNSIFT_READBACK_RANGES", "0", 1);
  EXPECT_FALSE(range_plan_from_environment().engages(uint64_t{1} << 40));
  ::setenv("FERNSIFT_READBACK_RANGES", "12:x", 1);
  EXPECT_EQ(range_plan_from_environment().from_size, 256 * kMiB);
  ::unsetenv("FERNSIFT_READBACK_RANGES");
  const RangePlan standard = range_plan_from_environment();
  EXPECT_EQ(standard.from_size, 256 * kMiB);
  EXPECT_EQ(standard.range, 64 * kMiB);
}

}  // namespace
}  // namespace fernsift
