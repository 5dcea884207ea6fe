// The scan and the scratch placement on small crafted inputs, where a round
// trip would succeed either way and only the copies show a fault: a moved
// block with scattered changes must stay one copy, a block OLD holds twice
// must be taken where its neighbours come from, and scratch space must lie
// past everything the Moves touch.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "builder/diff/index.h"
#include "builder/diff/order.h"
#include "builder/diff/scan.h"
#include "builder/diff/suffix.h"
#include "builder/plan.h"
#include "builder/prefix.h"
#include "testutil.h"

namespace {

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes program(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  return structuredBytes(rng, n);
}

// One changed byte in every `every`, starting halfway.
Bytes sprinkled(Bytes b, size_t every) {
  for (size_t i = every / 2; i < b.size(); i += every) b[i] ^= 0x5A;
  return b;
}

std::vector<Copy> scan(const Bytes& old, const Bytes& fresh, IndexKind kind) {
  MatchIndex index;
  std::string error;
  bool built = false;
  switch (kind) {
    case IndexKind::SuffixArray32:
      built = buildSuffixIndex32(old.data(), old.size(), &index, &error);
      break;
    case IndexKind::SuffixArray64:
      built = buildSuffixIndex64(old.data(), old.size(), &index, &error);
      break;
    case IndexKind::Blocks:
      built = buildBlockIndex(old.data(), old.size(), 32, &index, &error);
      break;
  }
  EXPECT_TRUE(built) << error;
  ScanInput input;
  input.old = old.data();
  input.oldSize = old.size();
  input.fresh = fresh.data();
  input.freshSize = fresh.size();
  input.index = &index;
  std::vector<Copy> copies;
  scanCopies(input, &copies);
  return copies;
}

std::string describe(const std::vector<Copy>& copies) {
  std::string out;
  for (const Copy& c : copies) {
    out += "[" + std::to_string(c.destination) + " <- " + std::to_string(c.source) + " x" +
           std::to_string(c.length) + "] ";
  }
  return out;
}

struct ScanCase {
  const char* name;
  Bytes old;
  Bytes fresh;
  // Stretches that one copy each must cover at the alignment given, but
  // for a few bytes at either end, where bytes that happen to be equal at
  // both alignments may go either way.
  std::vector<Copy> expected;
  // At most this many copies with source != destination.
  size_t maxMoves;
};

std::vector<ScanCase> scanCases() {
  const Bytes a = program(3000, 1);
  const Bytes b = program(5000, 2);
  const Bytes c = program(8000, 3);
  const Bytes x = program(2000, 4);
  const Bytes d = program(4000, 5);
  std::vector<ScanCase> cases;
  // A B C -> A C' B: C moved before B, with one byte in 61 changed (a
  // relocated block). C' is one copy from C's place despite its changes,
  // whose bytes are left to Writes; B is one copy too.
  cases.push_back(
      {"moved block with scattered changes",
       join({a, b, c}),
       join({a, sprinkled(c, 61), b}),
       {{a.size(), a.size() + b.size(), c.size()}, {a.size() + c.size(), a.size(), b.size()}},
       2});
  // A X B X C -> A B X C: the first X is dropped. X exists twice in OLD;
  // the second occurrence continues B's alignment, so B X C is one copy.
  cases.push_back({"block that exists twice",
                   join({a, x, b, x, c}),
                   join({a, b, x, c}),
                   {{a.size(), a.size() + x.size(), b.size() + x.size() + c.size()}},
                   1});
  // A X B X C -> A X B X' C: the second X changes in scattered bytes. It
  // stays where it is rather than becoming a copy of the first X, which
  // matches it no better and would cost a Move.
  cases.push_back({"changed block that exists twice",
                   join({a, x, b, x, c}),
                   join({a, x, b, sprinkled(x, 97), c}),
                   {},
                   0});
  // A B C D -> A D B C with D changed: the changed D still comes from D.
  cases.push_back({"changed block moved to the front",
                   join({a, b, c, d}),
                   join({a, sprinkled(d, 41), b, c}),
                   {{a.size(), a.size() + b.size() + c.size(), d.size()},
                    {a.size() + d.size(), a.size(), b.size() + c.size()}},
                   2});
  // A B C -> A C* B, C* holding 40 bytes of A in its middle: taking them
  // from A would cost a Move for them and another to resume C, more than
  // writing them out, so C* stays one copy from C's place.
  Bytes cStar = c;
  std::copy(a.begin() + 1000, a.begin() + 1040, cStar.begin() + 4000);
  cases.push_back(
      {"short stretch from elsewhere inside a moved block",
       join({a, b, c}),
       join({a, cStar, b}),
       {{a.size(), a.size() + b.size(), c.size()}, {a.size() + c.size(), a.size(), b.size()}},
       2});
  // A Y B Y -> A Y B Y' with Y' = Y but for three bytes far apart: the
  // first Y matches all of Y' but costs a Move, the place where Y' stands
  // gets all but three of its bytes right. Y' stays where it is, however
  // long the match runs past where its count of wrong bytes is decided.
  const Bytes y = program(12000, 6);
  Bytes yThree = y;
  for (size_t at : {100, 5000, 9000}) yThree[at] ^= 0x5A;
  cases.push_back({"long block that exists twice, three bytes changed",
                   join({a, y, b, yThree}),
                   join({a, y, b, y}),
                   {},
                   0});
  // The longest match is the wrong choice where it costs more Moves than
  // the fix-ups it saves. X Y Z -> X Z Y', Y' being Y with a stretch of
  // runs (9 places where the byte changes) shifted down by one: one byte
  // off Y's alignment the stretch matches throughout, at Y's alignment but
  // for 9 bytes, which cost 9 small Writes, less than the Move there and
  // the Move back.
  Bytes runs;
  for (int k = 0; k < 10; ++k) {
    runs.insert(runs.end(), 150, static_cast<uint8_t>(0x11 * (k + 1)));
  }
  Bytes shifted(runs.begin() + 1, runs.end());
  shifted.push_back(runs.back());
  const Bytes z = program(4000, 8);
  const Bytes yRuns = join({program(2000, 9), runs, program(2000, 10)});
  const Bytes yShifted = join({program(2000, 9), shifted, program(2000, 10)});
  cases.push_back({"a long match one byte off the current alignment",
                   join({x, yRuns, z}),
                   join({x, z, yShifted}),
                   {{x.size(), x.size() + yRuns.size(), z.size()},
                    {x.size() + z.size(), x.size(), yRuns.size()}},
                   2});
  // Pairs of short stretches OLD holds elsewhere whole, one after the
  // other, where OLD's own bytes differ from NEW's in the first ten of
  // each: two Writes of ten bytes cost less than the two Moves, so the file
  // needs none.
  Bytes base = program(40000, 12);
  Bytes old = base;
  Bytes fresh = base;
  for (size_t k = 0; k < 5; ++k) {
    size_t at = 1000 + 7000 * k;
    for (size_t half = 0; half < 2; ++half) {
      size_t from = 3000 + 7000 * k + 2000 * half;
      for (size_t i = 0; i < 60; ++i) {
        size_t to = at + 60 * half + i;
        old[to] = i < 10 ? static_cast<uint8_t>(base[from + i] ^ 0xA5) : base[from + i];
        fresh[to] = base[from + i];
      }
    }
  }
  cases.push_back({"short matches that do not pay for their Moves", old, fresh, {}, 0});
  // Blocks longer than what the choice decides at a time: they stay one
  // copy each, changes and all.
  const Bytes big1 = program(100000, 13);
  const Bytes big2 = program(80000, 14);
  const Bytes big3 = program(60000, 15);
  cases.push_back({"long moved blocks",
                   join({big1, big2, big3}),
                   join({big1, sprinkled(big3, 53), big2}),
                   {{big1.size(), big1.size() + big2.size(), big3.size()},
                    {big1.size() + big3.size(), big1.size(), big2.size()}},
                   2});
  return cases;
}

TEST(ScanCopies, CraftedPairsGiveTheCopiesThatExplainThem) {
  for (IndexKind kind : {IndexKind::SuffixArray32, IndexKind::SuffixArray64}) {
    for (const ScanCase& c : scanCases()) {
      SCOPED_TRACE(std::string(c.name) +
                   (kind == IndexKind::SuffixArray32 ? " (sa32)" : " (sa64)"));
      std::vector<Copy> copies = scan(c.old, c.fresh, kind);
      // Sorted, disjoint, inside both files.
      for (size_t i = 0; i < copies.size(); ++i) {
        const Copy& k = copies[i];
        EXPECT_LE(k.source + k.length, c.old.size()) << describe(copies);
        EXPECT_LE(k.destination + k.length, c.fresh.size()) << describe(copies);
        if (i > 0) {
          EXPECT_GE(k.destination, copies[i - 1].destination + copies[i - 1].length)
              << describe(copies);
        }
      }
      for (const Copy& want : c.expected) {
        constexpr uint64_t kSlack = 8;
        bool found = std::any_of(copies.begin(), copies.end(), [&](const Copy& k) {
          return k.source - k.destination == want.source - want.destination &&
                 k.destination <= want.destination + kSlack &&
                 k.destination + k.length + kSlack >= want.destination + want.length;
        });
        EXPECT_TRUE(found) << "missing [" << want.destination << " <- " << want.source << " x"
                           << want.length << "] in " << describe(copies);
      }
      size_t moves = std::count_if(copies.begin(), copies.end(),
                                   [](const Copy& k) { return k.source != k.destination; });
      EXPECT_LE(moves, c.maxMoves) << describe(copies);
    }
  }
}

// Fingerprints find the moved block too: with aligned blocks of 32 bytes the
// copy may start a little late, but the block comes from its place in OLD
// and the unchanged prefix needs no Move.
TEST(ScanCopies, BlockIndexFindsAMovedBlock) {
  const Bytes a = program(4096, 11);
  const Bytes b = program(6000, 12);
  const Bytes c = program(9000, 13);
  Bytes old = join({a, b, c});
  Bytes fresh = join({a, c, b});
  std::vector<Copy> copies = scan(old, fresh, IndexKind::Blocks);
  // Bytes of NEW taken from C's place (B's bytes before it in OLD) and from
  // B's place (C's bytes before it in NEW).
  uint64_t fromC = 0;
  uint64_t fromB = 0;
  for (const Copy& k : copies) {
    if (k.source == k.destination + b.size()) fromC += k.length;
    if (k.source + c.size() == k.destination) fromB += k.length;
  }
  EXPECT_GE(fromC, c.size() - 64) << describe(copies);
  EXPECT_GE(fromB, b.size() - 64) << describe(copies);
}

// Fingerprints find nothing in a stretch that changed every few bytes; the
// alignment found after it reaches back over all of it, even when that is
// far behind the scan by then.
TEST(ScanCopies, BlockIndexTakesAChangedStretchBackIntoItsCopy) {
  const Bytes a = program(65536, 21);
  const Bytes y = program(160000, 22);
  const Bytes z = program(65536, 23);
  Bytes changed = y;
  for (size_t i = 3; i < 48000; i += 8) changed[i] ^= 0x5A;
  std::vector<Copy> copies = scan(join({a, y, z}), join({a, z, changed}), IndexKind::Blocks);
  uint64_t fromY = 0;
  for (const Copy& k : copies) {
    if (k.source + z.size() == k.destination) fromY += k.length;
  }
  EXPECT_GE(fromY, y.size() - 64) << describe(copies);
}

// Each index compares a bounded prefix and the lookup goes on from there
// only when the match reached that bound: a stretch far longer than the
// bound must come back whole, one that differs early must end at its first
// differing byte, for every kind of index.
TEST(FindLongest, MatchesGoOnPastTheSearchBoundAndStopAtADifference) {
  std::mt19937_64 rng(31);
  const Bytes old = randomBytes(rng, 400000);
  const uint64_t from = 100000;  // a multiple of the block size
  struct Case {
    const char* name;
    uint64_t differsAt;  // the pattern's first byte unlike OLD's
  } cases[] = {{"past the bound", 250000}, {"short of it", 1000}, {"at OLD's end", 0}};
  for (IndexKind kind : {IndexKind::SuffixArray32, IndexKind::SuffixArray64, IndexKind::Blocks}) {
    MatchIndex index;
    std::string error;
    bool built = kind == IndexKind::SuffixArray32
                     ? buildSuffixIndex32(old.data(), old.size(), &index, &error)
                 : kind == IndexKind::SuffixArray64
                     ? buildSuffixIndex64(old.data(), old.size(), &index, &error)
                     : buildBlockIndex(old.data(), old.size(), 32, &index, &error);
    ASSERT_TRUE(built) << error;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Bytes pattern(old.begin() + static_cast<long>(from), old.end());
      uint64_t expected = pattern.size();
      if (c.differsAt != 0) {
        pattern[c.differsAt] ^= 0xFF;
        expected = c.differsAt;
      } else {
        pattern.push_back(0);
      }
      uint64_t position = 0;
      uint64_t length = 0;
      findLongest(index, pattern.data(), pattern.size(), &position, &length);
      EXPECT_EQ(position, from) << static_cast<int>(kind);
      EXPECT_EQ(length, expected) << static_cast<int>(kind);
    }
  }
}

