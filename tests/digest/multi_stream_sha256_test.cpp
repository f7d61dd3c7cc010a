// The multi-stream hasher against OpenSSL, once per kernel set: each SIMD kernel forced on its
// own (AVX2 also where AVX-512 exists), and all this CPU runs together. Every length across the
// block boundaries up to about 1 KiB with different lengths side by side in one batch; random
// streams of up to several MiB cut into random chunks, fed, closed and pumped in random order;
// the borrow contract (chunks come back once, in order, and are not read afterwards); misuse.
#include "core/digest/multi_stream_sha256.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace fernsift::digest {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes random_bytes(size_t size, uint64_t seed) {
  Bytes b(size);
  std::mt19937_64 gen(seed);
  for (auto& c : b) c = static_cast<unsigned char>(gen() >> 56);
  return b;
}

Digest openssl_digest(std::span<const unsigned char> bytes) { return sha256(bytes).value(); }

struct KernelSet {
  const char* label;
  std::vector<LaneIsa> isas;  // empty: every kernel this CPU runs
};

void PrintTo(const KernelSet& set, std::ostream* os) { *os << set.label; }

// The kernels a row asks for; nullopt when this CPU lacks one of them.
std::optional<std::vector<LaneKernel>> kernels_for(const KernelSet& set) {
  if (set.isas.empty()) return available_lane_kernels();
  std::vector<LaneKernel> kernels;
  for (const LaneIsa isa : set.isas) {
    const auto k = lane_kernel(isa);
    if (!k) return std::nullopt;
    kernels.push_back(*k);
  }
  return kernels;
}

// When the hasher has a SIMD kernel, one did work with more than one lane busy (with a forced
// kernel: that one).
void expect_simd_used(const MultiStreamSha256& hasher) {
  if (hasher.kernels().back().lanes == 1) return;
  bool several = false;
  for (const LaneKernel& k : hasher.kernels()) {
    const LaneUse& use = hasher.lane_use(k.isa);
    several = several || (k.lanes > 1 && use.blocks > use.calls);
  }
  EXPECT_TRUE(several) << "no SIMD kernel ran with several lanes";
}

class Lanes : public ::testing::TestWithParam<KernelSet> {
 protected:
  void SetUp() override {
    const auto k = kernels_for(GetParam());
    if (!k) GTEST_SKIP() << "this CPU lacks a kernel of " << GetParam().label;
    kernels_ = *k;
  }
  std::vector<LaneKernel> kernels_;
};

// Every length from 0 to 1100 bytes (past each block boundary up to 17 blocks). In each round
// the lanes of the widest kernel carry streams of lengths spread across the range, so each length
// sits beside very different ones and finishes while others still run, plus one stream longer
// than all of them, so that no tested stream is ever left alone on the one-lane kernel.
TEST_P(Lanes, EveryLengthUpToOneKiBMatchesOpenSsl) {
  constexpr size_t kLengths = 1101;
  const Bytes pool = random_bytes(kLengths + 64, 17);
  const Bytes longest = random_bytes(kLengths + 200, 18);
  MultiStreamSha256 hasher(kernels_);
  const size_t width = std::max<size_t>(hasher.kernels().back().lanes, 4);
  Completions out;
  for (size_t round = 0; round < kLengths; ++round) {
    std::map<uint32_t, std::span<const unsigned char>> message_of;  // by slot
    for (size_t lane = 0; lane < width; ++lane) {
      // Each stream starts at its own offset in the pool, so equal lengths differ in content.
      const auto message = lane + 1 == width
                               ? std::span(longest)
                               : std::span(pool).subspan(lane, (round + lane * 131) % kLengths);
      const StreamId id = hasher.open();
      ASSERT_TRUE(hasher.feed(id, message, lane).has_value());
      ASSERT_TRUE(hasher.close(id).has_value());
      message_of[id.slot] = message;
    }
    out.clear();
    hasher.pump(out);
    ASSERT_EQ(out.returned.size(), width);
    ASSERT_EQ(out.finished.size(), width);
    for (const FinishedStream& f : out.finished) {
      const auto message = message_of.at(f.stream.slot);
      ASSERT_EQ(f.length, message.size());
      ASSERT_EQ(to_hex(f.digest), to_hex(openssl_digest(message))) << "length " << message.size();
    }
  }
  expect_simd_used(hasher);
}

