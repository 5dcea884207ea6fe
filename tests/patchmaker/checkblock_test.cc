// The check block on its own: wherever OLD and NEW differ, each region lies
// on bytes where OLD differs, so that OLD never reads as patched, and holds
// NEW's digest, so that NEW always does; the engine's own detection is the
// judge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

#include "builder/checkblock.h"
#include "builder/emit.h"
#include "engine/patcher.h"
#include "engine/sha256.h"
#include "mapped_pair.h"
#include "testutil.h"

namespace {

// What the engine makes of target with a container of the check block alone.
RunOutcome detect(const MappedPair& files, const std::vector<CheckRegion>& regions,
                  const Bytes& target) {
  // The container holds nothing but the check records, so the outcome shows only what the engine's
  // detection makes of the target; both files take their paths from the pair, and each call
  // rewrites them.
  std::string containerPath = files.file("checks");
  std::string targetPath = files.file("target");
  FILE* out = std::fopen(containerPath.c_str(), "wb");
  EXPECT_NE(out, nullptr);
  // Without an open file the writer cannot start, so the patcher is never run and NotRun is
  // returned.
  if (out == nullptr) return RunOutcome::NotRun;
  ContainerWriter writer;
  std::string error;
  bool ok = writer.begin(out, &error);
  // Once any step fails, the && chain skips the remaining steps, so ok ends false at the first
  // failure.
  for (const CheckRegion& r : regions) ok = ok && writer.check(r.offset, r.length, r.digest);
  ok = ok && writer.finish();
  // Closing before the patcher opens the container makes sure every written byte has reached the
  // file.
  std::fclose(out);
  EXPECT_TRUE(ok) << error;
  writeFile(targetPath, target);
  Patcher patcher;
  // The patcher takes wide paths; each char is widened on its own into one wchar_t.
  patcher.setTargetPath(std::wstring(targetPath.begin(), targetPath.end()));
  patcher.setContainerPath(std::wstring(containerPath.begin(), containerPath.end()));
  // Messages are dropped because only the outcome is checked.
  patcher.setMessageSink(discardMessages, nullptr);
  patcher.apply();
  return patcher.outcome();
}

// Checks the regions chosen for OLD and NEW; returns how many there are.
size_t checkRegionsOf(const Bytes& old, const Bytes& fresh) {
  MappedPair files(old, fresh);
  std::vector<CheckRegion> regions;
  bool identical = false;
  chooseCheckRegions(files.old(), files.fresh(), &regions, &identical);
  EXPECT_EQ(identical, old == fresh);
  // The build compares the shared leading bytes first and resumes there.
  size_t shared = static_cast<size_t>(
      std::mismatch(old.begin(),
                    old.begin() + static_cast<long>(std::min(old.size(), fresh.size())),
                    fresh.begin())
          .first -
      old.begin());
  EXPECT_EQ(equalPrefix(files.old(), files.fresh()), shared);
  std::vector<CheckRegion> resumed;
  // Starts as the opposite of the expected answer, so the resumed call has to set it for the check
  // below to pass.
  bool resumedIdentical = !identical;
  // Resuming at the shared prefix must give exactly the regions of a search from zero: the same
  // count, offsets, lengths and 32-byte SHA-256 digests.
  chooseCheckRegions(files.old(), files.fresh(), &resumed, &resumedIdentical, shared);
  EXPECT_EQ(resumedIdentical, identical);
  EXPECT_EQ(resumed.size(), regions.size());
  for (size_t i = 0; i < std::min(resumed.size(), regions.size()); ++i) {
    EXPECT_EQ(resumed[i].offset, regions[i].offset);
    EXPECT_EQ(resumed[i].length, regions[i].length);
    EXPECT_EQ(std::memcmp(resumed[i].digest, regions[i].digest, 32), 0);
  }
  // When NEW is a prefix of OLD, every byte of NEW also sits in OLD at the same offset, so no
  // region can hold bytes where OLD differs. For example, with NEW as the first 777 bytes of OLD,
  // or NEW empty, zero regions are expected.
  bool newIsPrefix =
      fresh.size() <= old.size() && std::equal(fresh.begin(), fresh.end(), old.begin());
  if (!identical && newIsPrefix) {
    EXPECT_TRUE(regions.empty()) << "nothing tells a prefix of OLD from NEW";
    return regions.size();
  }
  EXPECT_FALSE(regions.empty());
  EXPECT_LE(regions.size(), kMaxCheckRegions);
  for (size_t i = 0; i < regions.size(); ++i) {
    const CheckRegion& r = regions[i];
    SCOPED_TRACE(testing::Message() << "region at " << r.offset << ", " << r.length << " bytes");
    EXPECT_LE(r.length, kCheckRegionLength);
    EXPECT_LE(r.offset + r.length, fresh.size());
    uint8_t digest[32];
    sha256(fresh.data() + std::min<uint64_t>(r.offset, fresh.size()), static_cast<size_t>(r.length),
           digest);
    EXPECT_EQ(std::memcmp(digest, r.digest, 32), 0) << "not NEW's digest";
    auto begin = static_cast<long>(r.offset);
    auto end = static_cast<long>(r.offset + r.length);
    // A region that runs past OLD's end differs by length alone. Otherwise its bytes are compared
    // with OLD's at the same offset. For identical files every region must match OLD; for
    // differing files none may. With three zeros appended, the region covering them differs only
    // because OLD ends first.
    bool oldDiffers = r.offset + r.length > old.size() ||
                      !std::equal(old.begin() + begin, old.begin() + end, fresh.begin() + begin);
    EXPECT_EQ(oldDiffers, !identical) << "OLD could match this region";
    // Each region is tested against every earlier one; two ranges are disjoint when one starts at
    // or after the other's end.
    for (size_t j = 0; j < i; ++j) {
      const CheckRegion& q = regions[j];
      EXPECT_TRUE(r.offset >= q.offset + q.length || q.offset >= r.offset + r.length)
          << "regions overlap";
    }
  }
  // NEW must read as patched. OLD must go on to be patched, unless it is NEW itself, in which case
  // it reads as already patched.
  EXPECT_EQ(detect(files, regions, fresh), RunOutcome::AlreadyPatched);
  EXPECT_EQ(detect(files, regions, old),
            identical ? RunOutcome::AlreadyPatched : RunOutcome::Patched);
  return regions.size();
}

// XOR with a nonzero constant always changes the byte. A position listed twice would be flipped
// back.
Bytes changedAt(Bytes b, std::initializer_list<size_t> positions) {
  for (size_t p : positions) b[p] ^= 0x5A;
  return b;
}

Bytes joined(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CheckBlock, OldNeverMatchesAndNewAlwaysDoes) {
  // A fixed seed makes the text and the random case reproducible.
  std::mt19937_64 rng(41);
  const Bytes text = structuredBytes(rng, 100000);
  const Bytes zeros(100000, 0);
  const Bytes shortText(text.begin(), text.begin() + 100);
  const struct {
    const char* name;
    Bytes old;
    Bytes fresh;
    size_t regions;  // expected count
  } cases[] = {
      {"first byte changed", text, changedAt(text, {0}), 1},
      {"last byte changed", text, changedAt(text, {text.size() - 1}), 1},
      {"one byte in a run of zeros", zeros, changedAt(zeros, {50000}), 1},
      {"two bytes a region apart", zeros, changedAt(zeros, {1000, 1256}), 2},
      {"two bytes closer than a region", zeros, changedAt(zeros, {1000, 1100}), 1},
      {"changes in six places", text, changedAt(text, {10, 20000, 40000, 60000, 80000, 99990}), 4},
      {"every byte differs", text, randomBytes(rng, text.size()), 4},
      {"NEW is OLD with a tail", text, joined(text, Bytes{0x74, 0x61, 0x69, 0x6C}), 1},
      {"NEW is OLD with zeros appended", text, joined(text, Bytes(3, 0)), 1},
      {"OLD empty", {}, shortText, 1},
      {"NEW shorter than a region", shortText, changedAt(shortText, {50}), 1},
      {"NEW shorter than OLD, last byte changed", text,
       changedAt(Bytes(text.begin(), text.begin() + 5000), {4999}), 1},
      {"an insert at the start shifts everything", text, joined(Bytes{0x78}, text), 4},
      {"identical", text, text, 4},
      {"identical and shorter than a region", shortText, shortText, 1},
      {"both empty", {}, {}, 1},
      {"NEW a prefix of OLD", text, Bytes(text.begin(), text.begin() + 777), 0},
      {"NEW empty", text, {}, 0},
  };
  // The counts show the spacing rule: changes 100 bytes apart share one region, while changes 256
  // apart, a region's length, take two.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checkRegionsOf(c.old, c.fresh), c.regions);
  }
}