// The difference sample over pairs whose share is known: bytes of NEW whose
// OLD position at the best alignment lies before OLD's start or past its end
// count as differing, the rest as OLD has them.
TEST(SampleDifference, SharesOfKnownPairs) {
  std::mt19937_64 rng(21);
  const Bytes old = randomBytes(rng, 1 << 20);
  const Bytes unrelated = randomBytes(rng, 1 << 20);
  const Bytes tail = randomBytes(rng, 1 << 18);
  struct Case {
    const char* name;
    Bytes fresh;
    double differing;  // expected share, within a window's worth
    bool allWindowsEqual;
  };
  Bytes shifted = join({Bytes{1, 2, 3}, old});
  shifted.resize(old.size());
  // OLD without its first bytes and with some new ones at the end: the
  // last window reaches past OLD's end.
  Bytes trimmed = join({Bytes(old.begin() + 5, old.end()), Bytes(1000, 7)});
  const Case cases[] = {
      {"same", old, 0.0, true},
      {"unrelated", unrelated, 1.0, false},
      // The first window starts three bytes before OLD does.
      {"shifted", shifted, 0.0, false},
      {"trimmed", trimmed, 0.0, false},
      // Past OLD's end nothing matches at any alignment.
      {"grown", join({old, tail}), 0.2, false},
  };
  MatchIndex index;
  std::string error;
  ASSERT_TRUE(buildBlockIndex(old.data(), old.size(), 32, &index, &error));
  for (const Case& c : cases) {
    DifferenceSample sample = sampleDifference(index, c.fresh.data(), c.fresh.size());
    double differing = sample.differing / 65536.0;
    EXPECT_NEAR(differing, c.differing, 0.01) << c.name;
    if (c.allWindowsEqual) {
      EXPECT_EQ(sample.equalWindows, 65536u) << c.name;
    } else {
      EXPECT_LT(sample.equalWindows, 65536u) << c.name;
    }
  }
  // Only the shifted pair's first window holds bytes OLD lacks.
  DifferenceSample shift = sampleDifference(index, shifted.data(), shifted.size());
  EXPECT_GT(shift.equalWindows, 65536u * 99 / 100);
}

