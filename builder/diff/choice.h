// The alignments NEW is copied at, chosen for the fewest container bytes
// rather than the longest matches. A pass over NEW in windows of up to 256
// bytes keeps, for each window, the alignments worth weighing there
// (offsets from NEW to OLD: the identity, those of the stretches the scan
// matched in and around the window, those of the matches it looked up there
// and did not take, those still cheap in the window before) and the
// cheapest way to reach each: a window costs what the bytes the target gets
// wrong cost as Writes, a new copy from elsewhere the Move it takes
// (builder/diff/cost.h). The cheapest path gives the copies; where one alignment
// gives way to another, the exact byte is chosen within the windows either
// side of the change.
//
// The pass follows the scan: it is told what the scan found as the scan
// goes, and decides the windows the scan has settled, so that it holds only
// what lies between the two, whatever NEW's size.
#pragma once

#include <cstdint>
#include <vector>

#include "builder/diff/cost.h"
#include "builder/diff/scan.h"

class CopyChooser {
 public:
  // Chooses the copies of NEW's bytes [from, to).
  CopyChooser(const ScanInput& input, uint64_t from, uint64_t to);

  // A stretch the scan matched, at the alignment it copies; in order of
  // destination, none overlapping the one before.
  void addFound(const Copy& c);
  // A match the scan looked up and did not take; in order of destination.
  void addAlternative(const Copy& c);
  // Nothing the scan adds from now on starts before settled, but for the
  // end of the stretch it is growing, which it has matched up to growing's
  // length so far: decides what lies far enough before settled.
  void settle(uint64_t settled, const Copy& growing);
  // Decides the rest; copies receives the copies of [from, to), unchanged
  // stretches included, sorted by destination and inside OLD. Incomplete
  // when the scan was cancelled.
  void finish(std::vector<Copy>* copies);
  // NEW's bytes below this are not read again.
  uint64_t position() const;

 private:
  // One alignment in one window, and the cheapest way to reach it.
  // Kept small: a decision holds a few thousand of them on each thread
  // beside the index.
  struct State {
    int64_t offset = 0;  // OLD position minus NEW position
    int32_t total = 0;   // container bytes from the decision's first window
    uint8_t tail = kMergeGap + 1;  // equal bytes since the last wrong one
    uint8_t from = 0;              // the state of the window before on that way
    bool clean = false;            // no byte of this window wrong
  };

  // NEW's bytes from begin on (up to the next run) come from OLD at offset.
  struct Run {
    uint64_t begin;
    int64_t offset;
  };

  void target(uint64_t at, uint64_t n, int64_t offset, uint8_t* out) const;
  // False, leaving cost, when limit or more of the first 64 bytes are
  // wrong.
  bool windowCost(uint64_t at, uint64_t n, int64_t offset, int64_t limit,
                  LiteralCost* cost) const;
  void addOffset(int64_t offset);
  uint64_t nextWindow(uint64_t at, const State* before, size_t beforeCount);
  void addNearby(uint64_t at, uint64_t n);
  void weigh(uint64_t at, uint64_t n, size_t fromOffset, size_t beforeFirst,
             size_t beforeCount, bool first, int64_t bound);
  void decide(uint64_t upTo);
  void refine(uint64_t upTo);
  void emit(std::vector<Copy>* copies);

  const ScanInput& input;
  const uint64_t begin;
  const uint64_t end;
  // What the scan told, from a little before the windows not yet decided.
  std::vector<Copy> found;
  std::vector<Copy> alternatives;
  size_t alternativeCursor = 0;  // the first that may reach the next window
  Copy open{0, 0, 0};            // the stretch the scan is growing
  size_t cursor = 0;     // in found: the first that may reach the next window
  uint64_t decided = 0;  // windows before this byte are decided
  State start;           // the state of the last window decided
  // Scratch of one decision.
  std::vector<int64_t> offsets;
  std::vector<State> states;
  std::vector<size_t> firsts;    // each window's first state in states
  std::vector<uint64_t> starts;  // each window's first byte
  std::vector<Run> runs;
  size_t refined = 0;  // runs whose start is final
};
