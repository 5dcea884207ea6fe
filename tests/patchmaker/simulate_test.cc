// The simulated run against the engine: the result check works out without
// writing (builder/simulate.h) must be what the patcher leaves, outcome and
// bytes, for the cases where the target position decides where a relative
// Write lands, and for random containers from the fuzz model.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "builder/build.h"
#include "builder/extents.h"
#include "builder/inspect.h"
#include "builder/simulate.h"
#include "builder/verify.h"
#include "engine/patcher.h"
#include "engine/sha256.h"
#include "random_container.h"
#include "tests/support/extent_model.h"
#include "testutil.h"

namespace {

// Traced through the steps below: the File piece covers [0,100) from source 1000, the Fill takes
// [10,15) out of it, and the Stored piece at 50 takes its tail from 50 on and reaches 110, giving
// four pieces in all.
TEST(ExtentMap, AssignEraseAndCollectKeepPiecesApart) {
  ExtentMap map;
  map.assign(0, Extent{100, ExtentKind::File, 0, 1000});
  map.assign(10, Extent{5, ExtentKind::Fill, 0xAA, 0});
  map.assign(50, Extent{60, ExtentKind::Stored, 0, 7});  // past the file piece
  std::vector<ExtentMap::Piece> pieces;
  // Collects from 8 for 50 bytes, [8,58), so the first piece starts mid-File and the last stops 8
  // bytes into the Stored one.
  map.collect(8, 50, &pieces);
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0].first, 8u);
  EXPECT_EQ(pieces[0].second.length, 2u);
  // Starting 8 bytes into a piece that reads from 1000 moves its source on by 8 as well.
  EXPECT_EQ(pieces[0].second.from, 1008u);  // cut: the source moves along
  EXPECT_EQ(pieces[1].second.kind, ExtentKind::Fill);
  EXPECT_EQ(pieces[2].first, 15u);
  EXPECT_EQ(pieces[2].second.from, 1015u);
  EXPECT_EQ(pieces[2].second.length, 35u);
  EXPECT_EQ(pieces[3].first, 50u);
  EXPECT_EQ(pieces[3].second.length, 8u);
  EXPECT_EQ(pieces[3].second.from, 7u);

  // Drops [12,52) from the 110 bytes held, so the lengths collected afterwards add up to 70 and no
  // piece covers the hole.
  map.erase(12, 40);  // leaves a hole
  map.collect(0, 200, &pieces);
  uint64_t covered = 0;
  for (const auto& p : pieces) covered += p.second.length;
  EXPECT_EQ(covered, 110u - 40u);
  // After the erase, the Stored piece starts at 52 and its source has moved on by the 2 bytes cut
  // from its front, from 7 to 9; cutting at 60 leaves it 8 bytes long.
  map.truncate(60);
  map.collect(0, 200, &pieces);
  EXPECT_EQ(pieces.back().first + pieces.back().second.length, 60u);
  EXPECT_EQ(pieces.back().first, 52u);
  EXPECT_EQ(pieces.back().second.from, 9u);
}

// The tree against the plain map of pieces, operation by operation: the
// cases where a Move meets itself, a piece's middle or the end, then
// random lists of operations (tests/support/extent_model.h reads them).
TEST(ExtentTree, AgreesWithThePlainMapOfPieces) {
  // Encodes one operation as its code byte followed by each field as two little-endian bytes, the
  // form the model reads.
  auto op = [](uint8_t code, std::vector<uint16_t> fields) {
    Bytes b{code};
    for (uint16_t f : fields) {
      b.push_back(static_cast<uint8_t>(f));
      b.push_back(static_cast<uint8_t>(f >> 8));
    }
    return b;
  };
  // Concatenates several encoded operations into one list, in order.
  auto join = [](std::vector<Bytes> ops) {
    Bytes all;
    for (const Bytes& o : ops) all.insert(all.end(), o.begin(), o.end());
    return all;
  };
  // Op codes: 0 mod 5 assigns (kind from code / 5), 1 or 2 moves, 3
  // truncates, 4 grows (0x84 reclaims).
  const Bytes file = op(5, {0, 999});     // [0, 1000) of the file
  const Bytes fill = op(10, {100, 49});   // [100, 150) filled
  const Bytes stored = op(15, {400, 9});  // [400, 410) from the stream
  const struct {
    const char* name;
    Bytes ops;
  } cases[] = {
      {"a Move upward onto itself", join({file, fill, op(1, {90, 120, 200})})},
      {"a Move downward onto itself", join({file, fill, stored, op(1, {120, 95, 400})})},
      {"a Move past the end, zeros after what it holds",
       join({file, stored, op(1, {900, 1000, 500})})},
      {"a Move into a gap past the end", join({file, op(1, {0, 1000, 10}), op(1, {5, 1010, 3})})},
      {"a piece cut in its middle, twice",
       join({file, fill, op(3, {125}), op(4, {30}), op(10, {120, 2})})},
      {"pieces shared by Moves, then cut and reclaimed",
       join({file, fill, op(1, {0, 150, 150}), op(1, {0, 300, 300}), op(3, {450}), op(0x84, {0}),
             stored, op(1, {10, 20, 400})})},
      {"everything cut", join({file, fill, op(3, {0}), op(1, {0, 0, 5})})},
  };
  // check returns an empty string when the tree and the plain map agree after every operation, and
  // a description otherwise.
  for (const auto& c : cases) {
    EXPECT_EQ(extent_model::check(c.ops.data(), c.ops.size()), "") << c.name;
  }
  // A fixed seed, so the same 300 lists, each 3 to 402 bytes long, are checked on every run; the
  // first disagreement stops the test.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 300; ++i) {
    Bytes ops = randomBytes(rng, 3 + rng() % 400);
    ASSERT_EQ(extent_model::check(ops.data(), ops.size()), "") << "random list " << i;
  }
}

