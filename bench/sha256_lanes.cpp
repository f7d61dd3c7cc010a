// Multi-lane SHA-256 benchmark: N streams fed chunk by chunk on one thread, through the lane
// hasher and through OpenSSL (one EVP context per stream), measured in the same run in
// interleaved rounds. Prints throughputs and the ratio lanes / OpenSSL (higher is better). Time
// is the hashing thread's CPU time, so that other work on a shared machine does not count. On a
// CPU with SHA extensions it runs a second time with them hidden from OpenSSL
// (OPENSSL_ia32cap=:~0x20000000, bit 29 of CPUID leaf 7 EBX), which is how OpenSSL hashes on
// CPUs without them.
//
//   sha256-lanes-bench [--rounds 5] [--mib 64]
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest/multi_stream_sha256.hpp"
#include "core/digest/sha256_policy.hpp"

// The environment block the second run is built from; main copies it with one entry added.
extern char** environ;

namespace {

using fernsift::digest::Completions;
using fernsift::digest::Digest;
using fernsift::digest::LaneIsa;
using fernsift::digest::LaneKernel;
using fernsift::digest::MultiStreamSha256;
using fernsift::digest::StreamId;

// A whole NAME=value string, so it can go into the child's environment array as it stands.
constexpr char kHideShaNi[] = "OPENSSL_ia32cap=:~0x20000000";

// One benchmark case. The buffers stay unchanged while a case runs, so OpenSSL and every lane
// variant hash identical bytes and their digests can be compared.
struct Work {
  size_t streams;
  size_t chunk;
  size_t chunks_per_stream;
  std::vector<std::vector<unsigned char>> buffers;  // one per stream, fed again and again
};

Work make_work(size_t streams, size_t chunk, size_t total_bytes) {
  // Integer division may round the total down: 64 MiB over 3 streams of 8 MiB gives 2 chunks each,
  // so 48 MiB is hashed. The floor of 1 keeps every stream from being empty.
  Work w{streams, chunk, std::max<size_t>(1, total_bytes / (streams * chunk)), {}};
  // The seed depends only on the shape of the case, so repeated runs hash the same data.
  std::mt19937_64 gen(streams * 1000 + chunk);
  for (size_t i = 0; i < streams; ++i) {
    std::vector<unsigned char> b(chunk);
    for (auto& c : b) c = static_cast<unsigned char>(gen() >> 56);
    w.buffers.push_back(std::move(b));
  }
  return w;
}

// Counts the bytes really hashed after the rounding in make_work, not the size asked for, so
// throughputs stay right for 3 streams.
double bytes_of(const Work& w) {
  return static_cast<double>(w.streams * w.chunk * w.chunks_per_stream);
}

// Feeds the streams round-robin, one chunk each, in the same order as run_lanes, so both see the
// same memory access pattern. Digests come back in stream order.
std::vector<Digest> run_openssl(const Work& w) {
  struct Free {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
  };
  std::vector<std::unique_ptr<EVP_MD_CTX, Free>> ctx;
  for (size_t i = 0; i < w.streams; ++i) {
    ctx.emplace_back(EVP_MD_CTX_new());
    EVP_DigestInit_ex(ctx.back().get(), EVP_sha256(), nullptr);
  }
  for (size_t c = 0; c < w.chunks_per_stream; ++c) {
    for (size_t i = 0; i < w.streams; ++i) {
      EVP_DigestUpdate(ctx[i].get(), w.buffers[i].data(), w.chunk);
    }
  }
  std::vector<Digest> out(w.streams);
  for (size_t i = 0; i < w.streams; ++i) {
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx[i].get(), out[i].data(), &len);
  }
  return out;
}

// Each round hands every stream its next chunk, then pumps: the way a hashing thread that lags
// behind its producers sees the work.
std::vector<Digest> run_lanes(const Work& w, const std::vector<LaneKernel>& kernels) {
  MultiStreamSha256 hasher(kernels);
  std::vector<StreamId> ids;
  for (size_t i = 0; i < w.streams; ++i) ids.push_back(hasher.open());
  Completions out;
  for (size_t c = 0; c < w.chunks_per_stream; ++c) {
    for (size_t i = 0; i < w.streams; ++i) (void)hasher.feed(ids[i], w.buffers[i], i);
    out.clear();
    hasher.pump(out);
  }
  // Closing marks the end of each stream; the pump after it delivers the digests. The list is
  // cleared first, so it holds only what that last pump reports.
  for (const StreamId id : ids) (void)hasher.close(id);
  out.clear();
  hasher.pump(out);
  std::vector<Digest> digests(w.streams);
  // Finished streams are matched by id, not by position, which puts each digest at the index of
  // its buffer, as run_openssl does. Without this, a different finishing order would look like a
  // wrong digest.
  for (const auto& f : out.finished) {
    for (size_t i = 0; i < w.streams; ++i) {
      if (ids[i] == f.stream) digests[i] = f.digest;
    }
  }
  return digests;
}

// Seconds of CPU this thread has used.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Takes a copy to sort. With 5 values it returns the third smallest, with 4 also the third, the
// upper of the middle two. The list must not be empty, which the minimum of one round ensures.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string size_name(size_t bytes) {
  return bytes >= (1u << 20) ? std::to_string(bytes >> 20) + " MiB"
                             : std::to_string(bytes >> 10) + " KiB";
}

