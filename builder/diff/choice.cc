#include "builder/diff/choice.h"

#include <algorithm>
#include <cstdint>

#include "builder/prefix.h"

namespace {

// The bytes of n (at most 64) whose bits in wrong are set.
int64_t wrongCount(uint64_t wrong, uint64_t n) {
  if (n < 64) wrong &= (uint64_t{1} << n) - 1;
  return __builtin_popcountll(wrong);
}

constexpr uint64_t kWindow = 256;
constexpr uint64_t kWindowWords = kWindow / 64;
// Alignments weighed in one window at most, and kept for the next.
constexpr size_t kMaxStates = 24;
constexpr size_t kMaxKept = 12;
// Where the cheapest way gets bytes wrong, the alignments of this many
// stretches the scan matched before and after the window are weighed too,
// and those of the matches it looked up and did not take that reach into
// the window from at most kAlternativeReach bytes before it. Fewer made
// archives' patches larger (a member's stretches shifted by its changes
// come back); more found little.
constexpr size_t kNeighbours = 8;
constexpr uint64_t kAlternativeReach = 4096;
// Windows are decided this many bytes at a time, after the cheapest ways
// have been followed kSettleBytes further: the cheapest path rarely changes
// its course that far back. What the scan found meanwhile waits, beside the
// index: little enough to keep the peak memory where the index puts it.
constexpr uint64_t kChunkBytes = uint64_t{1} << 13;
constexpr uint64_t kSettleBytes = uint64_t{1} << 12;
// A decision's totals stay far below 2^31: each byte costs at most itself
// and a Write head, and each window a Move.
static_assert((kChunkBytes + kSettleBytes + kWindow) *
                      (1 + kWriteHeadCost + kMoveCost) <
                  (uint64_t{1} << 31),
              "a decision's totals fit its states");
static_assert(kMaxStates <= 256, "a state's way back fits its byte");

int64_t offsetOf(const Copy& c) {
  return static_cast<int64_t>(c.source) - static_cast<int64_t>(c.destination);
}

}  // namespace

CopyChooser::CopyChooser(const ScanInput& in, uint64_t from, uint64_t to)
    : input(in), begin(from), end(to), decided(from) {}

void CopyChooser::addFound(const Copy& c) {
  if (c.length > 0) found.push_back(c);
}

void CopyChooser::addAlternative(const Copy& c) {
  // The scan starts a little before the windows; what it looks up there
  // reaches none of them.
  if (c.destination + kAlternativeReach >= begin) alternatives.push_back(c);
}

uint64_t CopyChooser::position() const { return decided; }

// The target's bytes [at, at + n) when they come from OLD at offset: past
// OLD's end the identity leaves zeros, and a copy nothing that matches.
void CopyChooser::target(uint64_t at, uint64_t n, int64_t offset,
                         uint8_t* out) const {
  for (uint64_t k = 0; k < n; ++k) {
    int64_t o = static_cast<int64_t>(at + k) + offset;
    if (o >= 0 && static_cast<uint64_t>(o) < input.oldSize) {
      out[k] = input.old[o];
    } else {
      out[k] = offset == 0 ? 0 : static_cast<uint8_t>(~input.fresh[at + k]);
    }
  }
}

bool CopyChooser::windowCost(uint64_t at, uint64_t n, int64_t offset,
                             int64_t limit, LiteralCost* cost) const {
  const uint8_t* t = nullptr;
  uint8_t made[kWindow];
  int64_t s = static_cast<int64_t>(at) + offset;
  if (s >= 0 && static_cast<uint64_t>(s) <= input.oldSize &&
      n <= input.oldSize - static_cast<uint64_t>(s)) {
    t = input.old + s;
  } else {
    target(at, n, offset, made);
    t = made;
  }
  uint64_t wrong[kWindowWords];
  for (uint64_t j = 0; j * 64 < n; ++j) {
    uint64_t m = std::min<uint64_t>(64, n - j * 64);
    wrong[j] = ~equalBits(input.fresh + at + j * 64, t + j * 64, m);
    // Each wrong byte costs one at least: most alignments weighed are
    // wrong nearly throughout, and tell so in their first bytes.
    if (j == 0 && wrongCount(wrong[0], m) >= limit) return false;
  }
  *cost = literalCost(wrong, n);
  return true;
}

