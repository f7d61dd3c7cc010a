// The 16-lane AVX-512 kernel: one 32-bit word of sixteen messages per register, with the single
// rotate instruction and the three-input logic instruction of AVX-512 doing the work of several
// AVX2 instructions. Needs AVX-512 F (the operations) and BW (the byte shuffle).
#include "core/digest/sha256_x86.hpp"

#if FERNSIFT_DIGEST_X86

// g++ 12's AVX-512 intrinsics start from a self-initialised "undefined" register, which its
// uninitialised-use warnings then report inside <immintrin.h> (GCC bug 105593, fixed in 13).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "core/digest/sha256_lanes.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw")

namespace fernsift::digest {
namespace {

// Register i of the sixteen answers becomes column i of the sixteen rows given.
inline void transpose16(__m512i (&r)[16]) {
  __m512i t[16];
  for (size_t i = 0; i < 16; i += 2) {
    t[i] = _mm512_unpacklo_epi32(r[i], r[i + 1]);
    t[i + 1] = _mm512_unpackhi_epi32(r[i], r[i + 1]);
  }
  // u[4g + m] holds, in its 128-bit part j, element 4j + m of rows 4g .. 4g + 3.
  __m512i u[16];
  for (size_t g = 0; g < 4; ++g) {
    u[4 * g + 0] = _mm512_unpacklo_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 1] = _mm512_unpackhi_epi64(t[4 * g], t[4 * g + 2]);
    u[4 * g + 2] = _mm512_unpacklo_epi64(t[4 * g + 1], t[4 * g + 3]);
    u[4 * g + 3] = _mm512_unpackhi_epi64(t[4 * g + 1], t[4 * g + 3]);
  }
  for (size_t m = 0; m < 4; ++m) {
    const __m512i x_lo = _mm512_shuffle_i32x4(u[m], u[4 + m], 0x44);
    const __m512i x_hi = _mm512_shuffle_i32x4(u[m], u[4 + m], 0xee);
    const __m512i y_lo = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0x44);
    const __m512i y_hi = _mm512_shuffle_i32x4(u[8 + m], u[12 + m], 0xee);
    r[m] = _mm512_shuffle_i32x4(x_lo, y_lo, 0x88);
    r[4 + m] = _mm512_shuffle_i32x4(x_lo, y_lo, 0xdd);
    r[8 + m] = _mm512_shuffle_i32x4(x_hi, y_hi, 0x88);
    r[12 + m] = _mm512_shuffle_i32x4(x_hi, y_hi, 0xdd);
  }
}

struct Avx512Ops {
  using V = __m512i;
  static constexpr size_t kLanes = 16;
  static V add(V a, V b) { return _mm512_add_epi32(a, b); }
  static V xor3(V a, V b, V c) { return _mm512_ternarylogic_epi32(a, b, c, 0x96); }
  static V ch(V e, V f, V g) { return _mm512_ternarylogic_epi32(e, f, g, 0xca); }
  static V maj(V a, V b, V c) { return _mm512_ternarylogic_epi32(a, b, c, 0xe8); }
  template <int N>
  static V rotr(V x) {
    return _mm512_ror_epi32(x, N);
  }
  template <int N>
  static V shr(V x) {
    return _mm512_srli_epi32(x, N);
  }
  static V splat(uint32_t k) { return _mm512_set1_epi32(static_cast<int>(k)); }

  // The state moves through a small table once per call, not per block.
  static void load_state(uint32_t* const* states, V (&s)[8]) {
    alignas(64) uint32_t words[8][16];
    for (size_t lane = 0; lane < 16; ++lane) {
      for (size_t i = 0; i < 8; ++i) words[i][lane] = states[lane][i];
    }
    for (size_t i = 0; i < 8; ++i) s[i] = _mm512_load_si512(words[i]);
  }
  static void store_state(const V (&s)[8], uint32_t* const* states) {
    alignas(64) uint32_t words[8][16];
    for (size_t i = 0; i < 8; ++i) _mm512_store_si512(words[i], s[i]);
    for (size_t lane = 0; lane < 16; ++lane) {
      for (size_t i = 0; i < 8; ++i) states[lane][i] = words[i][lane];
    }
  }
  static void load_message(const unsigned char* const* p, V (&w)[16]) {
    const V swap =
        _mm512_broadcast_i32x4(_mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
    for (size_t i = 0; i < 16; ++i) w[i] = _mm512_shuffle_epi8(_mm512_loadu_si512(p[i]), swap);
    transpose16(w);
  }
};

}  // namespace
}  // namespace fernsift::digest

#include "core/digest/sha256_compress.hpp"

namespace fernsift::digest {

void compress_avx512(uint32_t* const* states, const unsigned char* const* data, size_t blocks) {
  Rounds<Avx512Ops>::compress(states, data, blocks);
}

}  // namespace fernsift::digest

#pragma GCC pop_options
#pragma GCC diagnostic pop

namespace fernsift::digest {

bool cpu_runs_avx512() noexcept {
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

}  // namespace fernsift::digest

#endif