// Many Moves of the same large range cost the tree a logarithm each: the
// memory it holds follows the commands, not the pieces each Move carries.
TEST(ExtentTree, HoldsAFewNodesPerMoveOfManyPieces) {
  // Starts from 2000 one-byte Stored pieces at odd positions 1 to 3999, each with its own source,
  // so a 4000-byte range holds 2000 pieces separated by gaps.
  ExtentTree tree;
  ExtentMap map;
  for (uint64_t i = 0; i < 2000; ++i) {
    Extent e{1, ExtentKind::Stored, 0, i};
    tree.assign(2 * i + 1, e);
    map.assign(2 * i + 1, e);
  }
  // Alternately copies the 4000-byte range between 0 and 8000 and back, 200 times, applied the
  // same way to the tree and the map.
  for (int i = 0; i < 200; ++i) {
    uint64_t from = i % 2 == 0 ? 0 : 8000;
    uint64_t to = i % 2 == 0 ? 8000 : 0;
    tree.move(from, 4000, to, 4000);
    map.move(from, 4000, to, 4000);
  }
  // Both must describe the same contents over the first 12000 bytes, which cover every position
  // the Moves reach.
  EXPECT_EQ(extent_model::compare(tree, map, 12000), "");
  // The result holds at least twice the starting pieces, since every Move copies all 2000 of them.
  EXPECT_GE(tree.pieces(), 4000u);
  tree.reclaim();
  // After reclaim, what the tree holds stays below the 2000 starting pieces plus 256 per Move (4
  // times 64), 53200 in all, far fewer than 2000 copied pieces per Move would need.
  EXPECT_LT(tree.held(), 2000u + 200u * 4 * 64);
}

// What one engine run left: how it ended and the target's bytes afterwards.
struct EngineRun {
  RunOutcome outcome = RunOutcome::NotRun;
  Bytes result;
};

// Writes the target and the patch to fixed names in dir, so each call replaces the files of the
// call before; the paths are widened byte by byte.
EngineRun runEngine(const TempDir& dir, const Bytes& target, const Bytes& patch) {
  writeFile(dir.file("engine-target"), target);
  writeFile(dir.file("patch"), patch);
  Patcher patcher;
  std::string t = dir.file("engine-target");
  std::string p = dir.file("patch");
  patcher.setTargetPath(std::wstring(t.begin(), t.end()));
  patcher.setContainerPath(std::wstring(p.begin(), p.end()));
  patcher.setMessageSink(discardMessages, nullptr);
  // The return value is not needed: outcome() says how the run ended, and the target is read back
  // whatever it was.
  patcher.apply();
  return EngineRun{patcher.outcome(), readFile(t)};
}

