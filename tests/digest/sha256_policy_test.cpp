// The choice between OpenSSL and the lane kernels: the rule by CPU features, and the
// FERNSIFT_SHA256 override (never a kernel the CPU lacks).
#include "core/digest/sha256_policy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fernsift::digest {
namespace {

constexpr LaneIsa P = LaneIsa::portable;
constexpr LaneIsa A2 = LaneIsa::avx2;
constexpr LaneIsa A5 = LaneIsa::avx512;

// Builds a made-up CPU: one entry per instruction set, with 1, 8 or 16 as its second member. The
// null third member is enough because the tests read only isa from the kernels that come back.
std::vector<LaneKernel> kernels_of(const std::vector<LaneIsa>& isas) {
  std::vector<LaneKernel> out;
  for (const LaneIsa isa : isas) {
    out.push_back(LaneKernel{isa, isa == P ? 1u : isa == A2 ? 8u : 16u, nullptr});
  }
  return out;
}

struct PolicyCase {
  const char* label;
  bool sha;
  std::vector<LaneIsa> available;
  const char* override_value;
  Sha256Engine engine;
  std::vector<LaneIsa> kernels;
  // Rows that expect OpenSSL leave this at 0, as it is compared only when lanes are chosen. A row
  // that expects lanes has to give at least 1: the test asks about min_streams - 1, and 0 - 1 in a
  // size_t would wrap to the largest value.
  size_t min_streams = 0;
};

class Policy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(Policy, ChoosesEngineAndKernels) {
  const PolicyCase& c = GetParam();
  const Sha256Choice choice =
      choose_sha256_engine(c.sha, kernels_of(c.available), c.override_value);
  EXPECT_EQ(choice.engine, c.engine) << choice.reason;
  std::vector<LaneIsa> isas;
  for (const LaneKernel& k : choice.kernels) isas.push_back(k.isa);
  // Compares order as well as content. In the row OverrideAvx2OnAvx512Cpu the CPU offers P, A2 and
  // A5, and P, A2 must come back in that order, without A5.
  EXPECT_EQ(isas, c.kernels) << choice.reason;
  if (choice.engine == Sha256Engine::lanes) {
    EXPECT_EQ(choice.min_streams, c.min_streams) << choice.reason;
    // Tests both sides of the threshold: with min_streams 4, three streams are refused and four
    // accepted. With an override the threshold is 1, so only an empty batch is refused.
    EXPECT_FALSE(hash_with_lanes(choice, c.min_streams - 1));
    EXPECT_TRUE(hash_with_lanes(choice, c.min_streams));
  } else {
    // With OpenSSL chosen, even 16 streams, the largest number kernels_of gives to a kernel, must
    // not go to the lanes.
    EXPECT_FALSE(hash_with_lanes(choice, 16));
  }
  EXPECT_FALSE(choice.reason.empty());
}

// Rows: label, SHA extensions, kernels available, override, engine, kernels, from how many streams.
INSTANTIATE_TEST_SUITE_P(
    Table, Policy,
    ::testing::Values(
        // clang-format off
        PolicyCase{"ShaExtensionsKeepOpenSsl", true, {P, A2, A5}, "", Sha256Engine::openssl, {}},
        PolicyCase{"NoShaAvx2LanesFromFourStreams", false, {P, A2}, "", Sha256Engine::lanes, {P, A2}, 4},
        PolicyCase{"NoShaAvx512LanesFromThreeStreams", false, {P, A2, A5}, "auto", Sha256Engine::lanes, {P, A2, A5}, 3},
        PolicyCase{"NoShaNoSimdKeepsOpenSsl", false, {P}, "", Sha256Engine::openssl, {}},
        PolicyCase{"OverrideOpenSsl", false, {P, A2}, "openssl", Sha256Engine::openssl, {}},
        PolicyCase{"OverrideLanesDespiteSha", true, {P, A2, A5}, "lanes", Sha256Engine::lanes, {P, A2, A5}, 1},
        PolicyCase{"OverrideAvx2OnAvx512Cpu", true, {P, A2, A5}, "avx2", Sha256Engine::lanes, {P, A2}, 1},
        PolicyCase{"OverrideAvx512WithoutItFallsBack", false, {P, A2}, "avx512", Sha256Engine::lanes, {P, A2}, 1},
        PolicyCase{"OverridePortable", true, {P, A2, A5}, "portable", Sha256Engine::lanes, {P}, 1},
        PolicyCase{"UnknownOverrideFollowsTheRule", true, {P, A2}, "fastest", Sha256Engine::openssl, {}}),
    // clang-format on
    [](const auto& row) { return std::string(row.param.label); });

// Passes no SHA extensions, where the table's row for the same bad override passes them. One ends
// in lanes and the other in OpenSSL, so the bad value is seen to leave the decision to the CPU
// rule.
TEST(Policy, UnknownOverrideIsNamedInTheReason) {
  const Sha256Choice choice = choose_sha256_engine(false, kernels_of({P, A2}), "fastest");
  EXPECT_EQ(choice.engine, Sha256Engine::lanes);
  EXPECT_NE(choice.reason.find("FERNSIFT_SHA256=fastest not understood"), std::string::npos)
      << choice.reason;
}

}  // namespace
}  // namespace fernsift::digest