const KernelSet kKernelSets[] = {
    {"Portable", {LaneIsa::portable}},
    {"Avx2", {LaneIsa::portable, LaneIsa::avx2}},
    {"Avx512", {LaneIsa::portable, LaneIsa::avx512}},
    {"AllThisCpuRuns", {}},
};

struct RandomCase {
  const char* label;
  uint64_t seed;
  size_t streams;
  size_t max_length;  // of the longest streams; others are short or medium
  size_t max_chunk;
};

// Drives a hasher the way an engine might: streams opened late, chunks of random sizes (empty,
// under a block, odd, large) fed in random order, closed when fully fed, pumped now and then with
// varying min_ready. It owns every chunk's buffer and, the moment a chunk comes back, overwrites
// and frees it: a hasher still reading it would give a wrong digest (or an ASan report).
void PrintTo(const RandomCase& c, std::ostream* os) { *os << c.label; }

class Driver {
 public:
  Driver(MultiStreamSha256& hasher, const RandomCase& c) : hasher_(hasher), gen_(c.seed) {
    for (size_t i = 0; i < c.streams; ++i) {
      const uint64_t kind = gen_() % 5;
      const size_t cap = kind == 0 ? 200 : kind < 3 ? 256 * 1024 : c.max_length;
      Stream s;
      s.message = random_bytes(i == 0 ? 0 : gen_() % (cap + 1), c.seed * 1000 + i);
      streams_.push_back(std::move(s));
    }
    max_chunk_ = c.max_chunk;
  }