// Small random pairs a few edits apart, where a region placed carelessly
// would land on bytes OLD shares with NEW.
TEST(CheckBlock, RandomSmallEditsNeverLeaveOldMatching) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    // Half the rounds use runs of one repeated byte, so an insert or erase shifts bytes that
    // mostly still equal OLD's. Lengths run from 0 to 2999.
    Bytes old = rng() % 2 ? structuredBytes(rng, rng() % 3000) : Bytes(rng() % 3000, 0x20);
    Bytes fresh = old;
    for (int e = 1 + static_cast<int>(rng() % 4); e > 0; --e) {
      // An empty NEW gives position 0, the only valid place to insert.
      size_t at = fresh.empty() ? 0 : rng() % fresh.size();
      switch (rng() % 3) {
        case 0:
          // A replacement can draw the same byte and an erase can leave a prefix of OLD, so a
          // round may be identical or may expect no regions; checkRegionsOf handles both.
          if (!fresh.empty()) fresh[at] = static_cast<uint8_t>(rng());
          break;
        case 1:
          fresh.insert(fresh.begin() + static_cast<long>(at), static_cast<uint8_t>(rng()));
          break;
        default:
          if (!fresh.empty()) fresh.erase(fresh.begin() + static_cast<long>(at));
      }
    }
    checkRegionsOf(old, fresh);
  }
}

}  // namespace
