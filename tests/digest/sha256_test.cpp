// The OpenSSL-backed single-stream SHA-256: published test vectors, pieces fed in any split, and
// misuse reported as an error rather than as a digest.
#include "core/digest/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace fernsift::digest {
namespace {

// The span borrows the characters and copies nothing, so the text behind it must outlive the call
// that reads it.
std::span<const unsigned char> bytes_of(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The message is a std::string, not a literal pointer, because the million-letter row is built at
// run time; its length comes from size().
struct Vector {
  const char* label;
  std::string message;
  const char* hex;
};

class Sha256Vectors : public ::testing::TestWithParam<Vector> {};

TEST_P(Sha256Vectors, OneShotAndSplitGiveThePublishedDigest) {
  const Vector& v = GetParam();
  EXPECT_EQ(to_hex(sha256(bytes_of(v.message)).value()), v.hex);
  // Cut 0 makes the first update empty. 55 bytes is the most that still fits one 64-byte block
  // together with SHA-256's padding, and 64 is exactly one block. For the 56-byte message the last
  // cut falls at 28.
  for (const size_t cut : {size_t{0}, size_t{1}, size_t{55}, size_t{64}, v.message.size() / 2}) {
    // Needed for short messages: for "abc" a cut at 55 would make size() - cut wrap around and the
    // second update read far past the end.
    if (cut > v.message.size()) continue;
    Sha256State state;
    state.update(v.message.data(), cut);
    state.update(v.message.data() + cut, v.message.size() - cut);
    EXPECT_EQ(to_hex(state.finish().value()), v.hex) << "cut at " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fips180, Sha256Vectors,
    ::testing::Values(
        Vector{"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        Vector{"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        Vector{"TwoBlocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
               "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        Vector{"MillionA", std::string(1'000'000, 'a'),
               "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}),
    [](const auto& row) { return std::string(row.param.label); });

TEST(Sha256State, MisuseAfterFinishIsAnError) {
  Sha256State twice;
  ASSERT_TRUE(twice.finish().has_value());
  EXPECT_FALSE(twice.finish().has_value());

  Sha256State late;
  ASSERT_TRUE(late.finish().has_value());
  // The call gives nothing to check here; the misuse has to be remembered by the state and come
  // out of the next finish, with a text that tells it from a plain second finish.
  late.update(bytes_of("x"));
  const auto r = late.finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("update after finish"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace fernsift::digest
