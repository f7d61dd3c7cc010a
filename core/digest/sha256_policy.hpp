// Which SHA-256 the engine should use for streams hashed side by side: OpenSSL, which uses the
// CPU's SHA extensions where present, or the multi-lane hasher, which pays off only on CPUs with
// AVX2 and without SHA extensions. FERNSIFT_SHA256 overrides the choice for tests and benchmarks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/sha256_lanes.hpp"

namespace fernsift::digest {

enum class Sha256Engine { openssl, lanes };

struct Sha256Choice {
  Sha256Engine engine = Sha256Engine::openssl;
  std::vector<LaneKernel> kernels;  // for MultiStreamSha256 when engine == lanes
  // Lanes pay from this many streams hashed at the same time; below, OpenSSL per stream is as
  // fast or faster. Measured against OpenSSL without SHA extensions (bench/sha256_lanes.cpp, AMD
  // Zen 4): the 16-lane AVX-512 kernel 1.2x at 3 streams, the 8-lane AVX2 kernel 1.0x at 4 and
  // 2x at 8. An override (FERNSIFT_SHA256) sets 1: lanes for every stream.
  size_t min_streams = 0;
  std::string reason;  // one line for logs and benchmark output
};

// The pure rule: lanes when the CPU has no SHA extensions and `available` (as from
// available_lane_kernels()) has a SIMD kernel; OpenSSL otherwise. `override_value` is
// FERNSIFT_SHA256's value: "" or "auto" (the rule), "openssl", "lanes" (the kernels available,
// even with SHA extensions), or "avx2", "avx512", "portable" (lanes with that kernel and the
// portable one; a kernel not available falls back to the next narrower one). Other values are
// ignored, and `reason` says so.
Sha256Choice choose_sha256_engine(bool sha_extensions, const std::vector<LaneKernel>& available,
                                  std::string_view override_value);

// Whether this CPU has SHA-256 instructions OpenSSL uses (x86 SHA-NI); false elsewhere.
bool cpu_has_sha256_instructions() noexcept;

// The rule applied to this CPU and this process's FERNSIFT_SHA256.
Sha256Choice sha256_engine_for_this_machine();

// Whether streams opened now, with `streams_at_once` streams to be hashed side by side, should go
// through MultiStreamSha256 (with choice.kernels) rather than one Sha256State each.
inline bool hash_with_lanes(const Sha256Choice& choice, size_t streams_at_once) {
  return choice.engine == Sha256Engine::lanes && streams_at_once >= choice.min_streams;
}

}  // namespace fernsift::digest