// resultEquals on a completed run against what the engine left, and
// against the same with one byte changed (first, middle, last) and with a
// byte more: only the first may compare equal.
std::string compareResultWith(const TempDir& dir, const Simulation& run,
                              const CommandStream& stream, const platform::Mapping& view,
                              const Bytes& engineResult) {
  // The case with an empty name must compare equal; every named case must not.
  std::vector<std::pair<std::string, Bytes>> cases = {{"", engineResult}};
  // Flips one bit in the first, middle and last byte, so a change is caught wherever it falls.
  for (size_t at : {size_t{0}, engineResult.size() / 2, engineResult.size() - 1}) {
    // An empty result has no byte to change; the break comes before any index is used.
    if (engineResult.empty()) break;
    Bytes changed = engineResult;
    changed[at] ^= 0x20;
    cases.push_back({"byte " + std::to_string(at) + " changed", changed});
  }
  // A result one byte longer must also be rejected, so the size counts as well as the bytes.
  Bytes longer = engineResult;
  longer.push_back(0);
  cases.push_back({"a byte more", longer});
  for (const auto& [name, expected] : cases) {
    writeFile(dir.file("expected"), expected);
    platform::Mapping want;
    std::string error;
    // resultEquals compares against a mapping, so each expected result is written out and mapped
    // in turn.
    if (!platform::mapFile(dir.file("expected"), &want, &error)) return "cannot open: " + error;
    bool equal = resultEquals(run, stream, view, want);
    platform::unmapFile(&want);
    // Names the case whose answer went the wrong way.
    if (equal != name.empty()) {
      return name.empty() ? "resultEquals differs from the engine's result"
                          : "resultEquals takes the result with " + name + " for equal";
    }
  }
  return "";
}

// Simulates the patch over target, with every command mapped and with the
// tail streamed where it qualifies, and compares both with the engine's
// run; returns a description of the first difference, or "". ended
// receives the engine's outcome, streamed whether the tail was streamed.
std::string compareWithEngine(const TempDir& dir, const Bytes& target, const Bytes& container,
                              RunOutcome* ended = nullptr, bool* streamed = nullptr) {
  // The engine gets the container behind the five bytes of "stub ", in front of it as a stub would
  // be.
  Bytes patch = bytesOf("stub ");
  patch.insert(patch.end(), container.begin(), container.end());
  EngineRun engine = runEngine(dir, target, patch);
  if (ended != nullptr) *ended = engine.outcome;

  // The simulation reads its own copy of the target, since the engine run has already rewritten
  // engine-target.
  writeFile(dir.file("sim-target"), target);
  std::string error;
  PatchFile file;
  platform::Mapping view;
  // Opens the patch file that runEngine just wrote, so the engine run has to come first.
  Status opened = openPatchFile(dir.file("patch"), &file);
  if (!opened.ok()) return "cannot open: " + opened.message;
  if (!platform::mapFile(dir.file("sim-target"), &view, &error)) {
    return "cannot open: " + error;
  }
  std::string difference;
  // The same patch is simulated both ways, and each must match the engine on its own.
  for (TailMode mode : {TailMode::Mapped, TailMode::Streamed}) {
    std::string way = mode == TailMode::Mapped ? "mapped: " : "streamed: ";
    Simulation run;
    // The largest possible limit, so the run is never given up as too fragmented.
    simulatePatch(file.stream, view, UINT64_MAX, &run, mode);
    // Mapped mode keeps every command in the map, so a streamed tail there is a failure by itself.
    if (mode == TailMode::Mapped && run.tail.used) {
      difference = "the tail was streamed where it should be mapped";
      break;
    }
    // Only the Streamed pass reports whether the tail was streamed.
    if (streamed != nullptr && mode == TailMode::Streamed) *streamed = run.tail.used;
    // Positions and sizes alone give the same run where commands run.
    RunShape shape = traceRun(file.stream, view.size, run.detection.position);
    // Skipped when already patched, since no command ran to shape the result.
    bool ran = run.outcome != RunOutcome::AlreadyPatched;
    if (ran &&
        (shape.outcome != run.outcome || shape.size != run.size || shape.peakSize != run.peakSize ||
         shape.content != run.content || shape.stoppedAt != run.stoppedAt)) {
      difference = way + "the run's shape is not the simulation's";
      break;
    }
    if (run.outcome != engine.outcome) {
      difference = way + "outcome " + std::to_string(static_cast<int>(run.outcome)) +
                   " where the engine ends with " +
                   std::to_string(static_cast<int>(engine.outcome));
    } else if (run.outcome == RunOutcome::Patched || run.outcome == RunOutcome::AlreadyPatched) {
      ResultDigest digest;
      digestResult(run, file.stream, view, &digest);
      uint8_t want[32];
      sha256(engine.result.data(), engine.result.size(), want);
      // The four byte counts of the digest must add up to the result's size, so each byte is
      // hashed once, none twice and none left out.
      uint64_t hashed = digest.bytes[0] + digest.bytes[1] + digest.bytes[2] + digest.bytes[3];
      // Checked from the cheapest to the dearest: size, digest, byte count, then the full
      // comparison with changed copies.
      if (run.size != engine.result.size()) {
        difference = way + "size " + std::to_string(run.size) + " where the engine leaves " +
                     std::to_string(engine.result.size());
      } else if (std::memcmp(digest.digest, want, 32) != 0) {
        difference = way + "the result's digest differs from the engine's";
      } else if (hashed != run.size) {
        difference = way + "the pieces counted hold " + std::to_string(hashed) + " bytes";
      } else {
        difference = compareResultWith(dir, run, file.stream, view, engine.result);
        if (!difference.empty()) difference = way + difference;
      }
    }
    if (!difference.empty()) break;
  }
  platform::unmapFile(&view);
  closePatchFile(&file);
  return difference;
}