// The word-wise and vector-wise comparisons against byte-wise ones, on
// buffers that are equal or differ in sparse and in dense bytes, at every
// length and offset up to several vectors.
TEST(ByteComparison, WordWiseCountsAgreeWithByteWise) {
  std::mt19937_64 rng(5);
  for (int density : {0, 1, 3, 50, 97, 100}) {
    Bytes a = randomBytes(rng, 160);
    Bytes b = a;
    for (uint8_t& x : b) {
      if (static_cast<int>(rng() % 100) < density) x ^= 1 + rng() % 255;
    }
    for (size_t from = 0; from < 24; ++from) {
      for (size_t n = 0; from + n <= a.size(); ++n) {
        uint64_t equal = 0;
        for (size_t i = 0; i < n; ++i) equal += a[from + i] == b[from + i];
        ASSERT_EQ(countEqual(a.data() + from, b.data() + from, n), equal)
            << "from " << from << " length " << n;
        uint64_t prefix = 0;
        while (prefix < n && a[from + prefix] == b[from + prefix]) ++prefix;
        ASSERT_EQ(commonPrefix(a.data() + from, b.data() + from, n), prefix);
        if (n <= 64) {
          uint64_t bits = 0;
          for (size_t k = 0; k < n; ++k) bits |= uint64_t{a[from + k] == b[from + k]} << k;
          ASSERT_EQ(equalBits(a.data() + from, b.data() + from, n), bits)
              << "from " << from << " length " << n;
        }
        // The suffix of the n bytes before from + n.
        size_t end = from + n;
        uint64_t suffix = 0;
        while (suffix < n && a[end - 1 - suffix] == b[end - 1 - suffix]) {
          ++suffix;
        }
        ASSERT_EQ(commonSuffix(a.data() + end, b.data() + end, n), suffix)
            << "end " << end << " length " << n;
        uint64_t differing = 0;
        while (differing < n && a[from + differing] != b[from + differing]) {
          ++differing;
        }
        ASSERT_EQ(differingPrefix(a.data() + from, b.data() + from, n), differing);
        uint64_t differingBack = 0;
        while (differingBack < n && a[end - 1 - differingBack] != b[end - 1 - differingBack]) {
          ++differingBack;
        }
        ASSERT_EQ(differingSuffix(a.data() + end, b.data() + end, n), differingBack)
            << "end " << end << " length " << n;
        if (n <= 64) {
          uint64_t bits = 0;
          for (size_t k = 0; k < n; ++k) {
            if (a[end - 1 - k] == b[end - 1 - k]) bits |= uint64_t{1} << (63 - k);
          }
          ASSERT_EQ(equalBitsBefore(a.data() + end, b.data() + end, n), bits)
              << "end " << end << " length " << n;
        }
        // Against a third buffer that agrees with a in some bytes, with b
        // in others, and with neither over a stretch of several vectors.
        Bytes f = a;
        for (size_t i = 0; i < f.size(); i += 3) f[i] = b[i];
        for (size_t i = 40; i < 100; ++i) {
          f[i] = static_cast<uint8_t>(a[i] + 1);
          if (f[i] == b[i]) f[i] = static_cast<uint8_t>(a[i] + 2);
        }
        int64_t balance = 0;
        int64_t best = 0;
        uint64_t split = 0;
        for (size_t i = 0; i < n; ++i) {
          balance += (f[from + i] == a[from + i]) - (f[from + i] == b[from + i]);
          if (balance > best) {
            best = balance;
            split = i + 1;
          }
        }
        ASSERT_EQ(balancedSplit(f.data() + from, a.data() + from, b.data() + from, n), split);
      }
    }
  }
}

