// The 8-lane AVX2 kernel: one 32-bit word of eight messages per register. The blocks of the eight
// lanes are loaded as rows and transposed so that register t holds word t of every lane.
#include "core/digest/sha256_x86.hpp"

#if FERNSIFT_DIGEST_X86

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "core/digest/sha256_lanes.hpp"

#pragma GCC push_options
#pragma GCC target("avx2")

namespace fernsift::digest {
namespace {

// Register i of the eight answers becomes column i of the eight rows given.
inline void transpose8(__m256i (&r)[8]) {
  // Call the rows a to h. The unpack instructions work inside each 128-bit half, so t0 becomes a0
  // b0 a1 b1 | a4 b4 a5 b5, and t1 takes columns 2, 3, 6 and 7 in the same way.
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
  const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
  const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
  const __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
  const __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  // Pairs become groups of four rows: u0 is a0 b0 c0 d0 | a4 b4 c4 d4, and u4 is the same for rows
  // e to h.
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
  const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
  const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
  const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
  const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
  // Selector 0x20 joins the two low halves and 0x31 the two high ones, so u0 and u4 yield column 0
  // in r[0] and column 4 in r[4].
  r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

struct Avx2Ops {
  using V = __m256i;
  static constexpr size_t kLanes = 8;
  static V add(V a, V b) { return _mm256_add_epi32(a, b); }
  static V xor3(V a, V b, V c) { return _mm256_xor_si256(_mm256_xor_si256(a, b), c); }
  static V ch(V e, V f, V g) {
    // andnot complements its first operand, so e must come first to give ~e & g.
    return _mm256_xor_si256(_mm256_and_si256(e, f), _mm256_andnot_si256(e, g));
  }
  static V maj(V a, V b, V c) {
    // Equal to the three-term form in PortableOps for every input, with four operations instead of
    // five.
    return _mm256_or_si256(_mm256_and_si256(a, b), _mm256_and_si256(c, _mm256_or_si256(a, b)));
  }
  template <int N>
  static V rotr(V x) {
    // AVX2 has no 32-bit rotate, so the two shifted parts, which share no bits, are joined with an
    // or.
    return _mm256_or_si256(_mm256_srli_epi32(x, N), _mm256_slli_epi32(x, 32 - N));
  }
  template <int N>
  static V shr(V x) {
    return _mm256_srli_epi32(x, N);
  }
  static V splat(uint32_t k) { return _mm256_set1_epi32(static_cast<int>(k)); }

  static void load_state(uint32_t* const* states, V (&s)[8]) {
    for (size_t i = 0; i < 8; ++i) {
      s[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(states[i]));
    }
    // Before this, s[i] is the whole state of lane i; afterwards it is state word i of all eight
    // lanes.
    transpose8(s);
  }
  static void store_state(const V (&s)[8], uint32_t* const* states) {
    V rows[8];
    for (size_t i = 0; i < 8; ++i) rows[i] = s[i];
    // Transposing twice restores the rows, so the same helper undoes load_state. It works in
    // place, hence the copy of the const input.
    transpose8(rows);
    for (size_t i = 0; i < 8; ++i) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(states[i]), rows[i]);
    }
  }
  static void load_message(const unsigned char* const* p, V (&w)[16]) {
    // The byte shuffle also stays inside each 128-bit half, which is why the 16-entry pattern
    // appears twice. It reverses every group of four bytes, turning big-endian message words into
    // native ones.
    const V swap = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2, 1,
                                    0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    V lo[8];
    V hi[8];
    for (size_t i = 0; i < 8; ++i) {
      lo[i] = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[i])), swap);
      hi[i] = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[i] + 32)),
                                  swap);
    }
    // lo holds words 0 to 7 of each lane's block and hi words 8 to 15, so each half is an 8 by 8
    // table of its own.
    transpose8(lo);
    transpose8(hi);
    for (size_t i = 0; i < 8; ++i) {
      w[i] = lo[i];
      w[8 + i] = hi[i];
    }
  }
};

}  // namespace
}  // namespace fernsift::digest

#include "core/digest/sha256_compress.hpp"

namespace fernsift::digest {

void compress_avx2(uint32_t* const* states, const unsigned char* const* data, size_t blocks) {
  // The header included above stands inside the avx2 target region because GCC refuses to inline
  // AVX2 intrinsics into functions compiled without that target.
  Rounds<Avx2Ops>::compress(states, data, blocks);
}

}  // namespace fernsift::digest

#pragma GCC pop_options

namespace fernsift::digest {

// Placed after pop_options so that the check itself is compiled for the baseline CPU and can run
// before AVX2 is known to exist.
bool cpu_runs_avx2() noexcept { return __builtin_cpu_supports("avx2"); }

bool cpu_has_sha_extensions() noexcept { return __builtin_cpu_supports("sha"); }

}  // namespace fernsift::digest

#endif