// Returns n bytes of b from from; callers keep from + n within b.
Bytes slice(const Bytes& b, size_t from, size_t n) {
  return Bytes(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(from + n));
}

// Where the previous operation leaves the target decides where a relative
// Write lands: after the detection of each kind, after Moves both ways and
// across chunks, after Fills and Resizes.
TEST(Simulation, RelativeWritesLandWhereTheEngineLeavesThePosition) {
  // A fixed seed, so the 3000-byte target is the same on every run.
  std::mt19937_64 rng(5);
  const Bytes target = randomBytes(rng, 3000);
  const Bytes data = bytesOf("XYZ");
  const Bytes wrong(32, 0x11);
  // Moves of 2 MiB and more in the cases below span more than one chunk.
  const uint64_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    ContainerBuilder container;
    // Cleared for cases whose raw bytes must stay last, a cut-short block or an unknown op, so no
    // End is added after them.
    bool closeWithEnd = true;
  };
  std::vector<Case> cases = {
      {"no check block: from 0", ContainerBuilder().writeRelative(5, data)},
      {"a region that differs: past it",
       ContainerBuilder().check(100, 50, wrong).writeRelative(1, data)},
      {"a matching region, then one that differs: past the second",
       ContainerBuilder()
           .checkContent(10, slice(target, 10, 20))
           .check(400, 8, wrong)
           .writeRelative(0, data)},
      {"a region past the end: at the end",
       ContainerBuilder().check(2990, 50, wrong).writeRelative(2, data)},
      {"a region beyond the end: at its offset",
       ContainerBuilder().check(5000, 10, wrong).writeRelative(0, data)},
      {"an empty region beyond the end that differs: at its offset",
       ContainerBuilder().check(4000, 0, wrong).writeRelative(3, data)},
      {"a region at 2^63: where the target stood", ContainerBuilder()
                                                       .checkContent(0, slice(target, 0, 7))
                                                       .check(uint64_t{1} << 63, 4, wrong)
                                                       .writeRelative(1, data)},
      {"the check block cut short after a match",
       ContainerBuilder().checkContent(0, slice(target, 0, 7)).raw(Bytes{0x01, 0x00}), false},
      {"an unknown op after matching regions: patched",
       ContainerBuilder().checkContent(30, slice(target, 30, 9)).raw(Bytes{0x7F}), false},
      {"a backward Move of 2.5 MiB: its lowest piece",
       ContainerBuilder().move(0, 100, 2 * kMiB + kMiB / 2).writeRelative(0, data)},
      {"a backward Move of exactly 2 MiB",
       ContainerBuilder().move(10, 20, 2 * kMiB).writeRelative(4, data)},
      {"a forward Move: its end", ContainerBuilder().move(1000, 10, 500).writeRelative(0, data)},
      {"a Move onto itself: unchanged",
       ContainerBuilder().writeAbsolute(70, data).move(5, 5, 100).writeRelative(1, data)},
      {"an empty Move: unchanged",
       ContainerBuilder().writeAbsolute(70, data).move(5, 9, 0).writeRelative(1, data)},
      {"a Move from past the end reads zeros",
       ContainerBuilder().move(2900, 2950, 400).writeRelative(0, data)},
      {"an empty Fill: at its offset", ContainerBuilder().fill(5000, 0, 7).writeRelative(0, data)},
      {"a Fill of 2^63 or more writes nothing",
       ContainerBuilder().fill(100, uint64_t{1} << 63, 7).writeRelative(2, data)},
      {"a Fill: its end", ContainerBuilder().fill(10, 100, 0xEE).writeRelative(1, data)},
      {"a Resize that cuts: the position past the end",
       ContainerBuilder().writeAbsolute(2500, data).resize(1000).writeRelative(0, data)},
      {"a Resize that grows with zeros", ContainerBuilder().resize(5000).writeRelative(1, data)},
      {"a Check between Writes is passed over",
       ContainerBuilder().writeAbsolute(40, data).check(0, 3000, wrong).writeRelative(1, data)},
      {"a relative step that reaches 2^63 fails",
       ContainerBuilder().writeAbsolute(10, data).write(0x1E, (uint64_t{1} << 63) - 5, data)},
      {"a Move to 2^63 fails",
       ContainerBuilder().writeAbsolute(10, data).move(0, (uint64_t{1} << 63) - 2, 5)},
      {"an unknown command fails", ContainerBuilder().writeAbsolute(10, data).raw(Bytes{0x05}),
       false},
  };
  // One directory for all cases; each comparison replaces the files of the one before.
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // end() changes the builder, hence the cases are walked by non-const reference.
    if (c.closeWithEnd) c.container.end();
    EXPECT_EQ(compareWithEngine(dir, target, c.container.build()), "");
  }
}

