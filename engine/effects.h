// What a command does to the target, as the patcher's command loop does it:
// which bytes it sets, how the target's size changes, where it leaves the
// target position, and where it fails. The patcher executes commands by
// these rules (engine/blockops.cc, engine/patcher.cc) and its tests hold it
// to them; the builder's simulation, writing rules, container writer and
// check auto step commands through stepCommand to follow a run without a
// file.
//
//   - Positions are signed 64-bit: a command that would read or write a
//     byte at or past 2^63 fails before it writes anything, and the run
//     ends there.
//   - A Move or Fill whose length is not positive as a signed 64-bit value
//     writes nothing, and so does a Move onto itself.
//   - Writing past the end grows the target; the gap reads as zero. A
//     Move's source bytes past the end read as zero. A Resize sets the size.
//   - A command leaves the position behind the last byte it wrote: a Write
//     behind its data; a Fill behind its bytes (at its offset when it writes
//     none); a Move that copies downward behind its destination, one that
//     copies upward (highest chunk first) behind its lowest chunk. A Resize,
//     a Check outside the check block and a Move that writes nothing leave
//     it where it was.
//   - The check block's detection leaves it where its last read ended,
//     which depends on the file's content.
#pragma once

#include <cstdint>

#include "engine/container.h"

// The most that a Move or Fill reads or writes in one piece.
inline constexpr uint32_t kChunkSize = 0x100000;

// A Move or Fill of this length writes nothing.
inline constexpr bool isEmptyLength(uint64_t length) {
  return static_cast<int64_t>(length) <= 0;
}

// Whether count bytes from start lie below 2^63. Written so that it cannot
// overflow.
inline constexpr bool staysBelowTop(uint64_t start, uint64_t count) {
  return start <= kMaxPosition && count <= kMaxPosition - start;
}

// Where the target position stands while a run goes on, as far as the
// commands tell: unknown after the check block, and after a relative Write
// from an unknown position.
struct TargetPosition {
  bool known = true;
  uint64_t at = 0;
};

enum class EffectKind {
  Nothing,  // a Check outside the check block, an empty Move or Fill
  Write,    // [start, start + length) takes the Write's data
  Fill,     // [start, start + length) takes the Fill's value
  Move,     // length bytes from source land at start, all read first
  Resize,   // the target's size becomes size
  End,
};

struct Effect {
  EffectKind kind = EffectKind::Nothing;
  // A byte it would touch lies at or past 2^63: the patcher fails before
  // writing, and the run ends. kind and the range still say what it meant.
  bool fails = false;
  // False for a relative Write from an unknown position: where its bytes
  // land depends on the file (start is then only the step).
  bool placed = true;
  uint64_t start = 0;   // Write, Fill, Move: the first byte written
  uint64_t length = 0;  // Write, Fill, Move: the bytes written
  uint64_t source = 0;  // Move
  uint64_t size = 0;    // Resize
};

// The effect of command c on a target standing at *position, which moves
// to where the command leaves it; after a command that fails, the position
// is unknown. Checks are passed over here: the check block is detection's.
Effect stepCommand(const Command& c, TargetPosition* position);