struct PlacementCase {
  const char* name;
  uint64_t oldSize;
  uint64_t freshSize;
  std::vector<Copy> moves;
  uint64_t base;
  uint64_t limit;
};

// The suffix search narrows large buckets over sampled keys first; it must
// end where the search over the whole bucket ends, and find the longest
// match there is. Texts with long shared prefixes (a small alphabet, runs of
// zeros) give equal keys, and patterns near OLD's end meet short suffixes.
TEST(SuffixSearch, SampledNarrowingGivesTheWholeBucketsAnswer) {
  std::mt19937_64 rng(11);
  Bytes small(40000);
  for (uint8_t& b : small) b = "ab"[rng() % 2];
  Bytes zeros = join({Bytes(20000, 0), program(20000, 3), Bytes(5000, 0)});
  struct Text {
    const char* name;
    Bytes old;
  } texts[] = {{"two letters", small}, {"zero runs", zeros}, {"program", program(60000, 4)}};
  for (const Text& text : texts) {
    SCOPED_TRACE(text.name);
    const Bytes& old = text.old;
    MatchIndex index;
    std::string error;
    ASSERT_TRUE(buildSuffixIndex32(old.data(), old.size(), &index, &error)) << error;
    for (int i = 0; i < 1500; ++i) {
      // A stretch of OLD, changed at one place or not, or ending at OLD's end.
      size_t length = 10 + rng() % 40;
      size_t from = i % 10 == 0 ? old.size() - 1 - rng() % 12 : rng() % (old.size() - length);
      Bytes pattern(old.begin() + static_cast<long>(from),
                    old.begin() + static_cast<long>(std::min(old.size(), from + length)));
      if (i % 3 == 1) pattern[rng() % pattern.size()] ^= 1 + rng() % 255;
      if (pattern.size() < kKeyEnd) pattern.resize(kKeyEnd, static_cast<uint8_t>(rng()));
      uint64_t position = 0;
      uint64_t found = 0;
      searchSuffixes32(index, pattern.data(), pattern.size(), &position, &found);
      uint64_t wholePosition = 0;
      uint64_t whole = 0;
      unsigned key = bucketKey(pattern.data(), pattern.size());
      if (mayHoldGram(index, pattern.data()) && index.buckets[key] < index.buckets[key + 1]) {
        searchSuffixRange(index.suffixes32.get(), old.data(), old.size(), index.buckets[key],
                          index.buckets[key + 1], pattern.data(), pattern.size(), &wholePosition,
                          &whole);
      }
      // Matches shorter than kShortestMatch are not reported.
      if (whole < kShortestMatch) {
        whole = 0;
        wholePosition = 0;
      }
      ASSERT_EQ(found, whole) << "pattern " << i;
      ASSERT_EQ(position, wholePosition) << "pattern " << i;
      uint64_t longest = 0;
      for (size_t at = 0; at < old.size(); ++at) {
        longest = std::max(longest, commonPrefix(old.data() + at, pattern.data(),
                                                 std::min(pattern.size(), old.size() - at)));
      }
      // The filter may pass a pattern OLD lacks, never stop one it holds.
      if (longest >= kGram) {
        ASSERT_TRUE(mayHoldGram(index, pattern.data())) << "pattern " << i;
      }
      ASSERT_EQ(found, longest < kShortestMatch ? 0 : longest) << "pattern " << i;
    }
  }
}