// Measures every chunk size and stream count and prints one row for each. Returns 1 if any digest
// differed from OpenSSL's, otherwise 0.
int run_table(size_t rounds, size_t mib) {
  const char* cap = std::getenv("OPENSSL_ia32cap");
  const bool sha = fernsift::digest::cpu_has_sha256_instructions();
  std::printf("\nOpenSSL %s (CPU %s SHA extensions, OPENSSL_ia32cap=%s)\n",
              sha && !cap ? "WITH SHA extensions" : "WITHOUT SHA extensions", sha ? "has" : "lacks",
              cap ? cap : "unset");

  struct Variant {
    std::string name;
    std::vector<LaneKernel> kernels;
  };
  const std::vector<LaneKernel> best = fernsift::digest::available_lane_kernels();
  std::vector<Variant> variants{{std::string("lanes-") + isa_name(best.back().isa), best}};
  // The AVX2 variant is added only where the kernel is available and the best set does not already
  // end in it, which would measure the same thing twice.
  if (auto avx2 = fernsift::digest::lane_kernel(LaneIsa::avx2);
      avx2 && best.back().isa != LaneIsa::avx2) {
    variants.push_back({"lanes-avx2", {*fernsift::digest::lane_kernel(LaneIsa::portable), *avx2}});
  }

  std::printf("%-8s %-7s %10s", "streams", "chunk", "openssl");
  for (const Variant& v : variants) std::printf(" %12s %6s", v.name.c_str(), "ratio");
  std::printf("   (MB per CPU second, median of %zu interleaved rounds)\n", rounds);

  int status = 0;
  for (const size_t chunk : {size_t{64} << 10, size_t{8} << 20}) {
    for (const size_t streams : {1u, 3u, 4u, 8u, 16u}) {
      // Raises the total where one chunk per stream already exceeds it: 16 streams of 8 MiB need
      // 128 MiB, even with --mib 64.
      const Work w = make_work(streams, chunk, std::max(mib << 20, streams * chunk));
      std::vector<double> openssl;
      std::vector<std::vector<double>> lanes(variants.size());
      // Each round times OpenSSL and then every variant, so a change in clock speed during the run
      // affects all of them rather than one column.
      for (size_t r = 0; r < rounds; ++r) {
        double t0 = thread_seconds();
        const std::vector<Digest> reference = run_openssl(w);
        openssl.push_back(bytes_of(w) / (thread_seconds() - t0));
        for (size_t v = 0; v < variants.size(); ++v) {
          t0 = thread_seconds();
          const std::vector<Digest> got = run_lanes(w, variants[v].kernels);
          lanes[v].push_back(bytes_of(w) / (thread_seconds() - t0));
          // Compared after the time is taken, so the check costs the variant nothing. A mismatch
          // is remembered in status and the table carries on.
          if (got != reference) {
            std::fprintf(stderr, "%s digests differ from OpenSSL's\n", variants[v].name.c_str());
            status = 1;
          }
        }
      }
      const double ref = median(openssl);
      std::printf("%-8zu %-7s %10.0f", streams, size_name(chunk).c_str(), ref / 1e6);
      for (const auto& l : lanes) std::printf(" %12.0f %5.2fx", median(l) / 1e6, median(l) / ref);
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  size_t rounds = 5;
  size_t mib = 64;
  bool child = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--rounds" && i + 1 < argc) {
      // Text that is not a number parses as 0 and becomes 1. A flag given last without its value
      // falls through to the usage message.
      rounds = std::max<size_t>(1, std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--mib" && i + 1 < argc) {
      mib = std::max<size_t>(1, std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--child") {
      child = true;
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N] [--mib M]\n", argv[0]);
      return 2;
    }
  }
  if (!child) {
    const auto choice = fernsift::digest::sha256_engine_for_this_machine();
    std::printf("SHA-256 of N streams fed in chunks: lane hasher vs OpenSSL, %zu MiB per case\n",
                mib);
    std::printf("engine rule on this machine: %s (%s)\n",
                choice.engine == fernsift::digest::Sha256Engine::lanes ? "lanes" : "openssl",
                choice.reason.c_str());
  }
  int status = run_table(rounds, mib);
  // The child stops here, or it would spawn itself again. A CPU without the extensions has nothing
  // to hide, and a mask already set by the user is left alone.
  if (child || !fernsift::digest::cpu_has_sha256_instructions() || std::getenv("OPENSSL_ia32cap")) {
    return status;
  }
  // OpenSSL reads its capability mask once at start-up: hide SHA-NI in a fresh process.
  std::fflush(stdout);
  std::vector<std::string> env_strings{kHideShaNi};
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "OPENSSL_ia32cap=", 16) != 0) env_strings.emplace_back(*e);
  }
  std::vector<char*> env;
  // Pointers are taken only once env_strings is complete, since growing the vector could move the
  // strings. The array must end in a null pointer.
  for (auto& s : env_strings) env.push_back(s.data());
  env.push_back(nullptr);
  std::string rounds_arg = std::to_string(rounds);
  std::string mib_arg = std::to_string(mib);
  char child_flag[] = "--child";
  char rounds_flag[] = "--rounds";
  char mib_flag[] = "--mib";
  std::vector<char*> args{argv[0],    rounds_flag, rounds_arg.data(), mib_flag, mib_arg.data(),
                          child_flag, nullptr};
  pid_t pid = 0;
  // Starts this same executable however argv[0] was spelled. The child inherits stdout, so the
  // flush above keeps the first table ahead of the second.
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args.data(), env.data()) != 0) {
    std::perror("posix_spawn");
    return 1;
  }
  int wstatus = 0;
  if (waitpid(pid, &wstatus, 0) < 0 || !WIFEXITED(wstatus)) return 1;
  // Fails if either run found a mismatch: 0 | 1 gives 1.
  return status | WEXITSTATUS(wstatus);
}
