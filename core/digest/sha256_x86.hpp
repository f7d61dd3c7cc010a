// The x86 side of the lane kernels: what the CPU runs (asked at run time, so the library runs on
// any x86-64) and the AVX2 and AVX-512 kernels, each compiled for its own instruction set in its
// own file. On other machines only the portable kernel exists.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#define FERNSIFT_DIGEST_X86 1

namespace fernsift::digest {

bool cpu_runs_avx2() noexcept;
bool cpu_runs_avx512() noexcept;  // AVX-512 F and BW
bool cpu_has_sha_extensions() noexcept;

void compress_avx2(uint32_t* const* states, const unsigned char* const* data, size_t blocks);
void compress_avx512(uint32_t* const* states, const unsigned char* const* data, size_t blocks);

}  // namespace fernsift::digest

#else
#define FERNSIFT_DIGEST_X86 0
#endif