// A narrowed search takes how far its ends agree with the pattern from
// their sampled keys, which are padded with zeros past OLD's end. Whatever
// entries the ends are, prefixes worked out that way must give the answer
// of a search that reads the ends' text: short suffixes of zeros at OLD's
// end agree with a pattern's zeros only as far as they go.
TEST(SuffixSearch, EndsKnownFromPaddedKeysGiveTheSameAnswer) {
  std::mt19937_64 rng(5);
  Bytes old = join({program(3000, 7), Bytes(300, 0), program(3000, 8), Bytes(40, 0)});
  MatchIndex index;
  std::string error;
  ASSERT_TRUE(buildSuffixIndex32(old.data(), old.size(), &index, &error)) << error;
  const int32_t* sa = index.suffixes32.get();
  auto agreement = [&](uint64_t s, const Bytes& pattern) {
    uint64_t a = sampleKey(old.data() + s, old.size() - s);
    uint64_t b = sampleKey(pattern.data(), pattern.size());
    if (a == b) return kUnknownPrefix;
    uint64_t equal = 0;
    while (((a ^ b) >> (56 - 8 * equal) & 0xFF) == 0) ++equal;
    return kKeyStart + equal;
  };
  for (int i = 0; i < 400; ++i) {
    // Zeros with a byte or two set, or a stretch of OLD.
    Bytes pattern(kKeyEnd + rng() % 20, 0);
    if (i % 2 == 0) {
      pattern[kKeyStart + rng() % (kKeyEnd - kKeyStart)] = static_cast<uint8_t>(1 + rng() % 255);
    } else {
      size_t from = rng() % (old.size() - pattern.size());
      std::copy_n(old.begin() + static_cast<long>(from), pattern.size(), pattern.begin());
    }
    unsigned key = bucketKey(pattern.data(), pattern.size());
    uint64_t lo = index.buckets[key];
    uint64_t hi = index.buckets[key + 1];
    // Every pair of entries around the pattern's place may be a range's ends.
    for (uint64_t st = lo; st + 1 < hi && st < lo + 64; st += 1 + rng() % 4) {
      uint64_t en = std::min(hi - 1, st + 1 + rng() % 300);
      uint64_t position = 0;
      uint64_t length = 0;
      searchSuffixRange(sa, old.data(), old.size(), st, en + 1, pattern.data(), pattern.size(),
                        &position, &length);
      uint64_t knownPosition = 0;
      uint64_t knownLength = 0;
      searchSuffixRange(sa, old.data(), old.size(), st, en + 1, pattern.data(), pattern.size(),
                        &knownPosition, &knownLength,
                        agreement(static_cast<uint64_t>(sa[st]), pattern),
                        agreement(static_cast<uint64_t>(sa[en]), pattern));
      ASSERT_EQ(knownLength, length) << "pattern " << i << " range " << st << ".." << en;
      ASSERT_EQ(knownPosition, position) << "pattern " << i << " range " << st << ".." << en;
    }
  }
}