  void run() {
    while (!all_closed()) {
      switch (gen_() % 10) {
        case 0:
          open_one();
          break;
        case 1:
          close_one();
          break;
        case 2: {
          static constexpr size_t kMinReady[] = {1, 2, 3, 8};
          pump(kMinReady[gen_() % 4]);
          break;
        }
        default:
          feed_one();
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
    pump(1);
    for (const Stream& s : streams_) {
      EXPECT_TRUE(s.finished) << "stream of " << s.message.size() << " bytes never finished";
    }
    EXPECT_EQ(hasher_.active_streams(), 0u);
  }

 private:
  struct Stream {
    Bytes message;
    std::optional<StreamId> id;
    size_t fed = 0;
    bool closed = false;
    bool finished = false;
    uint64_t chunks_fed = 0;
    uint64_t chunks_returned = 0;
  };
  struct Lent {
    size_t stream;
    uint64_t sequence;  // within its stream
    std::unique_ptr<Bytes> buffer;
  };

  bool all_closed() const {
    return std::all_of(streams_.begin(), streams_.end(), [](const Stream& s) { return s.closed; });
  }
  // A random stream satisfying `fits`, if any.
  Stream* pick(bool (*fits)(const Stream&)) {
    std::vector<Stream*> candidates;
    for (Stream& s : streams_) {
      if (fits(s)) candidates.push_back(&s);
    }
    return candidates.empty() ? nullptr : candidates[gen_() % candidates.size()];
  }

  void open_one() {
    if (Stream* s = pick([](const Stream& t) { return !t.id.has_value(); })) {
      s->id = hasher_.open();
      by_id_[key(*s->id)] = static_cast<size_t>(s - streams_.data());
    }
  }
  void close_one() {
    if (Stream* s =
            pick([](const Stream& t) { return t.id && !t.closed && t.fed == t.message.size(); })) {
      ASSERT_TRUE(hasher_.close(*s->id).has_value());
      s->closed = true;
    }
  }
  void feed_one() {
    Stream* s = pick([](const Stream& t) { return t.id && t.fed < t.message.size(); });
    if (!s) {
      open_one();
      close_one();
      return;
    }
    const size_t left = s->message.size() - s->fed;
    const uint64_t shape = gen_() % 100;
    size_t size = shape < 5    ? 0
                  : shape < 35 ? 1 + gen_() % 63
                  : shape < 60 ? 64 * (1 + gen_() % 64) + gen_() % 2
                               : 1 + gen_() % max_chunk_;
    size = std::min(size, left);
    auto buffer =
        std::make_unique<Bytes>(s->message.begin() + static_cast<ptrdiff_t>(s->fed),
                                s->message.begin() + static_cast<ptrdiff_t>(s->fed + size));
    const uint64_t tag = next_tag_++;
    ASSERT_TRUE(hasher_.feed(*s->id, *buffer, tag).has_value());
    lent_[tag] = Lent{static_cast<size_t>(s - streams_.data()), s->chunks_fed++, std::move(buffer)};
    s->fed += size;
  }

  void pump(size_t min_ready) {
    Completions out;
    hasher_.pump(out, min_ready);
    for (const ReturnedChunk& r : out.returned) {
      auto it = lent_.find(r.tag);
      ASSERT_NE(it, lent_.end()) << "tag " << r.tag << " returned twice or never lent";
      Stream& s = streams_[it->second.stream];
      ASSERT_EQ(r.stream, *s.id);
      ASSERT_EQ(it->second.sequence, s.chunks_returned++) << "chunks returned out of order";
      std::fill(it->second.buffer->begin(), it->second.buffer->end(), 0xee);
      lent_.erase(it);
    }
    for (const FinishedStream& f : out.finished) {
      Stream& s = streams_[by_id_.at(key(f.stream))];
      ASSERT_TRUE(s.closed);
      ASSERT_FALSE(s.finished);
      EXPECT_EQ(s.chunks_returned, s.chunks_fed) << "digest before all chunks came back";
      EXPECT_EQ(f.length, s.message.size());
      EXPECT_EQ(to_hex(f.digest), to_hex(openssl_digest(s.message)))
          << "stream of " << s.message.size() << " bytes";
      s.finished = true;
    }
  }

  static uint64_t key(StreamId id) { return uint64_t{id.slot} << 32 | id.generation; }

  MultiStreamSha256& hasher_;
  std::mt19937_64 gen_;
  size_t max_chunk_ = 1;
  std::vector<Stream> streams_;
  std::map<uint64_t, size_t> by_id_;
  std::map<uint64_t, Lent> lent_;
  uint64_t next_tag_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Kernels, Lanes, ::testing::ValuesIn(kKernelSets),
                         [](const auto& row) { return std::string(row.param.label); });

class LanesRandom : public ::testing::TestWithParam<std::tuple<KernelSet, RandomCase>> {};

TEST_P(LanesRandom, RandomChunkingsMatchOpenSsl) {
  const auto& [set, c] = GetParam();
  const auto kernels = kernels_for(set);
  if (!kernels) GTEST_SKIP() << "this CPU lacks a kernel of " << set.label;
  MultiStreamSha256 hasher(*kernels);
  Driver(hasher, c).run();
  if (c.streams > 3) expect_simd_used(hasher);
}

constexpr size_t KiB = 1024;
constexpr size_t MiB = 1024 * KiB;

INSTANTIATE_TEST_SUITE_P(
    Kernels, LanesRandom,
    ::testing::Combine(::testing::ValuesIn(kKernelSets),
                       ::testing::Values(RandomCase{"ThreeStreamsSmallChunks", 1, 3, 64 * KiB, 700},
                                         RandomCase{"EightStreams", 2, 8, 6 * MiB, 1 * MiB},
                                         RandomCase{"SixteenStreams", 3, 16, 3 * MiB, 256 * KiB},
                                         RandomCase{"MoreStreamsThanLanes", 4, 21, 2 * MiB,
                                                    512 * KiB})),
    [](const auto& row) {
      return std::string(std::get<0>(row.param).label) + "_" + std::get<1>(row.param).label;
    });

std::optional<StreamError> error_of(const std::expected<void, StreamError>& result) {
  if (result) return std::nullopt;
  return result.error();
}

// The borrow contract and misuse, on the kernels this CPU runs.
TEST(MultiStreamSha256, MisuseIsRefusedAndLeavesOtherStreamsAlone) {
  MultiStreamSha256 hasher;
  const Bytes message = random_bytes(300, 5);
  Completions out;

  const StreamId first = hasher.open();
  ASSERT_TRUE(hasher.close(first).has_value());
  EXPECT_EQ(error_of(hasher.feed(first, message, 1)), StreamError::closed);
  EXPECT_EQ(error_of(hasher.close(first)), StreamError::closed);
  hasher.pump(out);
  ASSERT_EQ(out.finished.size(), 1u);
  EXPECT_EQ(out.finished[0].digest, openssl_digest({}));  // a stream with no chunk at all

  // The finished stream's slot is taken by a new stream; the old id must not reach it.
  const StreamId second = hasher.open();
  ASSERT_EQ(second.slot, first.slot);
  EXPECT_EQ(error_of(hasher.feed(first, message, 2)), StreamError::unknown_stream);
  EXPECT_EQ(error_of(hasher.close(first)), StreamError::unknown_stream);
  EXPECT_EQ(error_of(hasher.abort(first, out)), StreamError::unknown_stream);
  EXPECT_EQ(error_of(hasher.feed(StreamId{99, 0}, message, 3)), StreamError::unknown_stream);
  ASSERT_TRUE(hasher.feed(second, message, 4).has_value());
  ASSERT_TRUE(hasher.close(second).has_value());
  out.clear();
  hasher.pump(out);
  ASSERT_EQ(out.finished.size(), 1u);
  EXPECT_EQ(out.finished[0].stream, second);
  EXPECT_EQ(out.finished[0].digest, openssl_digest(message));
  EXPECT_EQ(hasher.active_streams(), 0u);
}

TEST(MultiStreamSha256, AbortReturnsPendingChunksAndNoDigest) {
  MultiStreamSha256 hasher;
  const Bytes message = random_bytes(1000, 6);
  const auto bytes = std::span(message);
  Completions out;
  const StreamId dropped = hasher.open();
  const StreamId kept = hasher.open();
  ASSERT_TRUE(hasher.feed(dropped, bytes.first(100), 10).has_value());
  ASSERT_TRUE(hasher.feed(kept, bytes, 20).has_value());
  hasher.pump(out);  // hashes the first block of chunk 10 and keeps its last 36 bytes
  ASSERT_TRUE(hasher.feed(dropped, bytes.subspan(100, 500), 11).has_value());
  ASSERT_TRUE(hasher.feed(dropped, bytes.subspan(600, 7), 12).has_value());
  out.clear();
  ASSERT_TRUE(hasher.abort(dropped, out).has_value());
  std::vector<uint64_t> tags;
  for (const ReturnedChunk& r : out.returned) tags.push_back(r.tag);
  EXPECT_EQ(tags, (std::vector<uint64_t>{11, 12}));
  EXPECT_TRUE(out.finished.empty());
  EXPECT_EQ(error_of(hasher.abort(dropped, out)), StreamError::unknown_stream);

  ASSERT_TRUE(hasher.close(kept).has_value());
  out.clear();
  hasher.pump(out);
  ASSERT_EQ(out.finished.size(), 1u);
  EXPECT_EQ(out.finished[0].stream, kept);
  EXPECT_EQ(out.finished[0].digest, openssl_digest(message));
}

TEST(MultiStreamSha256, MinReadyWaitsForEnoughStreamsAndKeepsTheirChunks) {
  MultiStreamSha256 hasher;
  const Bytes message = random_bytes(64 * 40, 7);
  Completions out;
  const StreamId a = hasher.open();
  const StreamId b = hasher.open();
  ASSERT_TRUE(hasher.feed(a, message, 1).has_value());
  ASSERT_TRUE(hasher.feed(b, message, 2).has_value());
  hasher.pump(out, 3);
  EXPECT_TRUE(out.returned.empty());  // nothing hashed: both chunks still borrowed
  const StreamId c = hasher.open();
  ASSERT_TRUE(hasher.feed(c, message, 3).has_value());
  hasher.pump(out, 3);
  EXPECT_EQ(out.returned.size(), 3u);
  for (const StreamId id : {a, b, c}) ASSERT_TRUE(hasher.close(id).has_value());
  out.clear();
  hasher.pump(out);
  ASSERT_EQ(out.finished.size(), 3u);
  for (const FinishedStream& f : out.finished) {
    EXPECT_EQ(f.digest, openssl_digest(message));
  }
}

}  // namespace
}  // namespace fernsift::digest
