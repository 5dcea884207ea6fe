// The cost model the match phase chooses copies by against the writer: the
// literal cost it works out for a target, stretch by stretch, must be what
// the literals of that target take in the container, byte for byte, for
// every pattern of wrong bytes it models (Writes of at most 256 bytes, steps
// below 256, no runs long enough for a Fill).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "builder/diff/cost.h"
#include "builder/diff/literals.h"
#include "builder/emit.h"
#include "mapped_pair.h"
#include "testutil.h"

namespace {

// The container's bytes for the literals that turn OLD into NEW, nothing
// moved: its header, End and trailer left out.
uint64_t literalBytes(const Bytes& old, const Bytes& fresh) {
  MappedPair files(old, fresh);
  Replay replay;
  replayMoves(files.old().size, {}, &replay);
  std::vector<uint8_t> container;
  ContainerWriter writer;
  writer.beginInMemory(&container);
  std::string error;
  EXPECT_TRUE(emitLiterals(replay, files.old(), files.fresh(), &writer, &error)) << error;
  EXPECT_TRUE(writer.finish());
  return container.size() - kEmptyContainerSize;
}

// Bit k of word k / 64 for each byte where a and b differ, from `from` on.
std::vector<uint64_t> wrongBits(const Bytes& a, const Bytes& b, size_t from, size_t n) {
  std::vector<uint64_t> bits((n + 63) / 64, 0);
  for (size_t k = 0; k < n; ++k) {
    if (a[from + k] != b[from + k]) bits[k / 64] |= uint64_t{1} << (k % 64);
  }
  return bits;
}

// The model's price of NEW against OLD, cut into stretches at the cuts.
int64_t modelBytes(const Bytes& old, const Bytes& fresh, const std::vector<size_t>& cuts) {
  int64_t total = 0;
  uint64_t tail = kMergeGap + 1;
  size_t at = 0;
  for (size_t cut : cuts) {
    std::vector<uint64_t> bits = wrongBits(old, fresh, at, cut - at);
    LiteralCost c = literalCost(bits.data(), cut - at);
    total += c.bytes + joinedCost(tail, c);
    tail = tailAfter(tail, c);
    at = cut;
  }
  return total;
}

// NEW: OLD with clusters of wrong bytes, gaps between them of 1, 2 or 3
// equal bytes (either side of the merge rule) or longer, each chain of
// merged clusters under 256 bytes, every step under 256.
Bytes withClusters(std::mt19937_64& rng, const Bytes& old) {
  Bytes fresh = old;
  size_t at = rng() % 200;
  size_t chain = 0;
  while (at < old.size()) {
    size_t length = 1 + rng() % (rng() % 4 == 0 ? 40 : 3);
    for (size_t k = at; k < at + length && k < old.size(); ++k) {
      fresh[k] = static_cast<uint8_t>(old[k] ^ (1 + rng() % 255));
    }
    chain += length;
    static const size_t kGaps[] = {1, 2, 3, 3, 4, 10, 60, 200};
    size_t gap = kGaps[rng() % 8];
    if (gap <= kMergeGap) {
      chain += gap;
      if (chain > 180) gap = 3 + rng() % 50;
    }
    if (gap > kMergeGap) chain = 0;
    at += length + gap;
  }
  return fresh;
}

TEST(CostModel, PricesLiteralsAsTheWriterEncodesThem) {
  std::mt19937_64 rng(17);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Random bytes hold no run long enough for a Fill.
    Bytes old = randomBytes(rng, 1 + rng() % 3000);
    Bytes fresh = round % 10 == 0 ? old : withClusters(rng, old);
    // Cut anywhere: after every byte, in windows, at random.
    std::vector<size_t> cuts;
    for (size_t at = 0; at < old.size();) {
      size_t step = round % 3 == 0 ? 1 : round % 3 == 1 ? 256 : 1 + rng() % 300;
      at = std::min(old.size(), at + step);
      cuts.push_back(at);
    }
    EXPECT_EQ(modelBytes(old, fresh, cuts), static_cast<int64_t>(literalBytes(old, fresh)));
  }
}

// What a stretch tells the next one: how many equal bytes it ends with,
// counted up to one past the merge gap, and its own price as if it followed
// a long equal run.
TEST(CostModel, StretchEdges) {
  struct Case {
    const char* name;
    std::string wrong;  // x: a wrong byte, .: an equal one
    int64_t bytes;
    uint64_t lead;
    uint64_t trail;
    bool clean;
  };
  const int64_t head = kWriteHeadCost;
  const Case cases[] = {
      {"all equal", "......", 0, 6, 6, true},
      {"one wrong byte", "..x...", 1 + head, 2, 3, false},
      {"two apart share a Write", "x..x", 2 + 2 + head, 0, 0, false},
      {"three apart take two", "x...x.", 2 + 2 * head, 0, 1, false},
      {"a run", ".xxxx.", 4 + head, 1, 1, false},
      {"across a word", std::string(63, '.') + "xx" + std::string(70, '.'), 2 + head, 3, 3, false},
      {"gap across a word", std::string(62, '.') + "x.x" + std::string(10, '.'), 3 + head, 3, 3,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint64_t> bits((c.wrong.size() + 63) / 64, 0);
    for (size_t k = 0; k < c.wrong.size(); ++k) {
      if (c.wrong[k] == 'x') bits[k / 64] |= uint64_t{1} << (k % 64);
    }
    LiteralCost cost = literalCost(bits.data(), c.wrong.size());
    EXPECT_EQ(cost.bytes, c.bytes);
    EXPECT_EQ(cost.lead, c.lead);
    EXPECT_EQ(cost.trail, c.trail);
    EXPECT_EQ(cost.clean, c.clean);
  }
  // A stretch that starts one or two equal bytes after the last wrong byte
  // joins that Write; a short equal stretch between them passes the count
  // on.
  LiteralCost wrongFirst;
  wrongFirst.clean = false;
  wrongFirst.lead = 1;
  wrongFirst.bytes = 1 + kWriteHeadCost;
  EXPECT_EQ(joinedCost(1, wrongFirst), 2 - kWriteHeadCost);
  EXPECT_EQ(joinedCost(2, wrongFirst), 0);
  LiteralCost oneEqual;
  oneEqual.lead = oneEqual.trail = 1;
  EXPECT_EQ(tailAfter(0, oneEqual), 1u);
  EXPECT_EQ(joinedCost(tailAfter(0, oneEqual), wrongFirst), 2 - kWriteHeadCost);
}

}  // namespace
