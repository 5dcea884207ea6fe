#include "builder/finish.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "builder/prefix.h"

namespace {

constexpr uint64_t kNone = UINT64_MAX;
const uint8_t kZeros[4096] = {};

// Where the Moves write below NEW's size: ascending disjoint stretches and
// how many Moves write each. The order phase gives every Move a destination
// of its own; a byte two Moves write may hold a value between theirs, so
// it never serves.
class Coverage {
 public:
  Coverage(const std::vector<Copy>& moves, uint64_t limit) {
    std::vector<std::pair<uint64_t, int>> events;
    for (const Copy& m : moves) {
      if (m.length == 0 || m.source == m.destination ||
          m.destination >= limit) {
        continue;
      }
      events.emplace_back(m.destination, 1);
      events.emplace_back(std::min(limit, m.destination + m.length), -1);
    }
    std::sort(events.begin(), events.end());
    int count = 0;
    uint64_t at = 0;
    for (const auto& [position, step] : events) {
      if (position > at && count > 0) {
        stretches.push_back(Stretch{at, position, count});
      }
      count += step;
      at = position;
    }
  }

  int at(uint64_t p) const {
    auto it = std::upper_bound(
        stretches.begin(), stretches.end(), p,
        [](uint64_t v, const Stretch& s) { return v < s.start; });
    if (it == stretches.begin()) return 0;
    --it;
    return p < it->end ? it->count : 0;
  }

 private:
  struct Stretch {
    uint64_t start;
    uint64_t end;
    int count;
  };
  std::vector<Stretch> stretches;
};

class Search {
 public:
  Search(const platform::Mapping& oldView, const platform::Mapping& freshView)
      : old(oldView), fresh(freshView) {}

  // What the target holds at p before patching.
  uint8_t before(uint64_t p) const { return p < old.size ? old.data[p] : 0; }

  // The highest p in [lo, hi) where held (the bytes of [lo, hi), or zeros
  // when null) differs from NEW and wanted(p) holds; kNone if none. Every
  // differing p met is passed to seen first.
  template <typename Wanted, typename Seen>
  uint64_t down(uint64_t lo, uint64_t hi, const uint8_t* held, Wanted wanted,
                Seen seen) const {
    uint64_t q = hi;
    while (q > lo) {
      uint64_t n =
          held != nullptr ? q - lo : std::min<uint64_t>(q - lo, sizeof kZeros);
      const uint8_t* against = held != nullptr ? held + (q - lo) : kZeros + n;
      uint64_t same = commonSuffix(against, fresh.data + q, n);
      q -= same;
      if (same == n) continue;
      uint64_t p = q - 1;
      seen(p);
      if (wanted(p)) return p;
      q = p;
    }
    return kNone;
  }

  // Where NEW differs from what the target held before patching, in
  // [lo, hi): OLD's bytes below its end, zeros past it.
  template <typename Wanted>
  uint64_t downFromOld(uint64_t lo, uint64_t hi, Wanted wanted) const {
    auto ignore = [](uint64_t) {};
    if (hi > old.size) {
      uint64_t p = down(std::max(lo, old.size), hi, nullptr, wanted, ignore);
      if (p != kNone || lo >= old.size) return p;
      hi = old.size;
    }
    return lo < hi ? down(lo, hi, old.data + lo, wanted, ignore) : kNone;
  }

