// Move, Fill and Resize: where each leaves the target position, what each
// leaves in the target, across chunk edges and the 4 GiB line; the patcher
// held to what engine/effects.h says each command does.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine/blockops.h"
#include "tests/unit/engine_harness.h"

namespace {

// Lengths built from this unit, and a few bytes either side of its multiples, put moves and fills
// on and across the chunk edges the cases name.
constexpr uint64_t kMiB = 1 << 20;
// 2^32. The operations test places a piece of data so that it straddles this offset, then moves
// and fills across it.
constexpr uint64_t k4GiB = 0x100000000ull;

class BlockOpsTest : public EngineTest {};

// One position check: the commands run against a target of targetSize bytes, then a relative Write
// with step 0 must land exactly at position.
struct PositionCase {
  const char* name;
  uint64_t targetSize;
  ContainerBuilder commands;
  uint64_t position;  // where a following relative step-0 Write lands
};

TEST_F(BlockOpsTest, PositionAfterEachOperation) {
  // An absolute Write of size bytes at at, which leaves the position at at + size. A case that
  // still expects that value, such as 102 after after(100, 2), shows the next command left the
  // position where it was.
  auto after = [](uint64_t at, uint64_t size) {
    return ContainerBuilder().writeAbsolute(at, Bytes(size, 'w'));
  };
  // Trace of "backward 2.5 MiB": the destination kMiB lies above the source 0, so the copy runs
  // from the high end down in 1 MiB pieces, 2.5..3.5 MiB, then 1.5..2.5 MiB, then 0.5 MiB at kMiB.
  // That lowest piece ends the position at kMiB + kMiB / 2. Forward moves end at destination +
  // length and fills at offset + length. An empty fill still sets the position to its offset
  // (5000, 77), and resizes leave the position alone.
  const PositionCase cases[] = {
      {"move onto itself", 4 * kMiB, after(100, 2).move(7, 7, 3 * kMiB), 102},
      {"move of length 0", 4 * kMiB, after(100, 2).move(0, 50, 0), 102},
      {"move of length 2^63", 4 * kMiB, after(100, 2).move(0, 50, 1ull << 63), 102},
      {"move of length 2^64-1", 4 * kMiB, after(100, 2).move(50, 0, ~0ull), 102},
      {"forward 2.5 MiB", 4 * kMiB, after(0, 1).move(kMiB + 3, 3, 5 * kMiB / 2), 3 + 5 * kMiB / 2},
      {"backward 2.5 MiB", 4 * kMiB, after(0, 1).move(0, kMiB, 5 * kMiB / 2), kMiB + kMiB / 2},
      {"backward 2 MiB", 4 * kMiB, after(0, 1).move(0, kMiB, 2 * kMiB), 2 * kMiB},
      {"backward 1 MiB + 1", 4 * kMiB, after(0, 1).move(5, 9, kMiB + 1), 10},
      {"backward 10 bytes", 4 * kMiB, after(0, 1).move(5, 9, 10), 19},
      {"forward 10 bytes", 4 * kMiB, after(0, 1).move(9, 5, 10), 15},
      {"backward past the end", 0x4000, ContainerBuilder().move(0, 0x10000, 0x2800), 0x12800},
      {"fill 1 MiB + 1 at 256", 4 * kMiB, ContainerBuilder().fill(256, kMiB + 1, 0xAA), kMiB + 257},
      {"fill of length 0 past the end", 1000, after(10, 1).fill(5000, 0, 1), 5000},
      {"fill of length 2^63", 1000, after(10, 1).fill(77, 1ull << 63, 1), 77},
      {"resize up", 1000, after(600, 4).resize(3 * kMiB), 604},
      {"resize down past the position", 0x8000, after(0x5000, 100).resize(0x4000), 0x5064},
      {"resize to 0", 1000, after(600, 4).resize(0), 604},
  };
  for (const PositionCase& c : cases) {
    SCOPED_TRACE(c.name);
    // steppedPosition works from the command stream alone, without a file; it must know the
    // position and agree with the patcher checked below.
    TargetPosition stepped = steppedPosition(c.commands.stream());
    EXPECT_TRUE(stepped.known);
    EXPECT_EQ(stepped.at, c.position);
    // Each case starts from a fresh file of exactly targetSize bytes, so cases don't see each
    // other's writes.
    writeFile(targetPath, {});
    setFileSize(targetPath, c.targetSize);
    // A copy, since the cases are const and appending the marker Write and End changes the
    // builder.
    ContainerBuilder b = c.commands;
    ApplyOutcome outcome = apply(b.writeRelative(0, kMarker).end());
    ASSERT_TRUE(outcome.done);
    EXPECT_EQ(outcome.messages, L"");
    // The marker must sit at the expected offset and the file must be long enough to hold it, even
    // where that offset lies past a resized end (0x5064 after a resize to 0x4000).
    EXPECT_EQ(readAt(targetPath, c.position, 1), kMarker);
    EXPECT_GE(fileSize(targetPath), c.position + 1);
  }
}

// Half-open copy [from, to) of b; callers keep both bounds within b.
Bytes slice(const Bytes& b, uint64_t from, uint64_t to) {
  return Bytes(b.begin() + from, b.begin() + to);
}
// Parts joined in order, used to spell out each expected file.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Each case checks the whole file after one Move, size included, so growth past the end and bytes
// outside the destination are compared too.
TEST_F(BlockOpsTest, MovesCopyAsThroughATemporaryWhateverTheOverlap) {
  const Bytes m3 = patternBytes(3 * kMiB, 1);
  const Bytes m4 = patternBytes(4 * kMiB, 2);
  const Bytes k16 = patternBytes(0x4000, 3);
  // Trace of "source past the end reads zero": 0x2000 bytes from 0x3000 in a 0x4000-byte file.
  // Only the first 0x1000 of them are file bytes, so 0x100..0x1100 gets k16[0x3000..0x4000] and
  // 0x1100..0x2100 gets zeros. The size stays 0x4000.
  const struct {
    const char* name;
    Bytes before;
    uint64_t source, destination, length;
    Bytes after;
  } cases[] = {
      {"up by 1 MiB, overlapping, grows", m3, 0, kMiB, 3 * kMiB, concat({slice(m3, 0, kMiB), m3})},
      {"down by 1 MiB, overlapping, keeps the tail", m4, kMiB, 0, 3 * kMiB,
       concat({slice(m4, kMiB, 4 * kMiB), slice(m4, 3 * kMiB, 4 * kMiB)})},
      {"up by 1 byte across chunk edges", m3, 0, 1, 3 * kMiB - 1,
       concat({slice(m3, 0, 1), slice(m3, 0, 3 * kMiB - 1)})},
      {"down by 1 byte across chunk edges", m3, 1, 0, 3 * kMiB - 1,
       concat({slice(m3, 1, 3 * kMiB), slice(m3, 3 * kMiB - 1, 3 * kMiB)})},
      {"up by 4 KiB, unaligned length", m3, 17, 17 + 4096, 2 * kMiB + 333,
       concat({slice(m3, 0, 17 + 4096), slice(m3, 17, 17 + 2 * kMiB + 333),
               slice(m3, 17 + 4096 + 2 * kMiB + 333, 3 * kMiB)})},
      {"past the end leaves a zero gap", k16, 0, 0x10000, 0x2800,
       concat({k16, Bytes(0x10000 - 0x4000, 0), slice(k16, 0, 0x2800)})},
      {"source past the end reads zero", k16, 0x3000, 0x100, 0x2000,
       concat({slice(k16, 0, 0x100), slice(k16, 0x3000, 0x4000), Bytes(0x1000, 0),
               slice(k16, 0x2100, 0x4000)})},
      {"down, disjoint", m3, 2 * kMiB, 5, kMiB,
       concat({slice(m3, 0, 5), slice(m3, 2 * kMiB, 3 * kMiB), slice(m3, kMiB + 5, 3 * kMiB)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(targetPath, c.before);
    ApplyOutcome outcome = apply(ContainerBuilder().move(c.source, c.destination, c.length).end());
    ASSERT_TRUE(outcome.done);
    Bytes got = readFile(targetPath);
    // Sizes are compared first. The content check uses == inside EXPECT_TRUE, so a failure doesn't
    // print multi-MiB buffers.
    ASSERT_EQ(got.size(), c.after.size());
    EXPECT_TRUE(got == c.after);
  }
}

TEST_F(BlockOpsTest, FillsAndResizes) {
  const Bytes base = patternBytes(0x8000, 4);
  Bytes hundred = patternBytes(100, 5);
  // Trace of "buffered write cut by a resize": the absolute Write ends at 0x5000 + 100 = 0x5064,
  // and the resize to 0x4000 drops all of it. The step-0 relative Write still lands at 0x5064, so
  // 0x1064 zero bytes precede "z".
  const struct {
    const char* name;
    ContainerBuilder commands;
    Bytes after;
  } cases[] = {
      {"fill inside", ContainerBuilder().fill(10, 20, 0x5A),
       concat({slice(base, 0, 10), Bytes(20, 0x5A), slice(base, 30, 0x8000)})},
      {"fill 1 MiB + 1 from 256 grows", ContainerBuilder().fill(256, kMiB + 1, 0xAA),
       concat({slice(base, 0, 256), Bytes(kMiB + 1, 0xAA)})},
      {"fill past the end", ContainerBuilder().fill(0x9000, 16, 0x11),
       concat({base, Bytes(0x1000, 0), Bytes(16, 0x11)})},
      {"empty fill past the end keeps the size", ContainerBuilder().fill(0x9000, 0, 0x11), base},
      {"resize up appends zeros", ContainerBuilder().resize(0x8010), concat({base, Bytes(16, 0)})},
      {"resize to the same size", ContainerBuilder().resize(0x8000), base},
      {"resize to 0", ContainerBuilder().resize(0), {}},
      {"buffered write kept by a resize",
       ContainerBuilder().writeAbsolute(0x5000, hundred).resize(0x5010),
       concat({slice(base, 0, 0x5000), slice(hundred, 0, 16)})},
      {"buffered write cut by a resize, relative write after it",
       ContainerBuilder()
           .writeAbsolute(0x5000, hundred)
           .resize(0x4000)
           .writeRelative(0, bytesOf("z")),
       concat({slice(base, 0, 0x4000), Bytes(0x1064, 0), bytesOf("z")})},
      {"buffered write read by a move",
       ContainerBuilder().writeAbsolute(0x10, bytesOf("fresh")).move(0x10, 0x7000, 5),
       [&] {
         // Expected file for the move case: the Write's five bytes at 0x10, which the Move reads
         // in place of what base had there.
         Bytes b = base;
         std::copy_n(bytesOf("fresh").begin(), 5, b.begin() + 0x10);
         std::copy_n(bytesOf("fresh").begin(), 5, b.begin() + 0x7000);
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(targetPath, base);
    // Copied because the case is const and end() appends to the builder.
    ContainerBuilder b = c.commands;
    ApplyOutcome outcome = apply(b.end());
    ASSERT_TRUE(outcome.done);
    Bytes got = readFile(targetPath);
    ASSERT_EQ(got.size(), c.after.size());
    EXPECT_TRUE(got == c.after);
  }
}

// The target as engine/effects.h describes it: a byte vector that each
// command's effect is applied to, a Move through a temporary.
struct TargetModel {
  // Expected file contents, changed only through apply below.
  Bytes data;
  // Advanced by stepCommand just as the patcher advances its own, so relative Writes land where
  // the patcher puts them.
  TargetPosition position;

  // Only extends, filling with zeros, so a Write, Fill or Move that starts past the end leaves a
  // zero gap; shrinking is left to Resize.
  void grow(uint64_t size) {
    if (data.size() < size) data.resize(size, 0);
  }
  // False where the run fails.
  bool apply(const Command& c) {
    // stepCommand advances position and reports the command's effect in absolute terms: start,
    // length, source and size.
    const Effect e = stepCommand(c, &position);
    if (e.fails) return false;
    switch (e.kind) {
      case EffectKind::Write:
        grow(e.start + e.length);
        std::copy_n(c.data, e.length, data.begin() + e.start);
        break;
      case EffectKind::Fill:
        grow(e.start + e.length);
        std::fill_n(data.begin() + e.start, e.length, c.value);
        break;
      case EffectKind::Move: {
        // The source is read into a temporary before anything is written, so overlapping moves in
        // either direction read the original bytes. Source bytes at or past the current end stay
        // zero, because the loop stops at data.size().
        Bytes copy(e.length, 0);
        for (uint64_t i = 0; i < e.length && e.source + i < data.size(); ++i) {
          copy[i] = data[e.source + i];
        }
        grow(e.start + e.length);
        std::copy(copy.begin(), copy.end(), data.begin() + e.start);
        break;
      }
      case EffectKind::Resize:
        // Resize both truncates and zero-extends.
        data.resize(e.size, 0);
        break;
      case EffectKind::Nothing:
      case EffectKind::End:
        break;
    }
    return true;
  }
};

// Random mixes of commands with sizes around chunk multiples, empty lengths
// among them, against the model; each command is followed by a relative
// Write, so positions count.
TEST_F(BlockOpsTest, RandomCommandMixesMatchTheirEffects) {
  // Fixed seed, so a failing round repeats exactly.
  std::mt19937_64 rng(20261211);
  // A multiple of unit from 0 to maxUnits units, shifted by -4..+4 and clamped at 0. With unit
  // kMiB, 2 units and jitter -3 give 2 MiB - 3; 0 units with jitter -2 give 0.
  auto around = [&](uint64_t unit, int maxUnits) {
    uint64_t base = (rng() % (maxUnits + 1)) * unit;
    int64_t jitter = static_cast<int64_t>(rng() % 9) - 4;
    return static_cast<uint64_t>(std::max<int64_t>(0, static_cast<int64_t>(base) + jitter));
  };
  // Lengths that write nothing: not positive as signed 64-bit values.
  const uint64_t kEmpty[] = {0, 1ull << 63, ~0ull, (1ull << 63) + 12345};
  // One length in eight is taken from kEmpty, the rest lie near multiples of unit.
  auto length = [&](uint64_t unit, int maxUnits) {
    return rng() % 8 == 0 ? kEmpty[rng() % 4] : around(unit, maxUnits);
  };
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    TargetModel model;
    // At least 1 byte, up to about 3 MiB + 5.
    model.data = patternBytes(around(kMiB, 3) + 1, round);
    writeFile(targetPath, model.data);
    ContainerBuilder b;
    for (int step = 0; step < 6; ++step) {
      // Offsets are drawn against the file's starting size, reaching a little past its end; the
      // model isn't applied until the whole stream is built.
      uint64_t size = model.data.size();
      switch (rng() % 4) {
        case 0: {
          uint64_t s = rng() % (size + 10);
          // One move in eight has equal source and destination.
          uint64_t d = rng() % 8 == 0 ? s : rng() % (size + 10);
          b.move(s, d, length(kMiB / 2, 5));
          break;
        }
        case 1:
          b.fill(rng() % (size + 100), length(kMiB / 4, 6), static_cast<uint8_t>(rng()));
          break;
        case 2:
          b.resize(around(kMiB / 2, 7));
          break;
        default:
          b.writeAbsolute(rng() % (size + 100),
                          patternBytes(1 + rng() % 300, static_cast<uint32_t>(rng())));
          break;
      }
      Bytes mark = {static_cast<uint8_t>(step), 0xEE};
      // The mark carries the step number. Its relative offset of 0, 1 or 2 from the current
      // position makes a wrong position show as misplaced bytes.
      b.writeRelative(rng() % 3, mark);
    }
    b.end();
    const Bytes stream = b.stream();
    // The model replays the decoded stream, and none of the generated commands may fail in it.
    for (const Command& c : commandsOf(stream)) ASSERT_TRUE(model.apply(c));
    // b already ends with End, so it's applied as is.
    ApplyOutcome outcome = apply(b);
    ASSERT_TRUE(outcome.done);
    Bytes got = readFile(targetPath);
    ASSERT_EQ(got.size(), model.data.size());
    ASSERT_TRUE(got == model.data);
  }
}

TEST_F(BlockOpsTest, OperationsAcrossTheFourGiBLine) {
  writeFile(targetPath, {});
  // Sized to 4 GiB + 2 MiB without writing its bytes.
  setFileSize(targetPath, k4GiB + 2 * kMiB);
  const Bytes piece = patternBytes(2 * kMiB + 5, 9);
  // The piece starts 1 MiB below 2^32 and runs 1 MiB + 5 past it.
  const uint64_t src = k4GiB - kMiB;
  writeAt(targetPath, src, piece);

  // Backward across the line and past the end, then forward back below it.
  const uint64_t up = k4GiB + 3 * kMiB + 7;
  // The first Move goes up to 4 GiB + 3 MiB + 7, beyond the 4 GiB + 2 MiB end. The second brings
  // the result down to 1000, marker included. The Fill spans 2^32 - 3 up to 2^32 + 3.
  ApplyOutcome outcome = apply(ContainerBuilder()
                                   .move(src, up, piece.size())
                                   .writeRelative(0, kMarker)
                                   .move(up, 1000, piece.size())
                                   .writeRelative(0, kMarker)
                                   .fill(k4GiB - 3, 6, 0x77)
                                   .writeRelative(0, kMarker)
                                   .end());
  ASSERT_TRUE(outcome.done);
  // The first Move grew the file to its destination end, and the later commands stay below that.
  EXPECT_EQ(fileSize(targetPath), up + piece.size());
  // The lowest backward piece is 5 bytes long: the marker lands behind it.
  Bytes expectedUp = piece;
  // 2 MiB + 5 split from the top in 1 MiB pieces leaves up..up+5 last, so the relative Write
  // replaces index 5.
  expectedUp[5] = kMarker[0];
  EXPECT_TRUE(readAt(targetPath, up, piece.size()) == expectedUp);
  // One byte more, because the forward Move leaves the position at 1000 + piece.size(), where the
  // next marker lands.
  Bytes low = readAt(targetPath, 1000, piece.size() + 1);
  Bytes expectedLow = expectedUp;  // the marker travelled with the piece
  expectedLow.push_back(kMarker[0]);
  EXPECT_TRUE(low == expectedLow);
  // Six filled bytes, then the byte from the relative Write at 2^32 + 3.
  EXPECT_EQ(readAt(targetPath, k4GiB - 3, 7), (Bytes{0x77, 0x77, 0x77, 0x77, 0x77, 0x77, 0xE7}));

  // Up to 5 GiB, a byte written at its last offset, then a cut to 4 GiB + 1. The final size shows
  // the byte at 5 GiB - 1 didn't outlast the cut.
  ApplyOutcome resized = apply(ContainerBuilder()
                                   .resize(5 * k4GiB / 4)
                                   .writeAbsolute(5 * k4GiB / 4 - 1, bytesOf("e"))
                                   .resize(k4GiB + 1)
                                   .end());
  ASSERT_TRUE(resized.done);
  EXPECT_EQ(fileSize(targetPath), k4GiB + 1);
}

TEST_F(BlockOpsTest, PositionsAtOrPastTwoToTheSixtyThreeFailWithoutWriting) {
  // Every case reaches 2^63 with its start or its end, e.g. 2^63 - 2 + 4 = 2^63 + 2; even the
  // empty fill at 2^64 - 1 fails on its offset.
  const uint64_t k2p63 = 1ull << 63;
  const struct {
    const char* name;
    ContainerBuilder command;
  } cases[] = {
      {"move source 2^63", ContainerBuilder().move(k2p63, 0, 4)},
      {"move destination 2^63", ContainerBuilder().move(0, k2p63, 4)},
      {"move destination end past 2^63", ContainerBuilder().move(0, k2p63 - 2, 4)},
      {"move source end past 2^63", ContainerBuilder().move(k2p63 - 2, 0, 4)},
      {"fill offset 2^63", ContainerBuilder().fill(k2p63, 4, 1)},
      {"fill of length 0 at 2^63", ContainerBuilder().fill(~0ull, 0, 1)},
      {"fill end past 2^63", ContainerBuilder().fill(k2p63 - 2, 4, 1)},
      {"resize to 2^63", ContainerBuilder().resize(k2p63)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without end(), the stream holds the one command alone.
    std::vector<Command> commands = commandsOf(c.command.stream());
    ASSERT_EQ(commands.size(), 1u);
    TargetPosition position;
    // Stepping alone already marks it as failing.
    EXPECT_TRUE(stepCommand(commands[0], &position).fails);
    writeFile(targetPath, bytesOf("abcdefgh"));
    ContainerBuilder b = c.command;
    // The later Write and End must not run. The patcher stops with the write-failure line and the
    // file keeps its eight bytes.
    ApplyOutcome outcome = apply(b.writeAbsolute(0, bytesOf("never")).end());
    EXPECT_FALSE(outcome.done);
    EXPECT_EQ(outcome.messages, writeFailedLine());
    EXPECT_EQ(readFile(targetPath), bytesOf("abcdefgh"));
  }
}

}  // namespace