void CopyChooser::addOffset(int64_t offset) {
  if (offsets.size() < kMaxStates &&
      std::find(offsets.begin(), offsets.end(), offset) == offsets.end()) {
    offsets.push_back(offset);
  }
}

// The window at `at`: up to kWindow bytes, ending where a stretch the scan
// matched starts or ends. Fills offsets with the alignments weighed there
// first, given the states of the window before, and returns its length.
uint64_t CopyChooser::nextWindow(uint64_t at, const State* before,
                                 size_t beforeCount) {
  uint64_t stop = std::min(end, at + kWindow);
  while (cursor < found.size() &&
         found[cursor].destination + found[cursor].length <= at) {
    ++cursor;
  }
  offsets.clear();
  // The cheapest way so far goes on for free, and is weighed first: what
  // it costs here bounds what the others may cost. The identity needs no
  // Move.
  size_t cheapest = 0;
  for (size_t k = 1; k < beforeCount; ++k) {
    if (before[k].total < before[cheapest].total) cheapest = k;
  }
  addOffset(before[cheapest].offset);
  addOffset(0);
  for (size_t k = cursor; k < found.size(); ++k) {
    const Copy& c = found[k];
    if (c.destination >= stop) break;
    if (c.destination > at) {
      stop = c.destination;
      break;
    }
    stop = std::min(stop, c.destination + c.length);
    addOffset(offsetOf(c));
  }
  // The stretch the scan is growing, once past the last it told.
  if (open.length > 0 && open.destination < stop &&
      open.destination + open.length > at &&
      (found.empty() ||
       found.back().destination + found.back().length <= open.destination)) {
    if (open.destination > at) {
      stop = open.destination;
    } else {
      addOffset(offsetOf(open));
    }
  }
  for (size_t k = 0; k < beforeCount; ++k) addOffset(before[k].offset);
  return stop - at;
}

void CopyChooser::addNearby(uint64_t at, uint64_t n) {
  for (size_t k = 1; k <= kNeighbours; ++k) {
    if (cursor >= k) addOffset(offsetOf(found[cursor - k]));
    if (cursor + k < found.size()) addOffset(offsetOf(found[cursor + k]));
  }
  while (alternativeCursor < alternatives.size() &&
         alternatives[alternativeCursor].destination + kAlternativeReach < at) {
    ++alternativeCursor;
  }
  for (size_t k = alternativeCursor;
       k < alternatives.size() && alternatives[k].destination < at + n; ++k) {
    const Copy& c = alternatives[k];
    if (c.destination + c.length > at) addOffset(offsetOf(c));
  }
}

