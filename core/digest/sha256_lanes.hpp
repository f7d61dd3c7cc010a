// The SHA-256 compression function over several independent messages at once. Each lane is one
// message's chaining state and its next 64-byte blocks. Kernels: portable (one lane), AVX2 (8
// lanes) and AVX-512 (16 lanes), the last two used only where the CPU has them. Plus the
// standard padding and the digest encoding, so a caller gets ordinary SHA-256 digests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/digest/sha256.hpp"

namespace fernsift::digest {

inline constexpr size_t kBlockSize = 64;

using ChainState = std::array<uint32_t, 8>;

inline constexpr ChainState kInitialState = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// Compresses `blocks` consecutive 64-byte blocks into every lane: lane i updates the 8 words at
// states[i] (a ChainState's data()) from data[i], data[i] + 64, ... Every one of the kernel's
// lanes takes part; a caller with fewer messages points the idle lanes at a scratch state and at
// any readable blocks.
using CompressFn = void (*)(uint32_t* const* states, const unsigned char* const* data,
                            size_t blocks);

enum class LaneIsa { portable, avx2, avx512 };

struct LaneKernel {
  LaneIsa isa;
  size_t lanes;
  CompressFn compress;
};

const char* isa_name(LaneIsa isa);

// The kernel for an instruction set, when this build has it and this CPU runs it. The portable
// kernel is always there.
std::optional<LaneKernel> lane_kernel(LaneIsa isa);

// Every kernel this CPU runs, fewest lanes first (the portable one first).
std::vector<LaneKernel> available_lane_kernels();

// Ends a message: `buffer` holds its last `tail_length` (< 64) bytes; appends the 0x80 byte, the
// zeros and the message length in bits, and answers how many blocks (1 or 2) to compress.
size_t pad_final_blocks(unsigned char (&buffer)[2 * kBlockSize], size_t tail_length,
                        uint64_t message_length);

// The digest of a finished chaining state (its words, big-endian).
Digest digest_of(const ChainState& state);

}  // namespace fernsift::digest