// The Writes and Fills after the last Move are streamed into the hash
// where they land upward, one after another, and the run ends; anything
// else keeps every command in the map. Both give the engine's result.
TEST(Simulation, StreamsTheTailOnlyWhereItLandsUpward) {
  // A fixed seed, so the 3000-byte target is the same on every run.
  std::mt19937_64 rng(15);
  const Bytes target = randomBytes(rng, 3000);
  const Bytes data = bytesOf("XYZ");
  const Bytes wrong(32, 0x11);
  const uint64_t kMiB = 1 << 20;
  // 2^63, the position that commands reaching it make fail.
  const uint64_t kTop = uint64_t{1} << 63;
  struct Case {
    const char* name;
    ContainerBuilder container;
    // Whether the Streamed pass is expected to stream the tail.
    bool streamed;
    bool closeWithEnd = true;
  };
  // Every case built on it starts with one Move, so what follows is the tail after the last Move.
  auto moved = [] { return ContainerBuilder().move(0, 10, 100); };
  std::vector<Case> cases = {
      {"relative Writes after a backward Move",
       ContainerBuilder()
           .move(0, 100, 2000)
           .writeRelative(0, data)
           .writeRelative(7, data)
           .writeAbsolute(2500, data),
       true},
      {"relative Writes after a backward Move across chunks",
       ContainerBuilder().move(0, 100, 2 * kMiB + 77).writeRelative(3, data).writeRelative(0, data),
       true},
      {"relative Writes after a forward Move",
       ContainerBuilder().move(1000, 10, 500).writeRelative(0, data).writeRelative(1, data), true},
      {"a Move onto itself leaves the position",
       ContainerBuilder().writeAbsolute(700, data).move(5, 5, 100).writeRelative(1, data), true},
      {"Writes before the last Move stay with the Moves",
       ContainerBuilder()
           .writeAbsolute(500, Bytes(50, 0x33))
           .move(400, 2000, 300)
           .move(0, 1, 10)
           .writeRelative(2, data),
       true},
      {"a Write past the end leaves a gap of zeros",
       moved().writeAbsolute(2990, data).writeAbsolute(3500, data), true},
      {"a relative Write past the end", moved().writeAbsolute(2999, data).writeRelative(400, data),
       true},
      {"Fills among Writes",
       moved().fill(200, 50, 0xEE).writeRelative(0, data).fill(3100, 20, 0x44), true},
      {"an empty Fill sets the position",
       moved().writeAbsolute(300, data).fill(1000, 0, 7).writeRelative(1, data), true},
      {"a Resize that shrinks at the end", moved().writeAbsolute(300, data).resize(1200), true},
      {"a Resize that grows at the end", moved().writeAbsolute(300, data).resize(4000), true},
      {"a Resize that cuts, then a Write below the cut",
       moved().writeAbsolute(300, data).resize(1000).writeAbsolute(500, data), true},
      {"a Resize that cuts, then Writes over the zeros past it",
       moved()
           .writeAbsolute(300, data)
           .resize(1000)
           .writeAbsolute(1500, data)
           .resize(2500)
           .writeAbsolute(2600, data),
       true},
      {"Checks and the result digest are passed over",
       moved()
           .writeAbsolute(300, data)
           .check(100, 10, wrong)
           .writeRelative(0, data)
           .check(0, 3000, wrong),
       true},
      {"no Moves: from the check block on, at the position it leaves",
       ContainerBuilder().check(100, 50, wrong).writeRelative(1, data).writeRelative(2, data),
       true},
      {"a Move and nothing after it", ContainerBuilder().writeAbsolute(10, data).move(0, 50, 100),
       true},
      // Once, a last run may start lower down, clear of what came before,
      // as the stretch a patch writes last does.
      {"a Write below the one before", moved().writeAbsolute(300, data).writeAbsolute(200, data),
       true},
      {"a last run lower down, upward and clear of the Writes before",
       moved()
           .writeAbsolute(300, data)
           .writeAbsolute(600, data)
           .writeAbsolute(200, data)
           .writeRelative(1, data)
           .fill(210, 30, 0x77),
       true},
      {"a last run that overlaps a Write before",
       moved().writeAbsolute(300, data).writeAbsolute(600, data).writeAbsolute(290, Bytes(20, 1)),
       false},
      {"a last run that reaches past a Write before",
       moved()
           .writeAbsolute(300, data)
           .writeAbsolute(600, data)
           .writeAbsolute(200, data)
           .writeAbsolute(650, data),
       false},
      {"a second run lower down",
       moved().writeAbsolute(300, data).writeAbsolute(200, data).writeAbsolute(100, data), false},
      {"a Resize after the last run",
       moved().writeAbsolute(300, data).writeAbsolute(200, data).resize(2000), false},
      {"a last run after a Resize that cut",
       moved()
           .resize(1000)
           .writeAbsolute(300, data)
           .writeAbsolute(1500, data)
           .writeAbsolute(500, data),
       true},
      {"overlapping Writes", moved().writeAbsolute(300, data).writeAbsolute(302, data), false},
      {"a Fill over a Write", moved().writeAbsolute(300, data).fill(290, 20, 1), false},
      {"a Resize that cuts a Write", moved().writeAbsolute(300, data).resize(301), false},
      {"a Resize that cuts a Write, which comes back as zeros",
       moved().writeAbsolute(300, data).resize(301).resize(400), false},
      {"a relative Write that reaches 2^63",
       moved().writeAbsolute(10, data).write(0x1E, kTop - 5, data), false},
      {"a Fill at 2^63", moved().writeAbsolute(10, data).fill(kTop, 5, 1), false},
      {"a Resize to 2^63", moved().writeAbsolute(10, data).resize(kTop), false},
      {"an unknown command after the Writes", moved().writeAbsolute(10, data).raw(Bytes{0x05}),
       false, false},
      {"the stream cut short after the Writes",
       moved().writeAbsolute(10, data).raw(Bytes{0x10, 0x05}), false, false},
  };
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.closeWithEnd) c.container.end();
    // Starts as the opposite of what is expected, so the check fails if compareWithEngine never
    // reaches the Streamed pass to set it.
    bool streamed = !c.streamed;
    EXPECT_EQ(compareWithEngine(dir, target, c.container.build(), nullptr, &streamed), "");
    EXPECT_EQ(streamed, c.streamed);
  }
}