// Adds the states of offsets[fromOffset...] for the window [at, at + n),
// each reached the cheapest way from the states of the window before.
// bound: the cheapest total of this window so far. A state that would cost
// a Move more than the cheapest (the identity: more at all) is pruned after
// the window, and is left out here as soon as its first bytes tell.
void CopyChooser::weigh(uint64_t at, uint64_t n, size_t fromOffset,
                        size_t beforeFirst, size_t beforeCount, bool first,
                        int64_t bound) {
  // No state added below moves those of the window before.
  size_t needed = states.size() + offsets.size() - fromOffset;
  if (needed > states.capacity()) {
    states.reserve(std::max(needed, 2 * states.capacity()));
  }
  const State* before = first ? &start : states.data() + beforeFirst;
  int64_t cheapestBefore = before[0].total;
  for (size_t k = 1; k < beforeCount; ++k) {
    cheapestBefore = std::min<int64_t>(cheapestBefore, before[k].total);
  }
  for (size_t i = fromOffset; i < offsets.size(); ++i) {
    int64_t offset = offsets[i];
    auto entry = [&](const State& q) {
      return q.total + (offset != 0 && offset != q.offset ? kMoveCost : 0);
    };
    // The cheapest way in, before this window's own bytes (its first Write
    // may join the last one before it): a Move from the cheapest, or the
    // same alignment going on.
    int64_t in = cheapestBefore + (offset != 0 ? kMoveCost : 0);
    for (size_t k = 0; k < beforeCount; ++k) {
      if (before[k].offset == offset) {
        in = std::min<int64_t>(in, before[k].total);
      }
    }
    // More wrong bytes than this and the state costs more than pruned.
    int64_t limit = INT64_MAX;
    if (bound != INT64_MAX) {
      int64_t pruned = bound + (offset == 0 ? 0 : kMoveCost);
      limit = pruned - (in - kWriteHeadCost) + 1;
    }
    LiteralCost cost;
    if (!windowCost(at, n, offset, limit, &cost)) continue;
    State s;
    s.offset = offset;
    int64_t best = 0;
    for (size_t k = 0; k < beforeCount; ++k) {
      const State& q = before[k];
      int64_t total = entry(q) + joinedCost(q.tail, cost);
      if (k == 0 || total < best) {
        best = total;
        s.from = static_cast<uint8_t>(k);
        s.tail = static_cast<uint8_t>(tailAfter(q.tail, cost));
      }
    }
    s.total = static_cast<int32_t>(best + cost.bytes);
    s.clean = cost.clean;
    states.push_back(s);
    bound = std::min<int64_t>(bound, s.total);
  }
}

// Decides the windows from `decided` on that start within kChunkBytes, or
// all up to upTo when that is the end, after following the cheapest ways
// up to upTo.
void CopyChooser::decide(uint64_t upTo) {
  states.clear();
  firsts.clear();
  starts.clear();
  alternativeCursor = 0;
  uint64_t decideTo = upTo == end ? end : decided + kChunkBytes;
  size_t cursorThere = cursor;
  uint64_t at = decided;
  while (at < upTo) {
    if (at < decideTo) cursorThere = cursor;
    bool first = firsts.empty();
    // The states of the window before: start for the first.
    size_t beforeFirst = first ? 0 : firsts.back();
    size_t beforeCount = first ? 1 : states.size() - beforeFirst;
    uint64_t n = nextWindow(at, first ? &start : states.data() + beforeFirst,
                            beforeCount);
    size_t from = states.size();
    firsts.push_back(from);
    starts.push_back(at);
    weigh(at, n, 0, beforeFirst, beforeCount, first, INT64_MAX);
    size_t cheapest = from;
    for (size_t k = from + 1; k < states.size(); ++k) {
      if (states[k].total < states[cheapest].total) cheapest = k;
    }
    // Where the cheapest way goes on without a wrong byte, no other
    // alignment needs to start here: it could as well start later.
    if (!states[cheapest].clean) {
      size_t weighed = offsets.size();
      size_t added = states.size();
      addNearby(at, n);
      weigh(at, n, weighed, beforeFirst, beforeCount, first,
            states[cheapest].total);
      for (size_t k = added; k < states.size(); ++k) {
        if (states[k].total < states[cheapest].total) cheapest = k;
      }
    }
    // A way that costs a Move more than the cheapest can be taken up again
    // from it wherever that pays; the identity, which needs no Move,
    // wherever it costs more.
    int32_t bound = states[cheapest].total;
    size_t kept = from;
    for (size_t k = from; k < states.size(); ++k) {
      const State& s = states[k];
      if (k == cheapest || s.total < bound + (s.offset == 0 ? 0 : kMoveCost)) {
        states[kept++] = s;
      }
    }
    // Of many close ways, the cheapest few go on.
    if (kept - from > kMaxKept) {
      std::nth_element(
          states.begin() + static_cast<long>(from),
          states.begin() + static_cast<long>(from + kMaxKept),
          states.begin() + static_cast<long>(kept),
          [](const State& a, const State& b) { return a.total < b.total; });
      kept = from + kMaxKept;
    }
    states.resize(kept);
    at += n;
  }
  // The cheapest path back from the last window looked at.
  size_t windows = firsts.size();
  size_t on = firsts.back();
  for (size_t k = firsts.back() + 1; k < states.size(); ++k) {
    if (states[k].total < states[on].total) on = k;
  }
  std::vector<size_t> path(windows);
  for (size_t w = windows; w-- > 0;) {
    path[w] = on;
    if (w > 0) on = firsts[w - 1] + states[on].from;
  }
  size_t w = 0;
  for (; w < windows && starts[w] < decideTo; ++w) {
    int64_t offset = states[path[w]].offset;
    if (runs.empty() || runs.back().offset != offset) {
      runs.push_back(Run{starts[w], offset});
    }
  }
  decided = w < windows ? starts[w] : at;
  refine(decided);
  start = states[path[w - 1]];
  start.total = 0;
  cursor = cursorThere;
  // What no window from here on reaches is dropped, but for the stretches
  // addNearby weighs before the next window.
  size_t drop = cursor > kNeighbours ? cursor - kNeighbours : 0;
  found.erase(found.begin(), found.begin() + static_cast<long>(drop));
  cursor -= drop;
  size_t passed = 0;
  while (passed < alternatives.size() &&
         alternatives[passed].destination + kAlternativeReach < decided) {
    ++passed;
  }
  alternatives.erase(alternatives.begin(),
                     alternatives.begin() + static_cast<long>(passed));
}