TEST(PlaceScratch, LiesPastEverythingTheMovesTouchAndIsBounded) {
  const uint64_t kGiB = uint64_t{1} << 30;
  const std::vector<PlacementCase> cases = {
      {"no moves: right after OLD", 1000, 1200, {}, 1000, 1200},
      {"moves inside OLD", 1000, 900, {{0, 500, 400}, {600, 0, 300}}, 1000, 1000},
      {"a move that grows the file", 1000, 1500, {{1100, 0, 300}}, 1400, 1500},
      {"the largest end counts",
       100,
       5000,
       {{4000, 0, 50}, {200, 10, 20}, {4500, 60, 10}},
       4510,
       5000},
      {"at most 1 GiB", 3 * kGiB, 2 * kGiB, {{0, kGiB, kGiB}}, 3 * kGiB, kGiB},
      {"past 4 GiB", 5 * kGiB, 5 * kGiB + 7, {{5 * kGiB, 0, 7}}, 5 * kGiB + 7, kGiB},
      {"empty OLD", 0, 0, {}, 0, 0},
  };
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s = placeScratch(c.oldSize, c.freshSize, c.moves);
    EXPECT_EQ(s.base, c.base);
    EXPECT_EQ(s.limit, c.limit);
    EXPECT_GE(s.base, c.oldSize);
    for (const Copy& m : c.moves) {
      EXPECT_GE(s.base, m.destination + m.length);
      EXPECT_GE(s.base, m.source + m.length);
    }
  }
}

