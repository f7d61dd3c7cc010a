// The normal and strict verifications on real files: what each one sees and misses, the sample
// boundaries, empty files, missing files, and digests across the 64 MiB slice boundary.
#include "core/transfer/verify.hpp"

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
  EXPECT_EQ(normal_verification(dir.path("src"), dir.path("dst")), c.normal);
  // The transfer digest covers the bytes read from the source.
  EXPECT_EQ(strict_verification(dir.path("dst"), digest_of(src)), c.strict);
}

constexpr size_t MiB = 1 << 20;

INSTANTIATE_TEST_SUITE_P(
    Table, Verification,
    ::testing::Values(
        PairCase{"Identical20MiB", 20 * MiB, std::nullopt, 0, true, true},
        PairCase{"MiddleByteOf20MiBOnlyStrictSees", 20 * MiB, 10 * MiB, 0, true,
                 false},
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

TEST(Verification, MissingFilesAnswerNo) {
  TempTree dir({{"present", "abc"}});
  EXPECT_FALSE(normal_verification(dir.path("present"), dir.path("missing")));
  EXPECT_FALSE(normal_verification(dir.path("missing"), dir.path("present")));
  EXPECT_FALSE(strict_verification(dir.path("missing"), sha256_of_empty()));
  EXPECT_FALSE(sample_digest(dir.path("missing"), 3).has_value());
}

TEST(Verification, FileShorterThanItsHeadSampleFails) {
  TempTree dir({{"tiny", pattern(MiB)}});
  EXPECT_FALSE(sample_digest(dir.path("tiny"), 9 * MiB).has_value());
}

TEST(FullFileDigest, SliceBoundaryGivesTheOnePieceDigest) {
  TempTree dir;
  for (size_t size : {size_t{67'108'864}, size_t{67'108'865}}) {
    const std::string bytes = pattern(size, static_cast<uint32_t>(size));
    dir.write("f", bytes);
    EXPECT_EQ(full_file_digest(dir.path("f")), digest_of(bytes)) << size;
  }
  dir.write("empty", "");
  EXPECT_EQ(full_file_digest(dir.path("empty")), digest_of(""));
}

}  // namespace
}  // namespace fernsift
