// The normal and strict checks on real files: what each one sees and misses, the sample
// boundaries, empty files, missing files, whole-file digests, and that a failing read is told
// apart from a mismatch.
#include "core/transfer/verify.hpp"

#include "core/os/fault.hpp"

#include <gtest/gtest.h>

#include "transfer/fixture.hpp"

namespace fernsift {
namespace {

using testing::pattern;
using testing::TempTree;

Digest digest_of(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.finish().value();
}

struct PairCase {
  const char* label;
  size_t size;
  std::optional<size_t> flipped;  // offset of the one byte that differs in the destination
  size_t destination_size;        // when different from size
  bool normal;
  bool strict;
};

class Verification : public ::testing::TestWithParam<PairCase> {};

TEST_P(Verification, NormalSamplesStrictReadsAll) {
  const auto& c = GetParam();
  TempTree dir;
  const std::string src = pattern(c.size, 7);
  std::string dst = src;
  dst.resize(c.destination_size ? c.destination_size : c.size, 'z');
  if (c.flipped) dst[*c.flipped] = static_cast<char>(dst[*c.flipped] ^ 0x5a);
  dir.write("src", src);
  dir.write("dst", dst);
  EXPECT_EQ(compare_samples(dir.path("src"), dir.path("dst")).has_value(), c.normal);
  // The transfer digest covers the bytes read from the source.
  EXPECT_EQ(strict_check(dir.path("dst"), digest_of(src)).has_value(), c.strict);
}

constexpr size_t MiB = 1 << 20;

INSTANTIATE_TEST_SUITE_P(
    Table, Verification,
    ::testing::Values(
        PairCase{"Identical20MiB", 20 * MiB, std::nullopt, 0, true, true},
        PairCase{"MiddleByteOf20MiBOnlyStrictSees", 20 * MiB, 10 * MiB, 0, true, false},
        PairCase{"ByteInHeadSample", 20 * MiB, 4 * MiB - 1, 0, false, false},
        PairCase{"ByteInTailSample", 20 * MiB, 16 * MiB, 0, false, false},
        PairCase{"SizeDiffers", 1000, std::nullopt, 1001, false, false},
        PairCase{"WholeReadLimitReadsEverything", 8'388'608, 4'194'304, 0, false, false},
        // One past the limit: head is bytes 0..4,194,303, tail starts at 4,194,305, so byte
        // 4,194,304 is the one byte neither sample covers.
        PairCase{"JustAboveLimitSkipsOneByte", 8'388'609, 4'194'304, 0, true, false},
        PairCase{"JustAboveLimitTailStart", 8'388'609, 4'194'305, 0, false, false},
        PairCase{"EmptyFiles", 0, std::nullopt, 0, true, true}),
    [](const auto& row) { return std::string(row.param.label); });

TEST(Verification, MissingFilesAreReadErrorsNotMismatches) {
  TempTree dir({{"present", "abc"}});
  auto normal = compare_samples(dir.path("present"), dir.path("missing"));
  ASSERT_FALSE(normal);
  EXPECT_EQ(normal.error().cause, Cause::check_read);
  EXPECT_FALSE(compare_samples(dir.path("missing"), dir.path("present")));
  auto strict = strict_check(dir.path("missing"), sha256_of_empty());
  ASSERT_FALSE(strict);
  EXPECT_EQ(reason_text(strict.error()), "Strict verify: open error: No such file or directory");
}

TEST(SampleRanges, HeadAndTailOfLargeFilesWholeSmallOnes) {
  EXPECT_EQ(sample_ranges(8'388'608).head, 8'388'608u);
  EXPECT_EQ(sample_ranges(8'388'608).tail, 0u);
  const SampleRanges r = sample_ranges(8'388'609);
  EXPECT_EQ(r.head, 4'194'304u);
  EXPECT_EQ(r.tail_start, 4'194'305u);
  EXPECT_EQ(r.tail, 4'194'304u);
}

TEST(DigestFile, MatchesOneUpdateAcrossBlockBoundaries) {
  TempTree dir;
  for (size_t size : {size_t{4 * MiB}, size_t{4 * MiB + 1}, size_t{9 * MiB + 3}}) {
    const std::string bytes = pattern(size, static_cast<uint32_t>(size));
    dir.write("f", bytes);
    EXPECT_EQ(digest_file(dir.path("f")), digest_of(bytes)) << size;
  }
  dir.write("empty", "");
  EXPECT_EQ(digest_file(dir.path("empty")), digest_of(""));
}

// Issue 10: a failing disk is an I/O error on the path, never "data mismatch".
struct ReadFaultCase {
  const char* label;
  os::fault::Op op;
  uint64_t at;
  const char* strict_reason;
};

class CheckUnderFault : public ::testing::TestWithParam<ReadFaultCase> {};

TEST_P(CheckUnderFault, ReportsTheCauseWithTheSystemError) {
  const auto& c = GetParam();
  TempTree dir;
  const std::string bytes = pattern(3 * MiB, 3);
  dir.write("f", bytes);
  os::fault::Scope fault(c.op, c.at, os::fault::Effect::fail, EIO);
  auto strict = strict_check(dir.path("f"), digest_of(bytes));
  ASSERT_FALSE(strict);
  EXPECT_EQ(reason_text(strict.error()), c.strict_reason);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckUnderFault,
    ::testing::Values(ReadFaultCase{"ReadBack", os::fault::Op::read, 1,
                                    "Strict verify: read error: Input/output error"},
                      ReadFaultCase{"Flush", os::fault::Op::sync_data, 1,
                                    "Strict verify: flush error: Input/output error"}),
    [](const auto& row) { return std::string(row.param.label); });

TEST(CheckUnderFault, NormalCheckReadErrorIsNotAMismatch) {
  TempTree dir;
  dir.write("a", pattern(100'000, 1));
  dir.write("b", pattern(100'000, 1));
  os::fault::Scope fault(os::fault::Op::read, 2, os::fault::Effect::fail, EIO);
  auto r = compare_samples(dir.path("a"), dir.path("b"));
  ASSERT_FALSE(r);
  EXPECT_EQ(reason_text(r.error()), "Verification failed: read error: Input/output error");
}

// Interrupted and short reads are repeated: the answer is the same as without them.
TEST(CheckUnderFault, InterruptedAndShortReadsStillGiveTheRightDigest) {
  TempTree dir;
  const std::string bytes = pattern(5 * MiB + 17, 9);
  dir.write("f", bytes);
  for (auto effect : {os::fault::Effect::interrupt, os::fault::Effect::short_transfer}) {
    // An interruption on every other call would never end; one is enough to take the retry path.
    const bool every_call = effect == os::fault::Effect::short_transfer;
    os::fault::Scope fault(os::fault::Op::read, 1, effect, EINTR, every_call);
    EXPECT_EQ(digest_file(dir.path("f")), digest_of(bytes));
    os::fault::arm(os::fault::Op::read, 2, effect, EINTR, every_call);
    EXPECT_TRUE(compare_samples(dir.path("f"), dir.path("f")).has_value());
  }
}

}  // namespace
}  // namespace fernsift