// Placed by placeScratch and used by orderMoves, the scratch Moves write
// nothing a kept Move reads or writes, and nothing NEW keeps beyond them
// but what the literals rewrite anyway.
TEST(PlaceScratch, ScratchMovesStayInTheirSpace) {
  // Two swaps inside a file that also grows by a copy past OLD's end.
  std::vector<Copy> moves = {
      {0, 3000, 3000}, {3000, 0, 3000}, {6000, 9000, 3000}, {9000, 6000, 3000}, {12500, 100, 700}};
  const uint64_t oldSize = 12000;
  const uint64_t freshSize = 13200;
  Scratch s = placeScratch(oldSize, freshSize, moves);
  ASSERT_EQ(s.base, 13200u);
  std::vector<Copy> ordered;
  OrderStats stats;
  orderMoves(moves, s, &ordered, &stats);
  EXPECT_EQ(stats.literalBytes, 0u);
  EXPECT_EQ(stats.scratchBytes, 6000u);
  uint64_t kept = 0;
  for (const Copy& m : ordered) {
    bool intoScratch = m.destination >= s.base;
    bool fromScratch = m.source >= s.base;
    EXPECT_FALSE(intoScratch && fromScratch);
    if (intoScratch) {
      EXPECT_LE(m.destination + m.length, s.base + s.limit);
    } else if (!fromScratch) {
      EXPECT_LE(m.destination + m.length, s.base);
      kept += m.length;
    }
  }
  EXPECT_EQ(kept + stats.scratchBytes, 3000u * 4 + 700);
}

}  // namespace
