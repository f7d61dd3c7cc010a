// The strict copy's hashing pipeline through the SIMD lanes shared by all copies: digests equal
// OpenSSL's for many pipes fed at once in chunks of any size, and a pipe dropped half-way gets
// every buffer back without disturbing the others.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

#include "core/digest/sha256_lanes.hpp"
#include "core/transfer/digest.hpp"
#include "core/transfer/lane_hasher.hpp"

namespace fernsift {
namespace {

// A fixed seed makes the bytes repeatable from run to run; each byte keeps the low eight bits of
// one draw.
std::vector<std::byte> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::byte> out(n);
  for (auto& b : out) b = static_cast<std::byte>(rng());
  return out;
}

// The reference digest, taken in a single update with no pipe or lanes involved. value() throws if
// hashing failed, so an error here cannot pass for a digest.
Digest openssl_digest(const std::vector<std::byte>& data) {
  Sha256 sha;
  sha.update(data.data(), data.size());
  return sha.finish().value();
}

// Feeds `data` through `pipe` in chunks of random sizes (1 byte up to the pipe's largest).
std::expected<Digest, std::string> through(DigestPipe& pipe, const std::vector<std::byte>& data,
                                           uint32_t seed) {
  std::mt19937 rng(seed);
  size_t at = 0;
  while (at < data.size()) {
    // About one chunk in four is capped at 70 bytes, just over a 64-byte SHA-256 block, so block
    // boundaries fall inside chunks. The 1 + keeps n at least 1, so the loop always advances; min
    // trims the last chunk. Empty data skips the loop and goes straight to finish().
    const size_t most = rng() % 4 == 0 ? 70 : kMaxDigestChunk;
    const size_t n = std::min(data.size() - at, 1 + static_cast<size_t>(rng()) % most);
    Bytes buffer = pipe.take_buffer();
    std::memcpy(buffer.get(), data.data() + at, n);
    if (!pipe.push({std::move(buffer), n})) return std::unexpected(std::string("refused"));
    at += n;
  }
  return pipe.finish();
}

class LaneKernels : public ::testing::TestWithParam<digest::LaneIsa> {
 protected:
  std::vector<digest::LaneKernel> kernels() const {
    std::vector<digest::LaneKernel> chosen;
    for (const auto& k : digest::available_lane_kernels()) {
      // The portable kernel stays in beside the one under test. When the parameter is portable
      // itself, the single condition still adds it only once.
      if (k.isa == digest::LaneIsa::portable || k.isa == GetParam()) chosen.push_back(k);
    }
    return chosen;
  }
  bool available() const {
    for (const auto& k : digest::available_lane_kernels()) {
      if (k.isa == GetParam()) return true;
    }
    return false;
  }
};

TEST_P(LaneKernels, ManyPipesAtOnceGiveOpenSslDigests) {
  if (!available()) GTEST_SKIP() << "this CPU lacks the kernel";
  LaneHasher hasher(kernels(), 1);
  // Lengths around the block and the padding edges, and streams of several chunks.
  const std::vector<size_t> lengths = {
      0, 1, 55, 56, 63, 64, 65, 119, (1u << 20) + 3, 5u << 20, 9u << 20, 12345};
  // Padding adds one marker byte and eight length bytes: 55 + 9 = 64 just fills a block, 56 spills
  // into a second, and 119 + 9 = 128 fills two.
  std::vector<std::vector<std::byte>> data;
  for (size_t i = 0; i < lengths.size(); ++i) {
    data.push_back(random_bytes(lengths[i], static_cast<uint32_t>(i)));
  }
  // Sized before the threads start, so each writes only its own slot and no lock is needed.
  std::vector<std::expected<Digest, std::string>> got(lengths.size());
  {
    // The jthreads join when this scope closes, which must happen before got is read below.
    std::vector<std::jthread> copies;
    for (size_t i = 0; i < lengths.size(); ++i) {
      // i is captured by value because the loop goes on changing it while the threads run.
      copies.emplace_back([&, i] {
        DigestPipe pipe(&hasher);
        ASSERT_TRUE(pipe.lanes());
        got[i] = through(pipe, data[i], static_cast<uint32_t>(100 + i));
      });
    }
  }
  for (size_t i = 0; i < lengths.size(); ++i) {
    ASSERT_TRUE(got[i]) << lengths[i] << ": " << got[i].error();
    EXPECT_EQ(to_hex(*got[i]), to_hex(openssl_digest(data[i]))) << lengths[i] << " bytes";
  }
}

TEST_P(LaneKernels, APipeDroppedHalfWayLeavesTheOthersWhole) {
  if (!available()) GTEST_SKIP() << "this CPU lacks the kernel";
  LaneHasher hasher(kernels(), 1);
  const auto whole = random_bytes(3u << 20, 7);
  std::expected<Digest, std::string> kept;
  // Declared after hasher and kept, so an early return from a failed ASSERT joins this thread
  // before either is destroyed.
  std::jthread other([&] {
    DigestPipe pipe(&hasher);
    kept = through(pipe, whole, 8);
  });
  for (int round = 0; round < 20; ++round) {
    DigestPipe dropped(&hasher);
    // Pushes 1000, 1001 and 1002 bytes and never calls finish().
    for (size_t k = 0; k < 3; ++k) {
      Bytes buffer = dropped.take_buffer();
      std::memset(buffer.get(), static_cast<int>(k), 1000 + k);
      ASSERT_TRUE(dropped.push({std::move(buffer), 1000 + k}));
    }
    if (round % 2 == 1) dropped.abandon();  // else its destructor drops it
  }
  // kept is written by the other thread, so it may be read only after this join.
  other.join();
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(to_hex(*kept), to_hex(openssl_digest(whole)));
}

INSTANTIATE_TEST_SUITE_P(Isa, LaneKernels,
                         ::testing::Values(digest::LaneIsa::portable, digest::LaneIsa::avx2,
                                           digest::LaneIsa::avx512),
                         [](const ::testing::TestParamInfo<digest::LaneIsa>& param) {
                           // These strings become part of the test names, which must be unique
                           // within the suite.
                           switch (param.param) {
                             case digest::LaneIsa::portable:
                               return std::string("portable");
                             case digest::LaneIsa::avx2:
                               return std::string("avx2");
                             case digest::LaneIsa::avx512:
                               return std::string("avx512");
                           }
                           return std::string("other");
                         });

}  // namespace
}  // namespace fernsift
