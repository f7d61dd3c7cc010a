// The choice between OpenSSL and the lane kernels (see sha256_policy.hpp).
#include "core/digest/sha256_policy.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/digest/sha256_x86.hpp"

namespace fernsift::digest {
namespace {

std::string kernel_names(const std::vector<LaneKernel>& kernels) {
  std::string names;
  for (const LaneKernel& k : kernels) {
    if (!names.empty()) names += '+';
    names += isa_name(k.isa);
  }
  return names;
}

// The kernels are moved into the choice first, so the reason has to be built from c.kernels and
// not from the parameter. A finished reason reads "FERNSIFT_SHA256=avx2 (portable+avx2, from 1
// stream)".
Sha256Choice lanes(std::vector<LaneKernel> kernels, size_t min_streams, std::string why) {
  Sha256Choice c{Sha256Engine::lanes, std::move(kernels), min_streams, std::move(why)};
  c.reason += " (" + kernel_names(c.kernels) + ", from " + std::to_string(min_streams) + " stream" +
              (min_streams == 1 ? "" : "s") + ")";
  return c;
}

Sha256Choice openssl(std::string why) { return {Sha256Engine::openssl, {}, 0, std::move(why)}; }

// The available kernels up to `widest`: portable, and the widest one not wider than it.
std::vector<LaneKernel> limited_to(const std::vector<LaneKernel>& available, LaneIsa widest) {
  std::vector<LaneKernel> out;
  const LaneKernel* best = nullptr;
  for (const LaneKernel& k : available) {
    if (k.isa == LaneIsa::portable) out.push_back(k);
    // Relies on LaneIsa listing its values from narrowest to widest. With a limit of avx512 on a
    // CPU that offers only portable and avx2, best ends up as avx2.
    if (k.isa != LaneIsa::portable && static_cast<int>(k.isa) <= static_cast<int>(widest)) {
      if (!best || k.lanes > best->lanes) best = &k;
    }
  }
  // Added after the loop, so the portable kernel stays in front of the wider one.
  if (best) out.push_back(*best);
  return out;
}

}  // namespace

Sha256Choice choose_sha256_engine(bool sha_extensions, const std::vector<LaneKernel>& available,
                                  std::string_view override_value) {
  // Overrides are tested before the CPU's SHA extensions and therefore win over them.
  const std::string var = "FERNSIFT_SHA256=" + std::string(override_value);
  if (override_value == "openssl") return openssl(var);
  if (override_value == "lanes") return lanes(available, 1, var);
  if (override_value == "avx512") return lanes(limited_to(available, LaneIsa::avx512), 1, var);
  if (override_value == "avx2") return lanes(limited_to(available, LaneIsa::avx2), 1, var);
  if (override_value == "portable") return lanes(limited_to(available, LaneIsa::portable), 1, var);

  std::string prefix;
  // An unknown value only leaves a note in the reason; the choice then follows the normal rule.
  if (!override_value.empty() && override_value != "auto") prefix = var + " not understood; ";
  if (sha_extensions) return openssl(prefix + "CPU has SHA extensions");
  // Starting at 1 makes an empty list behave like a portable-only one: both lead to OpenSSL.
  size_t widest = 1;
  for (const LaneKernel& k : available) widest = std::max(widest, k.lanes);
  if (widest == 1) return openssl(prefix + "no SIMD lane kernel on this CPU");
  // With the 16-lane kernel lanes start at 3 streams; with 8 lanes as the widest, at 4.
  return lanes(available, widest >= 16 ? 3 : 4, prefix + "CPU has no SHA extensions");
}

bool cpu_has_sha256_instructions() noexcept {
#if FERNSIFT_DIGEST_X86
  return cpu_has_sha_extensions();
#else
  return false;
#endif
}

Sha256Choice sha256_engine_for_this_machine() {
  const char* value = std::getenv("FERNSIFT_SHA256");
  // getenv answers null for an unset variable, and a string_view must not be built from a null
  // pointer.
  return choose_sha256_engine(cpu_has_sha256_instructions(), available_lane_kernels(),
                              value ? value : "");
}

}  // namespace fernsift::digest