// A Write past the largest file fails in both ways, streamed or not.
TEST(Simulation, AWritePastTheLargestFileFailsWithoutStreaming) {
  // The second Write of 3 bytes at kLargestFile - 2 ends one byte past the largest file.
  ContainerBuilder b;
  b.move(0, 10, 100)
      .writeAbsolute(300, bytesOf("XYZ"))
      .writeAbsolute(kLargestFile - 2, bytesOf("XYZ"));
  b.end();
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  writeFile(dir.file("patch"), b.build());
  writeFile(dir.file("target"), Bytes(1000, 7));
  std::string error;
  PatchFile file;
  platform::Mapping view;
  ASSERT_TRUE(openPatchFile(dir.file("patch"), &file).ok());
  ASSERT_TRUE(platform::mapFile(dir.file("target"), &view, &error)) << error;
  for (TailMode mode : {TailMode::Mapped, TailMode::Streamed}) {
    Simulation run;
    simulatePatch(file.stream, view, UINT64_MAX, &run, mode);
    // Both modes must fail at that Write the same way.
    EXPECT_EQ(run.outcome, RunOutcome::WriteFailed);
    EXPECT_TRUE(run.pastLargestFile);
    // Even in Streamed mode the failing tail is not streamed.
    EXPECT_FALSE(run.tail.used);
    // The Move and both Writes are counted, the failing one included; the End is never reached.
    EXPECT_EQ(run.commands, 3u);
  }
  platform::unmapFile(&view);
  closePatchFile(&file);
}

