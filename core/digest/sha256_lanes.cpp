// The portable one-lane kernel, the run-time choice of kernels, and the padding and encoding that
// turn compressed blocks into standard SHA-256 digests (see sha256_lanes.hpp).
#include "core/digest/sha256_lanes.hpp"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/digest/sha256_compress.hpp"
#include "core/digest/sha256_x86.hpp"

namespace fernsift::digest {
namespace {

// The operation set that Rounds is instantiated with when the vector is one plain 32-bit word.
// With a single lane, only entry 0 of the state and data pointer arrays is read.
struct PortableOps {
  using V = uint32_t;
  static constexpr size_t kLanes = 1;
  static V add(V a, V b) { return a + b; }
  static V xor3(V a, V b, V c) { return a ^ b ^ c; }
  static V ch(V e, V f, V g) { return (e & f) ^ (~e & g); }
  static V maj(V a, V b, V c) { return (a & b) ^ (a & c) ^ (b & c); }
  template <int N>
  static V rotr(V x) {
    return std::rotr(x, N);
  }
  template <int N>
  static V shr(V x) {
    return x >> N;
  }
  static V splat(uint32_t k) { return k; }
  static void load_state(uint32_t* const* states, V (&s)[8]) {
    for (size_t i = 0; i < 8; ++i) s[i] = states[0][i];
  }
  static void store_state(const V (&s)[8], uint32_t* const* states) {
    for (size_t i = 0; i < 8; ++i) states[0][i] = s[i];
  }
  static void load_message(const unsigned char* const* p, V (&w)[16]) {
    for (size_t i = 0; i < 16; ++i) {
      const unsigned char* b = p[0] + 4 * i;
      // Each byte is widened to uint32_t before the shift; left as promoted int, a first byte of
      // 0x80 or more would be shifted into the sign bit. Bytes 61 62 63 80 give 0x61626380 on any
      // host byte order.
      w[i] = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
    }
  }
};

void compress_portable(uint32_t* const* states, const unsigned char* const* data, size_t blocks) {
  Rounds<PortableOps>::compress(states, data, blocks);
}

}  // namespace

const char* isa_name(LaneIsa isa) {
  switch (isa) {
    case LaneIsa::portable:
      return "portable";
    case LaneIsa::avx2:
      return "avx2";
    case LaneIsa::avx512:
      return "avx512";
  }
  return "?";
}

std::optional<LaneKernel> lane_kernel(LaneIsa isa) {
  switch (isa) {
    case LaneIsa::portable:
      return LaneKernel{LaneIsa::portable, 1, compress_portable};
    case LaneIsa::avx2:
#if FERNSIFT_DIGEST_X86
      // The CPU is asked before the kernel is handed out, because running AVX2 code on a CPU
      // without it stops the process with an illegal instruction.
      if (cpu_runs_avx2()) return LaneKernel{LaneIsa::avx2, 8, compress_avx2};
#endif
      return std::nullopt;
    case LaneIsa::avx512:
#if FERNSIFT_DIGEST_X86
      if (cpu_runs_avx512()) return LaneKernel{LaneIsa::avx512, 16, compress_avx512};
#endif
      return std::nullopt;
  }
  return std::nullopt;
}

std::vector<LaneKernel> available_lane_kernels() {
  std::vector<LaneKernel> kernels;
  for (const LaneIsa isa : {LaneIsa::portable, LaneIsa::avx2, LaneIsa::avx512}) {
    if (auto k = lane_kernel(isa)) kernels.push_back(*k);
  }
  return kernels;
}

size_t pad_final_blocks(unsigned char (&buffer)[2 * kBlockSize], size_t tail_length,
                        uint64_t message_length) {
  // The 9 is the 0x80 byte plus the 8 length bytes. A tail of 55 fills one block exactly (55 + 9 =
  // 64); a tail of 56 needs 65 bytes and so a second block.
  const size_t blocks = tail_length + 9 <= kBlockSize ? 1 : 2;
  const size_t end = blocks * kBlockSize;
  buffer[tail_length] = 0x80;
  // Clears just the gap between the 0x80 byte and the length field: 0 bytes for a tail of 55, 63
  // bytes for a tail of 56 (128 - 56 - 9).
  std::memset(buffer + tail_length + 1, 0, end - tail_length - 1 - 8);
  const uint64_t bits = message_length << 3;  // the length modulo 2^64 bits, as the standard says
  for (size_t i = 0; i < 8; ++i) {
    // Filled from the last byte backwards, which makes the length big-endian: a 3-byte message has
    // 24 bits, so the block ends in 0x18.
    buffer[end - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  }
  return blocks;
}

Digest digest_of(const ChainState& state) {
  Digest d{};
  for (size_t i = 0; i < 8; ++i) {
    for (size_t b = 0; b < 4; ++b) {
      d[4 * i + b] = static_cast<unsigned char>(state[i] >> (24 - 8 * b));
    }
  }
  return d;
}

}  // namespace fernsift::digest
