// A run that stops part way is never taken for patched: the model of
// stopped runs (tests/support/stopped_runs.h) on containers made by hand,
// and the assembler's own following of a run (findEarlyMatch) against it;
// the builder's choice of the byte written last (planFinish), and patches
// built for pairs of every shape that matters to it, run to every stop
// point in the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "builder/build.h"
#include "builder/check.h"
#include "builder/checkblock.h"
#include "builder/diff/literals.h"
#include "builder/finish.h"
#include "builder/simulate.h"
#include "mapped_pair.h"
#include "tests/support/container_builder.h"
#include "tests/support/container_rules.h"
#include "tests/support/stopped_runs.h"
#include "testutil.h"

namespace {

constexpr uint64_t kMiB = 1u << 20;

Bytes with(Bytes b, size_t at, const Bytes& bytes) {
  if (b.size() < at + bytes.size()) b.resize(at + bytes.size(), 0);
  std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<long>(at));
  return b;
}

Bytes slice(const Bytes& b, size_t from, size_t count) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + count));
}

Bytes joined(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What the assembler's own following of a run finds in a container made of
// a stub of stubSize bytes and the container.
EarlyMatch earlyMatchIn(const Bytes& patch, uint64_t stubSize, const Bytes& old) {
  MappedPair files(old, old);
  uint64_t header = stops::headerOf(patch, stubSize);
  CommandStream stream{patch.data() + header + 16, patch.size() - header - 24};
  EarlyMatch early;
  findEarlyMatch(stream, files.old(), 1 << 20, &early);
  return early;
}

// The model finds a false finish exactly where the container lets one
// happen: a region that matches before the last byte it depends on lands;
// and so does the assembler, which takes no file for patched before it is.
TEST(StoppedRunModel, FindsEveryStopThatPassesForPatched) {
  std::mt19937_64 rng(7);
  const Bytes zeros(64, 0);
  const Bytes pattern = randomBytes(rng, 64);
  const Bytes big = randomBytes(rng, kMiB + kMiB / 2);
  const uint64_t kMoved = big.size() - 1000;
  const Bytes shifted = joined(slice(big, 0, 1000), slice(big, 0, kMoved));
  const Bytes twoChanged = with(with(zeros, 0, {'A'}), 40, {'B'});
  const Bytes cut = with(Bytes(32, 0), 10, {'C'});
  const Bytes grown = with(with(Bytes(16, 0), 0, {'A'}), 16, Bytes(16, 0));
  const struct {
    const char* name;
    Bytes old;
    Bytes fresh;
    ContainerBuilder container;
    const char* found;  // part of the finding; "" for none
  } cases[] = {
      {"a region over the first of two Writes", zeros, twoChanged,
       ContainerBuilder().checkContent(0, {'A'}).writeAbsolute(0, {'A'}).writeAbsolute(40, {'B'}),
       "stopped command 1 (op 10 at stream offset 49), 1 of its 1 bytes at 0 landed"},
      {"the region over the byte written last", zeros, twoChanged,
       ContainerBuilder().checkContent(40, {'B'}).writeAbsolute(0, {'A'}).writeAbsolute(40, {'B'}),
       ""},
      {"a region inside a Write, before its last byte", zeros, with(zeros, 10, bytesOf("WXYZ")),
       ContainerBuilder().checkContent(10, {'W'}).writeAbsolute(10, bytesOf("WXYZ")),
       "1 of its 4 bytes at 10 landed"},
      {"a Resize that shrinks after the last Write", zeros, cut,
       ContainerBuilder().checkContent(10, {'C'}).writeAbsolute(10, {'C'}).resize(32),
       "1 of its 1 bytes at 10 landed"},
      {"the Resize that shrinks before the Write", zeros, cut,
       ContainerBuilder().checkContent(10, {'C'}).resize(32).writeAbsolute(10, {'C'}), ""},
      {"a Resize that grows before the last Write", Bytes(16, 0), grown,
       ContainerBuilder().checkContent(16, Bytes(16, 0)).resize(32).writeAbsolute(0, {'A'}),
       "16 of its 16 bytes at 16 landed"},
      {"the Resize that grows last, a region at NEW's end", Bytes(16, 0), grown,
       ContainerBuilder().checkContent(16, Bytes(16, 0)).writeAbsolute(0, {'A'}).resize(32), ""},
      {"a Write past the end leaves zeros in its gap at once", Bytes(16, 0),
       with(with(Bytes(16, 0), 0, {'A'}), 32, {'Z'}),
       ContainerBuilder()
           .checkContent(16, Bytes(16, 0))
           .writeAbsolute(32, {'Z'})
           .writeAbsolute(0, {'A'}),
       "1 of its 1 bytes at 32 landed"},
      {"a Move upward: its first byte lands first", pattern,
       with(pattern, 0, slice(pattern, 32, 8)),
       ContainerBuilder().checkContent(0, slice(pattern, 32, 1)).move(32, 0, 8),
       "1 of its 8 bytes at 0 landed"},
      {"a Move upward: its last byte lands last", pattern, with(pattern, 0, slice(pattern, 32, 8)),
       ContainerBuilder().checkContent(7, slice(pattern, 39, 1)).move(32, 0, 8), ""},
      {"a Move downward: its top piece lands first", big, shifted,
       ContainerBuilder().checkContent(shifted.size() - 1, {shifted.back()}).move(0, 1000, kMoved),
       "of its 1048576 bytes"},
      {"a Move downward: the top of its lowest piece lands last", big, shifted,
       ContainerBuilder()
           .checkContent(1000 + (kMoved - 1) % kMiB, {shifted[1000 + (kMoved - 1) % kMiB]})
           .move(0, 1000, kMoved),
       ""},
      {"OLD holds every region", zeros, twoChanged,
       ContainerBuilder().checkContent(20, {0}).writeAbsolute(0, {'A'}).writeAbsolute(40, {'B'}),
       "OLD is taken for patched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContainerBuilder container = c.container;
    Bytes patch = container.end().build();
    stops::Findings found = stops::findFalseFinish(patch, 0, c.old, c.fresh);
    if (*c.found == '\0') {
      EXPECT_EQ(found.falseFinish, "");
    } else {
      EXPECT_NE(found.falseFinish.find(c.found), std::string::npos) << found.falseFinish;
    }
    EXPECT_GT(found.stopPoints, 0u);
    EarlyMatch early = earlyMatchIn(patch, 0, c.old);
    bool oldMatches = found.falseFinish == "OLD is taken for patched";
    EXPECT_EQ(early.followed, !oldMatches);
    EXPECT_EQ(early.found, *c.found != '\0' && !oldMatches);
  }
}

// What planFinish decides for the Moves it is given: the highest differing
// byte that no Move gives NEW's value, else one a Move gives up.
struct FinishCase {
  const char* name;
  Bytes old;
  Bytes fresh;
  std::vector<Copy> moves;
  FinishMark mark;
  uint64_t lastByte;
  bool deferred;
  bool cutMove;
  bool movesDropped;
  std::vector<Copy> movesAfter;
};

TEST(FinishPlan, TheByteWrittenLast) {
  std::mt19937_64 rng(17);
  Bytes r = randomBytes(rng, 4096);
  // Every byte differs from the one 1000 and 1001 places further on.
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(i * 7 + (i / 251) * 3);
  Bytes head(1000);
  for (size_t i = 0; i < head.size(); ++i) head[i] = static_cast<uint8_t>(~r[i]);
  // A block shifted up over the rest, its top byte left as OLD held it.
  Bytes shiftedTopKept = joined(head, slice(r, 0, 3096));
  shiftedTopKept.back() = r.back();
  Bytes deleted = joined(slice(r, 0, 1000), slice(r, 2000, 2096));
  Bytes topAlike = r;  // the deleted block's end: OLD's byte there is NEW's
  topAlike[3095] = topAlike[4095];
  Bytes deletedTopAlike = joined(slice(topAlike, 0, 1000), slice(topAlike, 2000, 2096));
  Bytes zeroHead = with(r, 0, Bytes(64, 0));
  Bytes overlapping = r;  // Moves to [0, 100) and then [50, 150)
  std::copy(r.begin() + 2000, r.begin() + 2100, overlapping.begin());
  std::copy(r.begin() + 3000, r.begin() + 3100, overlapping.begin() + 50);
  const FinishCase cases[] = {
      {"the highest differing byte, no Move",
       r,
       with(with(r, 100, {1}), 3000, {2}),
       {},
       FinishMark::LastByte,
       3000,
       false,
       false,
       false,
       {}},
      {"a Move set the top byte wrong where OLD held NEW's: the next goes last",
       r,
       shiftedTopKept,
       {{1000, 0, 3096}},
       FinishMark::LastByte,
       999,
       true,
       false,
       false,
       {{1000, 0, 3096}}},
      {"a deleted block: the Move gives up its last byte",
       r,
       deleted,
       {{1000, 2000, 2096}},
       FinishMark::LastByte,
       3095,
       false,
       true,
       false,
       {{1000, 2000, 2095}}},
      {"a deleted block whose end OLD holds: the Move is split",
       topAlike,
       deletedTopAlike,
       {{1000, 2000, 2096}},
       FinishMark::LastByte,
       3094,
       false,
       true,
       false,
       {{1000, 2000, 2094}, {3095, 4095, 1}}},
      {"a Move downward gives up its top byte",
       r,
       joined(joined(slice(r, 0, 1000), slice(r, 0, 3000)), slice(r, 4000, 96)),
       {{1000, 0, 3000}},
       FinishMark::LastByte,
       3999,
       false,
       true,
       false,
       {{1000, 0, 2999}}},
      {"two Moves write one byte: only the other bytes serve",
       r,
       overlapping,
       {{0, 2000, 100}, {50, 3000, 100}},
       FinishMark::LastByte,
       149,
       false,
       true,
       false,
       {{0, 2000, 100}, {50, 3000, 99}}},
      {"OLD followed by zeros: the Moves are dropped",
       zeroHead,
       joined(zeroHead, Bytes(64, 0)),
       {{4096, 0, 64}},
       FinishMark::GrowLast,
       0,
       false,
       false,
       true,
       {}},
      {"NEW longer, its end zeros no command writes",
       r,
       joined(with(r, 10, {1}), Bytes(100, 0)),
       {},
       FinishMark::GrowLast,
       0,
       false,
       false,
       false,
       {}},
      {"NEW longer, ending in a byte to write",
       r,
       joined(r, Bytes(100, 5)),
       {},
       FinishMark::LastByte,
       4195,
       false,
       false,
       false,
       {}},
      {"NEW is OLD cut short",
       r,
       slice(r, 0, 2000),
       {},
       FinishMark::None,
       0,
       false,
       false,
       false,
       {}},
  };
  for (const FinishCase& c : cases) {
    SCOPED_TRACE(c.name);
    MappedPair files(c.old, c.fresh);
    std::vector<CheckRegion> regions;
    bool identical = false;
    uint64_t differingEnd = 0;
    chooseCheckRegions(files.old(), files.fresh(), &regions, &identical, 0, nullptr, &differingEnd);
    std::vector<Copy> moves = c.moves;
    Replay replay;
    replayMoves(c.old.size(), moves, &replay);
    FinishPlan plan = planFinish(files.old(), files.fresh(), differingEnd, &moves, &replay);
    EXPECT_EQ(plan.mark, c.mark);
    if (c.mark == FinishMark::LastByte) {
      EXPECT_EQ(plan.lastByte, c.lastByte);
    }
    EXPECT_EQ(plan.deferred, c.deferred);
    EXPECT_EQ(plan.cutMove, c.cutMove);
    EXPECT_EQ(plan.movesDropped, c.movesDropped);
    ASSERT_EQ(moves.size(), c.movesAfter.size());
    for (size_t i = 0; i < moves.size(); ++i) {
      EXPECT_EQ(moves[i].destination, c.movesAfter[i].destination) << i;
      EXPECT_EQ(moves[i].source, c.movesAfter[i].source) << i;
      EXPECT_EQ(moves[i].length, c.movesAfter[i].length) << i;
    }
    // The replay is that of the Moves as they now are.
    Replay again;
    replayMoves(c.old.size(), moves, &again);
    EXPECT_EQ(again.size, replay.size);
    EXPECT_EQ(again.pieces.size(), replay.pieces.size());
  }
}

// The highest position where NEW differs from what the target holds
// before patching, as the check block's pass over both files gives it.
TEST(FinishPlan, WhereTheTargetLastDiffersFromNew) {
  std::mt19937_64 rng(23);
  const Bytes old = randomBytes(rng, 300000);
  const struct {
    const char* name;
    Bytes fresh;
    uint64_t end;
  } cases[] = {
      {"OLD itself", old, 0},
      {"one byte changed", with(old, 1234, {static_cast<uint8_t>(~old[1234])}), 1235},
      {"changes throughout, the last one skipped by the sample's stride",
       [&] {
         Bytes b = old;
         for (size_t i = 0; i < 290000; i += 37) b[i] ^= 1;
         b[290001] ^= 1;
         return b;
       }(),
       290002},
      {"cut short", slice(old, 0, 1000), 0},
      {"followed by zeros", joined(old, Bytes(5000, 0)), 0},
      {"followed by zeros and a byte", joined(joined(old, Bytes(5000, 0)), {1}), 305001},
      {"followed by a byte and zeros", joined(joined(old, {1}), Bytes(5000, 0)), 300001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MappedPair files(old, c.fresh);
    std::vector<CheckRegion> regions;
    bool identical = false;
    uint64_t end = 99;
    chooseCheckRegions(files.old(), files.fresh(), &regions, &identical, 0, nullptr, &end);
    EXPECT_EQ(end, c.end);
  }
}

// Patches built for pairs of each shape: they follow the writing rules,
// no stop point of a run passes for patched, and the plan says how.
TEST(StopProofPatches, EveryStopPointOfEveryShape) {
  std::mt19937_64 rng(31);
  const Bytes text = structuredBytes(rng, 256 << 10);
  const Bytes noise = randomBytes(rng, 768 << 10);
  const Bytes large = randomBytes(rng, 3 * kMiB);
  Bytes changed = text;
  for (size_t i = 0; i < 16; ++i) changed[(i * 16411) % changed.size()] ^= 0x5A;
  Bytes swapped = text;
  std::swap_ranges(swapped.begin() + 1000, swapped.begin() + 9000, swapped.begin() + 100000);
  Bytes deleted = text;
  deleted.erase(deleted.begin() + 5000, deleted.begin() + 25000);
  Bytes shorter = slice(text, 0, 200000);
  shorter[150000] ^= 1;
  const struct {
    const char* name;
    Bytes old;
    Bytes fresh;
    FinishMark mark;
  } cases[] = {
      {"16 bytes changed and 768 KiB appended", text, joined(changed, noise), FinishMark::LastByte},
      {"a block deleted", text, deleted, FinishMark::LastByte},
      {"two blocks swapped", text, swapped, FinishMark::LastByte},
      {"bytes inserted before 3 MiB", large, joined(slice(noise, 0, 100), large),
       FinishMark::LastByte},
      {"NEW shorter and changed", text, shorter, FinishMark::LastByte},
      {"OLD followed by zeros", text, joined(text, Bytes(5000, 0)), FinishMark::GrowLast},
      {"NEW a prefix of OLD", text, slice(text, 0, 1000), FinishMark::None},
      {"OLD = NEW", text, text, FinishMark::None},
      {"NEW empty", text, {}, FinishMark::None},
      {"OLD empty", {}, slice(noise, 0, 5000), FinishMark::LastByte},
  };
  const std::string kStub = "stub: the patcher executable stands here\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir.file("old"), c.old);
    writeFile(dir.file("new"), c.fresh);
    writeFile(dir.file("stub"), Bytes(kStub.begin(), kStub.end()));
    BuildRequest request;
    request.oldPath = dir.file("old");
    request.newPath = dir.file("new");
    request.stubPath = dir.file("stub");
    request.outputPath = dir.file("patch");
    request.tempDirectory = dir.path();
    BuildReport report;
    Status status = buildPatch(request, &report);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(report.plan.finish.mark, c.mark);
    Bytes patch = readFile(dir.file("patch"));
    EXPECT_EQ(rules::check(patch, kStub.size(), c.old, c.fresh, /*guarded=*/true), "");
    stops::Findings found = stops::findFalseFinish(patch, kStub.size(), c.old, c.fresh);
    EXPECT_EQ(found.falseFinish, "");
    EarlyMatch early = earlyMatchIn(patch, kStub.size(), c.old);
    EXPECT_EQ(early.followed, c.old != c.fresh);
    EXPECT_FALSE(early.found);
  }
}

// Random edits of a program-like file: bytes inserted, blocks moved and
// deleted, runs of zeros written, bytes changed, the end cut off. Some of them put a byte OLD already had
// right under a Move that gets it wrong at the top, so that the stretch
// written last lies below others; check still streams those Writes, and no
// stop point passes for patched.
TEST(StopProofPatches, RandomEditsAndTheStretchWrittenLast) {
  const std::string kStub = "stub\n";
  int deferred = 0;
  int cut = 0;
  for (int seed = 0; seed < 30; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(1000 + seed);
    Bytes old = structuredBytes(rng, 100000 + rng() % 500000);
    Bytes fresh = old;
    for (int e = 1 + static_cast<int>(rng() % 8); e > 0; --e) {
      size_t at = rng() % (fresh.size() + 1);
      size_t n = std::min<size_t>(1 + rng() % 30000, fresh.size() - at);
      auto from = [&](size_t k) { return fresh.begin() + static_cast<long>(k); };
      switch (rng() % 6) {
        case 0: {  // fresh bytes inserted
          Bytes inserted = randomBytes(rng, 1 + rng() % 30000);
          fresh.insert(from(at), inserted.begin(), inserted.end());
          break;
        }
        case 1: {  // a block moved
          Bytes block(from(at), from(at + n));
          fresh.erase(from(at), from(at + n));
          size_t to = rng() % (fresh.size() + 1);
          fresh.insert(from(to), block.begin(), block.end());
          break;
        }
        case 2:  // a run of zeros
          std::fill(from(at), from(at + n), 0);
          break;
        case 3:  // bytes changed
          for (size_t i = at; i < std::min(fresh.size(), at + 10 * n); i += 5 + rng() % 200) {
            fresh[i] = static_cast<uint8_t>(rng());
          }
          break;
        case 4:  // the end cut off
          fresh.resize(at);
          break;
        default:  // a block deleted
          fresh.erase(from(at), from(at + n));
          break;
      }
    }
    TempDir dir;
    writeFile(dir.file("old"), old);
    writeFile(dir.file("new"), fresh);
    writeFile(dir.file("stub"), Bytes(kStub.begin(), kStub.end()));
    BuildRequest request;
    request.oldPath = dir.file("old");
    request.newPath = dir.file("new");
    request.stubPath = dir.file("stub");
    request.outputPath = dir.file("patch");
    request.tempDirectory = dir.path();
    BuildReport report;
    Status status = buildPatch(request, &report);
    ASSERT_TRUE(status.ok()) << status.message;
    const FinishPlan& finish = report.plan.finish;
    if (finish.deferred) ++deferred;
    if (finish.cutMove) ++cut;
    Bytes patch = readFile(dir.file("patch"));
    EXPECT_EQ(rules::check(patch, kStub.size(), old, fresh, /*guarded=*/true), "");
    EXPECT_EQ(stops::findFalseFinish(patch, kStub.size(), old, fresh).falseFinish, "");
    CheckRequest ask;
    ask.patchPath = dir.file("patch");
    ask.filePath = dir.file("old");
    ask.tempDirectory = dir.path();
    CheckReport checked;
    status = checkPatch(ask, &checked);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(checked.verdict, CheckVerdict::MadeFor);
    if (report.stats.commands.writes + report.stats.commands.fills > 0) {
      EXPECT_TRUE(checked.tailStreamed) << "the Writes after the Moves were held";
    }
  }
  EXPECT_GT(deferred, 0);
  EXPECT_GT(cut, 0);
}

}  // namespace