// Streamed, the Writes after the Moves are not held: the map keeps what the
// Moves made, however many Writes follow.
TEST(Simulation, AStreamedTailHoldsNoExtentForItsWrites) {
  // A 20000-byte target, two Moves, then 2000 one-byte relative Writes with steps of 1 to 3, and a
  // Resize to 30000.
  std::mt19937_64 rng(3);
  const Bytes target = randomBytes(rng, 20000);
  ContainerBuilder b;
  b.move(5000, 0, 4000).move(0, 12000, 3000);
  for (int i = 0; i < 2000; ++i) b.writeRelative(i % 3 + 1, Bytes{static_cast<uint8_t>(i)});
  b.resize(30000).end();
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  Bytes container = b.build();
  bool streamed = false;
  // Besides checking against the engine, this leaves the patch and sim-target files that are
  // opened again below.
  ASSERT_EQ(compareWithEngine(dir, target, container, nullptr, &streamed), "");
  EXPECT_TRUE(streamed);

  std::string error;
  PatchFile file;
  platform::Mapping view;
  ASSERT_TRUE(openPatchFile(dir.file("patch"), &file).ok());
  ASSERT_TRUE(platform::mapFile(dir.file("sim-target"), &view, &error)) << error;
  Simulation mapped;
  Simulation streamedRun;
  simulatePatch(file.stream, view, UINT64_MAX, &mapped, TailMode::Mapped);
  simulatePatch(file.stream, view, UINT64_MAX, &streamedRun, TailMode::Streamed);
  // Mapped, the result keeps more than 2000 pieces, more than one for each Write.
  EXPECT_GT(mapped.result.pieces(), 2000u);
  // Streamed, the map keeps only what the Moves and the target made, at most 5 pieces.
  EXPECT_LE(streamedRun.result.pieces(), 5u);
  // Every one of the 2000 Writes is still placed, into the hash instead of the map.
  EXPECT_EQ(streamedRun.tail.placed, 2000u);
  // Streaming changes how the result is held, not the counts, stopping point or largest size of
  // the run.
  EXPECT_EQ(streamedRun.commands, mapped.commands);
  EXPECT_EQ(streamedRun.stoppedAt, mapped.stoppedAt);
  EXPECT_EQ(streamedRun.peakSize, mapped.peakSize);
  EXPECT_EQ(streamedRun.size, 30000u);
  platform::unmapFile(&view);
  closePatchFile(&file);
}

// A fixed seed; 400 random containers from randomCase, each checked against the engine, counting
// how runs end and how many tails were streamed.
TEST(Simulation, RandomContainersGiveWhatTheEngineLeaves) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::mt19937_64 rng(20240611);
  std::map<RunOutcome, int> outcomes;
  int streamedTails = 0;
  for (int i = 0; i < 400; ++i) {
    RandomCase c = randomCase(rng);
    RunOutcome ended;
    bool streamed = false;
    std::string difference = compareWithEngine(dir, c.target, c.container, &ended, &streamed);
    ASSERT_EQ(difference, "") << "random case " << i;
    ++outcomes[ended];
    if (streamed) ++streamedTails;
  }
  // Both ways of working out the result are met.
  EXPECT_GT(streamedTails, 20);
  // At least 20 streamed tails, and more than 20 Patched runs not streamed, so both ways of
  // working out the result are checked.
  EXPECT_LT(streamedTails, outcomes[RunOutcome::Patched] - 20);
  // The cases reach every way a run ends.
  for (RunOutcome o : {RunOutcome::Patched, RunOutcome::AlreadyPatched, RunOutcome::WriteFailed,
                       RunOutcome::UnknownCommand, RunOutcome::Truncated}) {
    // Each of the five ways a run ends must turn up more than twice.
    EXPECT_GT(outcomes[o], 2) << "outcome " << static_cast<int>(o);
  }
}

// Moves that copy a range onto the next one multiply the pieces of the
// result but not the memory, as the tree shares them; a limit below what
// the result needs is still met by giving up.
TEST(Simulation, MovesThatMultiplyPiecesShareThemUpToTheLimit) {
  // One-byte Writes at 0, 2, ..., 30 over 32 zero bytes make 32 one-byte pieces that take turns
  // between written bytes and the target.
  ContainerBuilder b;
  for (int i = 0; i < 16; ++i) b.writeAbsolute(2 * i, Bytes{static_cast<uint8_t>(i)});
  uint64_t span = 32;
  // Each Move copies the first span bytes to just past them, span going 32, 64, ..., 4096, so
  // after 8 Moves the result is 8192 bytes in 8192 one-byte pieces.
  for (int i = 0; i < 8; ++i, span *= 2) b.move(0, span, span);
  b.end();
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  Bytes patch = b.build();
  writeFile(dir.file("patch"), patch);
  writeFile(dir.file("target"), Bytes(32, 0));
  std::string error;
  PatchFile file;
  platform::Mapping view;
  ASSERT_TRUE(openPatchFile(dir.file("patch"), &file).ok());
  ASSERT_TRUE(platform::mapFile(dir.file("target"), &view, &error)) << error;
  Simulation run;
  // A limit of 40 is below what this run needs, so the simulation gives up and says so.
  simulatePatch(file.stream, view, 40, &run);
  EXPECT_TRUE(run.tooFragmented);
  // 1000 is enough although the result has 8192 pieces, so the limit is met by what the tree
  // shares, not by the pieces counted.
  simulatePatch(file.stream, view, 1000, &run);
  EXPECT_FALSE(run.tooFragmented);
  EXPECT_EQ(run.outcome, RunOutcome::Patched);
  EXPECT_EQ(run.result.pieces(), 32u << 8);
  run.result.reclaim();
  // After reclaim the shared tree holds fewer than 200 entries for its 8192 pieces.
  EXPECT_LT(run.result.held(), 200u);
  platform::unmapFile(&view);
  closePatchFile(&file);
  // compareWithEngine rewrites the patch file with the stub in front, after the mapping and file
  // above are closed.
  EXPECT_EQ(compareWithEngine(dir, Bytes(32, 0), patch), "");
}

}  // namespace