void CopyChooser::settle(uint64_t settled, const Copy& growing) {
  open = growing;
  // The windows looked at must lie before settled: the next window may be
  // cut short by a stretch the scan adds there.
  while (decided + kChunkBytes + kSettleBytes + kWindow <= settled) {
    decide(decided + kChunkBytes + kSettleBytes);
  }
}

void CopyChooser::finish(std::vector<Copy>* copies) {
  copies->clear();
  while (decided < end) {
    if (input.cancel != nullptr &&
        input.cancel->load(std::memory_order_relaxed)) {
      return;
    }
    uint64_t upTo = decided + kChunkBytes + kSettleBytes;
    decide(upTo >= end ? end : upTo);
  }
  emit(copies);
}

void CopyChooser::refine(uint64_t upTo) {
  // Each change of alignment moves to the byte, within a window either side,
  // where the two alignments' matches balance best; once the windows after
  // it are decided.
  for (; refined < runs.size(); ++refined) {
    size_t i = refined;
    if (i == 0) continue;
    uint64_t x = runs[i].begin;
    if (x + kWindow > upTo && upTo != end) break;
    uint64_t next = i + 1 < runs.size() ? runs[i + 1].begin : upTo;
    uint64_t lo = std::max(runs[i - 1].begin, x > kWindow ? x - kWindow : 0);
    uint64_t hi = std::min(next, x + kWindow);
    if (lo >= hi) continue;
    uint8_t a[2 * kWindow];
    uint8_t b[2 * kWindow];
    target(lo, hi - lo, runs[i - 1].offset, a);
    target(lo, hi - lo, runs[i].offset, b);
    runs[i].begin = lo + balancedSplit(input.fresh + lo, a, b, hi - lo);
  }
}

void CopyChooser::emit(std::vector<Copy>* copies) {
  for (size_t i = 0; i < runs.size(); ++i) {
    uint64_t from = runs[i].begin;
    uint64_t to = i + 1 < runs.size() ? runs[i + 1].begin : end;
    int64_t offset = runs[i].offset;
    // Only bytes OLD holds are copied.
    int64_t lo = std::max<int64_t>(static_cast<int64_t>(from), -offset);
    int64_t hi = std::min<int64_t>(
        static_cast<int64_t>(to), static_cast<int64_t>(input.oldSize) - offset);
    if (lo >= hi) continue;
    Copy c{static_cast<uint64_t>(lo), static_cast<uint64_t>(lo + offset),
           static_cast<uint64_t>(hi - lo)};
    appendCopy(c, copies);
  }
}
