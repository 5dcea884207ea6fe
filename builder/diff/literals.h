// The target as the Moves leave it, and the Writes and Fills that turn it
// into NEW: the Moves are replayed on a map of where each of the target's
// bytes comes from, and the bytes that map gives are compared with NEW.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "builder/diff/cost.h"
#include "builder/diff/scan.h"
#include "builder/emit.h"
#include "platform/files.h"

// The target after the Moves, as pieces sorted by destination and disjoint:
// bytes [destination, destination + length) hold OLD's bytes from source;
// bytes in no piece hold zero (OLD's own bytes start as one piece). size is
// the target's size; bytes at or past it read as zero, which is what the gap
// rule and a final Resize give them.
struct Replay {
  std::vector<Copy> pieces;
  uint64_t size = 0;
};

// Replays the Moves in order on OLD's bytes, as the patcher runs them.
void replayMoves(uint64_t oldSize, const std::vector<Copy>& moves,
                 Replay* replay);

// No byte is to be written last.
inline constexpr uint64_t kNoLastByte = UINT64_MAX;

// Emits Writes (and Fills for long runs of one value) for every stretch where
// the replayed target differs from NEW, in ascending order, and a Resize when
// the target's size would not end up as NEW's: first, when it shrinks, and
// last, when it grows. The stretch that holds lastByte (a byte that differs)
// ends there and goes out after all others, so that lastByte is the last
// byte written. Returns false only when the writer fails or memory runs out.
bool emitLiterals(const Replay& replay, const platform::Mapping& old,
                  const platform::Mapping& fresh, ContainerWriter* writer,
                  std::string* error, uint64_t lastByte = kNoLastByte);