// What create verifies with: the result worked out without a copy must
// accept NEW and nothing else, as the engine on a copy does.
TEST(Verification, WithoutACopyAcceptsNewAndNothingElse) {
  // NEW is OLD from 4096 on, with OLD's first 3000 bytes put in at 1000, a byte changed every 97
  // from 20000 to 30000, and 700 random bytes appended: 65140 bytes.
  TempDir dir;
  std::mt19937_64 rng(7);
  Bytes old = structuredBytes(rng, 1 << 16);
  Bytes fresh(old.begin() + 4096, old.end());  // moved down
  fresh.insert(fresh.begin() + 1000, old.begin(), old.begin() + 3000);
  for (size_t at = 20000; at < 30000; at += 97) fresh[at] ^= 0x5A;  // fix-ups
  Bytes literal = randomBytes(rng, 700);
  fresh.insert(fresh.end(), literal.begin(), literal.end());  // grown
  writeFile(dir.file("old"), old);
  writeFile(dir.file("new"), fresh);
  writeFile(dir.file("stub"), bytesOf("stub "));
  BuildRequest request;
  request.oldPath = dir.file("old");
  request.newPath = dir.file("new");
  request.stubPath = dir.file("stub");
  request.outputPath = dir.file("patch");
  // The build does not verify; each way of verifying is tried below on the same patch.
  request.verify = false;
  BuildReport report;
  Status built = buildPatch(request, &report);
  ASSERT_TRUE(built.ok()) << built.message;
  // At least one Move, so the simulation has moved stretches to follow.
  ASSERT_GT(report.stats.commands.moves, 0u);

  struct Case {
    const char* name;
    size_t oldByte;    // changed in OLD when below old.size()
    size_t freshByte;  // changed in NEW when below fresh.size()
    bool shorter;      // NEW without its last byte
    bool reproduced;
  };
  // SIZE_MAX is below no size, so a case with none changes nothing.
  const size_t none = SIZE_MAX;
  const Case cases[] = {
      {"the pair", none, none, false, true},
      {"NEW changed in a moved stretch", none, 1500, false, false},
      {"NEW changed at a fix-up", none, 20000 + 97 * 3, false, false},
      {"NEW changed in its literal end", none, fresh.size() - 1, false, false},
      {"NEW a byte shorter", none, none, true, false},
      {"OLD changed where NEW copies from", 50000, none, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes o = old;
    Bytes f = fresh;
    if (c.oldByte < o.size()) o[c.oldByte] ^= 1;
    if (c.freshByte < f.size()) f[c.freshByte] ^= 1;
    if (c.shorter) f.pop_back();
    writeFile(dir.file("old-case"), o);
    writeFile(dir.file("new-case"), f);
    VerifyRequest ask;
    ask.patchPath = dir.file("patch");
    ask.oldPath = dir.file("old-case");
    ask.newPath = dir.file("new-case");
    // The directory the copy-based check may write its temporary copy in.
    ask.tempDirectory = dir.path();
    VerifyResult simulated;
    Status status = verifyPatch(ask, &simulated);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(simulated.method, VerifyMethod::Simulated);
    EXPECT_EQ(simulated.reproduced, c.reproduced);
    VerifyResult onCopy;
    // With simulation turned off, the same request is checked on a temporary copy instead.
    ask.simulate = false;
    status = verifyPatch(ask, &onCopy);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(onCopy.method, VerifyMethod::TemporaryCopy);
    EXPECT_EQ(onCopy.reproduced, c.reproduced);
    // Both ways must also agree on how the run ended.
    EXPECT_EQ(simulated.outcome, onCopy.outcome);
  }
}
