// The SHA-256 rounds written once over a lane type: each kernel file supplies the operations for
// its vector width and includes this inside its own target region, so every copy is compiled for
// one instruction set. Everything here is in an anonymous namespace (one private copy per file,
// no shared inline symbol compiled for the wrong CPU), and it includes no header of its own: the
// including file brings <cstddef>, <cstdint> and sha256_lanes.hpp in before its target region.
#pragma once

namespace fernsift::digest {
namespace {

constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Ops supplies: V (one 32-bit word per lane), kLanes, add, xor3, ch, maj, rotr<N>, shr<N>,
// splat, load_state, store_state and load_message (16 big-endian words per lane, one V each).
template <class Ops>
struct Rounds {
  using V = typename Ops::V;

  [[gnu::always_inline]] static V big_sigma0(V x) {
    return Ops::xor3(Ops::template rotr<2>(x), Ops::template rotr<13>(x),
                     Ops::template rotr<22>(x));
  }
  [[gnu::always_inline]] static V big_sigma1(V x) {
    return Ops::xor3(Ops::template rotr<6>(x), Ops::template rotr<11>(x),
                     Ops::template rotr<25>(x));
  }
  [[gnu::always_inline]] static V small_sigma0(V x) {
    return Ops::xor3(Ops::template rotr<7>(x), Ops::template rotr<18>(x), Ops::template shr<3>(x));
  }
  [[gnu::always_inline]] static V small_sigma1(V x) {
    return Ops::xor3(Ops::template rotr<17>(x), Ops::template rotr<19>(x),
                     Ops::template shr<10>(x));
  }

  [[gnu::always_inline]] static void round(V a, V b, V c, V& d, V e, V f, V g, V& h, uint32_t k,
                                           V w) {
    const V t1 = Ops::add(Ops::add(h, big_sigma1(e)),
                          Ops::add(Ops::ch(e, f, g), Ops::add(w, Ops::splat(k))));
    d = Ops::add(d, t1);
    h = Ops::add(t1, Ops::add(big_sigma0(a), Ops::maj(a, b, c)));
  }

  // Sixteen rounds from constant `base`, then the next sixteen schedule words in place of w.
  [[gnu::always_inline]] static void sixteen(V (&v)[8], V (&w)[16], size_t base) {
#pragma GCC unroll 2
    for (size_t j = 0; j < 16; j += 8) {
      round(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], kRoundConstants[base + j], w[j]);
      round(v[7], v[0], v[1], v[2], v[3], v[4], v[5], v[6], kRoundConstants[base + j + 1],
            w[j + 1]);
      round(v[6], v[7], v[0], v[1], v[2], v[3], v[4], v[5], kRoundConstants[base + j + 2],
            w[j + 2]);
      round(v[5], v[6], v[7], v[0], v[1], v[2], v[3], v[4], kRoundConstants[base + j + 3],
            w[j + 3]);
      round(v[4], v[5], v[6], v[7], v[0], v[1], v[2], v[3], kRoundConstants[base + j + 4],
            w[j + 4]);
      round(v[3], v[4], v[5], v[6], v[7], v[0], v[1], v[2], kRoundConstants[base + j + 5],
            w[j + 5]);
      round(v[2], v[3], v[4], v[5], v[6], v[7], v[0], v[1], kRoundConstants[base + j + 6],
            w[j + 6]);
      round(v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[0], kRoundConstants[base + j + 7],
            w[j + 7]);
    }
    if (base == 48) return;
      // w[j] becomes W[t + 16] from W[t + 14], W[t + 9], W[t + 1] and W[t]; the words already
      // replaced in this loop are the newer ones the recurrence asks for.
#pragma GCC unroll 16
    for (size_t j = 0; j < 16; ++j) {
      w[j] = Ops::add(Ops::add(small_sigma1(w[(j + 14) & 15]), w[(j + 9) & 15]),
                      Ops::add(small_sigma0(w[(j + 1) & 15]), w[j]));
    }
  }

  static void compress(uint32_t* const* states, const unsigned char* const* data, size_t blocks) {
    const unsigned char* p[Ops::kLanes];
    for (size_t i = 0; i < Ops::kLanes; ++i) p[i] = data[i];
    V s[8];
    Ops::load_state(states, s);
    for (size_t n = 0; n < blocks; ++n) {
      V w[16];
      Ops::load_message(p, w);
      V v[8];
      for (size_t i = 0; i < 8; ++i) v[i] = s[i];
      sixteen(v, w, 0);
      sixteen(v, w, 16);
      sixteen(v, w, 32);
      sixteen(v, w, 48);
      for (size_t i = 0; i < 8; ++i) s[i] = Ops::add(s[i], v[i]);
      for (size_t i = 0; i < Ops::kLanes; ++i) p[i] += kBlockSize;
    }
    Ops::store_state(s, states);
  }
};

}  // namespace
}  // namespace fernsift::digest