  const platform::Mapping& old;
  const platform::Mapping& fresh;
};

// The highest byte below NEW's size where the replayed target differs from
// NEW and that holds no NEW value while the Moves run: the target held
// another value before them, and at most one Move writes it (which leaves
// its last value). top receives the highest differing byte.
uint64_t findLastByte(const Search& s, const Replay& replay,
                      uint64_t differingEnd, const Coverage& coverage,
                      uint64_t* top) {
  *top = kNone;
  auto qualifies = [&](uint64_t p) {
    return s.before(p) != s.fresh.data[p] && coverage.at(p) <= 1;
  };
  auto seen = [&](uint64_t p) {
    if (*top == kNone) *top = p;
  };
  const std::vector<Copy>& pieces = replay.pieces;
  uint64_t hi = s.fresh.size;
  size_t k =
      static_cast<size_t>(std::lower_bound(pieces.begin(), pieces.end(), hi,
                                           [](const Copy& c, uint64_t v) {
                                             return c.destination < v;
                                           }) -
                          pieces.begin());
  while (hi > 0) {
    uint64_t lo = 0;
    const uint8_t* held = nullptr;
    // Above differingEnd the target held NEW before patching: where the
    // Moves left OLD's bytes in place, and zeros past OLD's end, it still
    // does. Bytes the Moves brought are compared throughout.
    uint64_t stop = hi;
    if (k > 0 && pieces[k - 1].destination + pieces[k - 1].length >= hi) {
      const Copy& piece = pieces[k - 1];
      lo = piece.destination;
      held = s.old.data + piece.source;
      if (piece.source == piece.destination) {
        stop = std::min(hi, std::max(lo, differingEnd));
      }
      --k;
    } else {
      lo = k > 0 ? pieces[k - 1].destination + pieces[k - 1].length : 0;
      stop = std::min(hi, std::max(lo, std::max(differingEnd, s.old.size)));
    }
    uint64_t p = stop > lo ? s.down(lo, stop, held, qualifies, seen) : kNone;
    if (p != kNone) return p;
    hi = lo;
  }
  return kNone;
}

// The highest byte below NEW's size that exactly one Move writes and that
// the target lacked before patching; moveAt receives that Move's index.
uint64_t findCut(const Search& s, const std::vector<Copy>& moves,
                 uint64_t differingEnd, const Coverage& coverage,
                 size_t* moveAt) {
  std::vector<size_t> order(moves.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return moves[a].destination > moves[b].destination;
  });
  auto alone = [&](uint64_t p) { return coverage.at(p) == 1; };
  uint64_t best = kNone;
  for (size_t i : order) {
    const Copy& m = moves[i];
    if (m.length == 0 || m.source == m.destination) continue;
    if (best != kNone && m.destination + m.length <= best) break;
    uint64_t hi =
        std::min({m.destination + m.length, s.fresh.size, differingEnd});
    if (m.destination >= hi) continue;
    uint64_t p = s.downFromOld(m.destination, hi, alone);
    if (p != kNone && (best == kNone || p > best)) {
      best = p;
      *moveAt = i;
    }
  }
  return best;
}

// Leaves byte d out of Move i: what remains below and above it, in the
// order the patcher's own chunks take (upward where the Move copies
// downward, else from the top), so that neither part reads what the other
// wrote. A Move that writes less keeps the order of all of them safe.
void cutMove(std::vector<Copy>* moves, size_t i, uint64_t d) {
  const Copy m = (*moves)[i];
  uint64_t below = d - m.destination;
  Copy low{m.destination, m.source, below};
  Copy high{d + 1, m.source + below + 1, m.length - below - 1};
  std::vector<Copy> parts;
  for (const Copy& part : m.source > m.destination
                              ? std::vector<Copy>{low, high}
                              : std::vector<Copy>{high, low}) {
    if (part.length > 0) parts.push_back(part);
  }
  moves->erase(moves->begin() + static_cast<long>(i));
  moves->insert(moves->begin() + static_cast<long>(i), parts.begin(),
                parts.end());
}

}  // namespace

FinishPlan planFinish(const platform::Mapping& old,
                      const platform::Mapping& fresh, uint64_t differingEnd,
                      std::vector<Copy>* moves, Replay* replay) {
  FinishPlan plan;
  if (fresh.size == 0) return plan;
  if (differingEnd == 0 && !moves->empty()) {
    // NEW is OLD cut short or followed by zeros: a Resize alone makes it.
    moves->clear();
    replayMoves(old.size, *moves, replay);
    plan.movesDropped = true;
  }
  if (replay->size < fresh.size && fresh.data[fresh.size - 1] == 0) {
    plan.mark = FinishMark::GrowLast;
    return plan;
  }
  if (differingEnd == 0) return plan;
  Search search(old, fresh);
  Coverage coverage(*moves, fresh.size);
  uint64_t top = kNone;
  uint64_t b = findLastByte(search, *replay, differingEnd, coverage, &top);
  if (b == kNone) {
    size_t move = 0;
    b = findCut(search, *moves, differingEnd, coverage, &move);
    if (b == kNone) return plan;  // only where two Moves write one byte
    cutMove(moves, move, b);
    replayMoves(old.size, *moves, replay);
    plan.cutMove = true;
  }
  plan.mark = FinishMark::LastByte;
  plan.lastByte = b;
  plan.deferred = top != kNone && top > b;
  return plan;
}
