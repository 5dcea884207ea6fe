#include "builder/diff/scan.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "builder/diff/choice.h"
#include "builder/diff/cost.h"
#include "builder/prefix.h"
#include "engine/container.h"

namespace {

// The scan finds the alignments; which of them the copies take is chosen
// by what they cost in the container afterwards (builder/diff/choice.h). While
// it grows a copy, it scores it in container bytes too (builder/diff/cost.h): a
// differing byte inside a copy costs what a literal byte costs, so a copy
// saves one byte per equal byte, and each Write it needs for its differing
// bytes adds a Write head.
//
// How much more than the current alignment a new seed must explain before
// the scan switches to it; less for an unchanged stretch, which needs no
// Move. Low values pay on relocated code: the choice keeps a short
// realignment only where its copy saves more than its Move costs.
constexpr uint64_t kSwitchGain = 8;
constexpr uint64_t kIdentityGain = 4;
// The index leaves out no match that could make the scan switch; the
// identity's shorter ones the scan finds by itself.
static_assert(kShortestMatch <= kSwitchGain + 1);
// A run this long at the current alignment is taken without asking the
// index: the alignment is evidently still right. With a suffix array
// (relocated code) 10: the lookups it spares, every position up to a run
// that short before each relocated pointer, found alignments the choice
// hardly ever took, and cost twice the lookups; below 10 the scan misses
// realignments. Fingerprints are cheap to ask and find nothing shorter
// than a block: 32, which keeps archives' copies as they were.
constexpr uint64_t kTrustRun = 10;
constexpr uint64_t kTrustRunBlocks = 32;
// An extension stops looking once this far past its best point; the one
// backwards also once its score fell this far below the best (what lies
// further back is either covered by the copy before or was found as a
// copy of its own when the scan passed it).
constexpr uint64_t kGiveUpDistance = 1u << 20;
constexpr int64_t kGiveUpDeficit = 1024;
// The longest match taken in one step. Longer runs are taken in several
// steps at the same alignment, which costs nothing but keeps every compare
// short, so that the pages behind the scan can be released on huge files.
constexpr uint64_t kMaxMatch = 1u << 20;
// How far ahead of a lookup the scan fetches what later ones will read.
constexpr uint64_t kLookAhead = 8;
// A match's bytes are counted at the current alignment this many at a time,
// so that a count that has already decided the switch stops.
constexpr uint64_t kCountStep = 4096;
// Matches looked up one position after another mostly repeat a few of
// the last ones; those are not told again.
constexpr size_t kToldAlternatives = 4;
constexpr uint64_t kProgressStep = 1u << 22;
// The choice of copies follows the scan this far behind, or less where the
// stretch being grown starts later: a new stretch reaches back into the one
// before as far as its alignment does better, which it rarely does for long
// where a suffix array finds matches of a few bytes. Fingerprints find
// none in a stretch that changed every few bytes, and the alignment that
// comes back after it reaches back over all of it.
constexpr uint64_t kSettleDistance = uint64_t{1} << 15;
constexpr uint64_t kSettleDistanceBlocks = kGiveUpDistance;
constexpr uint64_t kSettleStep = 4096;
constexpr uint64_t kReleaseStep = 1u << 26;
// Parts of NEW scanned independently, and how far before its start each
// part's scan begins (see scanCopies).
constexpr uint64_t kPartSize = uint64_t{4} << 20;
constexpr uint64_t kMaxParts = 8;
constexpr uint64_t kLeadIn = uint64_t{1} << 18;

void scoreByte(bool same, int64_t* score, uint64_t* sinceMismatch) {
  if (same) {
    ++*score;
    ++*sinceMismatch;
    return;
  }
  *score -= *sinceMismatch > kMergeGap ? kWriteHeadCost
                                       : static_cast<int64_t>(*sinceMismatch);
  *sinceMismatch = 0;
}

// The growing forward end of the current copy: how far copying from src on
// pays, examined incrementally as the scan moves on.
struct Forward {
  uint64_t destination = 0;
  uint64_t source = 0;
  uint64_t done = 0;
  int64_t score = 0;
  int64_t best = 0;
  uint64_t bestLength = 0;
  uint64_t sinceMismatch = kMergeGap + 1;
  bool frozen = false;
};

// Scans NEW's bytes [begin, end) and keeps the copies' parts at or after
// keepFrom; matches never reach past end.
struct ScanState;

class Scanner {
 public:
  Scanner(const ScanInput& in, uint64_t from, uint64_t to, uint64_t keep)
      : input(in),
        begin(from),
        end(to),
        keepFrom(keep),
        chooser(in, keep, to) {}
  void run(std::vector<Copy>* copies);

 private:
  void advance(Forward* f, uint64_t upTo) const;
  uint64_t extendBackward(uint64_t scan, uint64_t pos, uint64_t floor) const;
  bool matchesAt(uint64_t at, int64_t offset) const;
  uint64_t matchesIn(uint64_t from, uint64_t to, int64_t offset,
                     uint64_t allowed) const;
  void findMatch(uint64_t scan, int64_t offset, uint64_t* pos,
                 uint64_t* len) const;
  void addCandidate(const Forward& f, uint64_t length);
  void releaseBehind(uint64_t scan, const Forward& forward,
                     uint64_t* nextRelease) const;
  // The steps of run.
  void seekSwitch(ScanState* st);
  void tellAlternative(ScanState* st);
  bool report(ScanState* st) const;
  void switchCopies(ScanState* st);
  // Lets the choice decide what the scan will not change any more.
  void settle(uint64_t scan, const Forward& forward);

  const ScanInput& input;
  const uint64_t begin;
  const uint64_t end;
  const uint64_t keepFrom;
  // Chooses the copies from what the scan finds.
  CopyChooser chooser;
};

bool Scanner::matchesAt(uint64_t at, int64_t offset) const {
  int64_t o = static_cast<int64_t>(at) + offset;
  return o >= 0 && static_cast<uint64_t>(o) < input.oldSize &&
         input.old[o] == input.fresh[at];
}

// How many of NEW's bytes [from, to) OLD holds at the given offset; once
// more than `allowed` of them differ, the count may stop short.
uint64_t Scanner::matchesIn(uint64_t from, uint64_t to, int64_t offset,
                            uint64_t allowed) const {
  // Only positions whose OLD byte exists can match.
  int64_t lo = std::max<int64_t>(static_cast<int64_t>(from), -offset);
  int64_t hi = std::min<int64_t>(static_cast<int64_t>(to),
                                 static_cast<int64_t>(input.oldSize) - offset);
  if (lo >= hi) return 0;
  uint64_t outside = (to - from) - static_cast<uint64_t>(hi - lo);
  uint64_t same = 0;
  uint64_t at = static_cast<uint64_t>(lo);
  while (at < static_cast<uint64_t>(hi)) {
    uint64_t n = std::min(static_cast<uint64_t>(hi) - at, kCountStep);
    same += countEqual(input.fresh + at,
                       input.old + (static_cast<int64_t>(at) + offset), n);
    at += n;
    if (outside + (at - static_cast<uint64_t>(lo)) - same > allowed) break;
  }
  return same;
}

void Scanner::advance(Forward* f, uint64_t upTo) const {
  while (!f->frozen && f->destination + f->done < upTo) {
    uint64_t s = f->source + f->done;
    if (s >= input.oldSize) {
      f->frozen = true;
      break;
    }
    uint64_t d = f->destination + f->done;
    // Equal bytes in bulk: each adds one to the score.
    uint64_t run =
        commonPrefix(input.old + s, input.fresh + d,
                     std::min({upTo - d, input.oldSize - s, kMaxMatch}));
    if (run > 0) {
      f->score += static_cast<int64_t>(run);
      f->sinceMismatch += run;
      f->done += run;
      if (f->score > f->best) {
        f->best = f->score;
        f->bestLength = f->done;
      }
      continue;
    }
    // A run of differing bytes: only its first costs (the rest share its
    // Write), so the score stays below its best throughout; the extension
    // gives up where the run takes it too far past the best point.
    uint64_t differing =
        differingPrefix(input.old + s, input.fresh + d,
                        std::min({upTo - d, input.oldSize - s, kMaxMatch}));
    scoreByte(false, &f->score, &f->sinceMismatch);
    uint64_t giveUp = f->bestLength + kGiveUpDistance + 1;
    if (f->done + differing >= giveUp) {
      f->done = std::max(f->done + 1, giveUp);
      f->frozen = true;
    } else {
      f->done += differing;
    }
  }
}

uint64_t Scanner::extendBackward(uint64_t scan, uint64_t pos,
                                 uint64_t floor) const {
  int64_t score = 0;
  int64_t best = 0;
  uint64_t bestLength = 0;
  uint64_t since = kMergeGap + 1;
  // Byte i is old[pos - i] against fresh[scan - i]. The bytes are compared
  // 64 at a time and taken a run of equal or of differing ones at a time,
  // from the bits: the runs are short where the alignment does not hold,
  // and the extension often crosses all of the copy before.
  uint64_t available = std::min(scan - std::min(scan, floor), pos);
  for (uint64_t i = 1; i <= available;) {
    uint64_t count = std::min<uint64_t>(64, available - i + 1);
    uint64_t bits = equalBitsBefore(input.old + pos - i + 1,
                                    input.fresh + scan - i + 1, count);
    // A run that goes on into the next 64 bytes is taken in two parts:
    // each part scores and gives up as its bytes would one by one.
    for (uint64_t left = count; left > 0;) {
      bool same = (bits >> 63) != 0;
      uint64_t run =
          std::min<uint64_t>(leadingZeros(same ? ~bits : bits), left);
      if (same) {
        // The score passes best on the run's (best - score + 1)th byte;
        // before that, a byte too far past the best point ends the search.
        uint64_t below = static_cast<uint64_t>(best - score);
        uint64_t lastBelow = i + std::min(run, below) - 1;
        if (below > 0 && bestLength + kGiveUpDistance + 1 <= lastBelow) {
          return bestLength;
        }
        score += static_cast<int64_t>(run);
        since += run;
        i += run;
        if (score > best) {
          best = score;
          bestLength = i - 1;
        }
      } else {
        // A run of differing bytes costs its first byte only (a part after
        // the first costs nothing, as since is 0); past that the score
        // stays where it is until the run ends or goes too far.
        scoreByte(false, &score, &since);
        if (best - score > kGiveUpDeficit ||
            i + run - 1 - bestLength > kGiveUpDistance) {
          return bestLength;
        }
        i += run;
      }
      left -= run;
      bits = run == 64 ? 0 : bits << run;
    }
  }
  return bestLength;
}

// The longest exact match at scan: the current alignment when it runs long,
// else the index's answer, with ties going to an unchanged stretch and then
// to the current alignment, which cost no new Move.
void Scanner::findMatch(uint64_t scan, int64_t offset, uint64_t* pos,
                        uint64_t* len) const {
  uint64_t limit = std::min(end - scan, kMaxMatch);
  const uint8_t* pattern = input.fresh + scan;
  uint64_t run = 0;
  int64_t current = static_cast<int64_t>(scan) + offset;
  if (current >= 0 && static_cast<uint64_t>(current) < input.oldSize) {
    uint64_t c = static_cast<uint64_t>(current);
    run = commonPrefix(input.old + c, pattern,
                       std::min(limit, input.oldSize - c));
    if (run >= (input.index->kind == IndexKind::Blocks ? kTrustRunBlocks
                                                       : kTrustRun)) {
      *pos = c;
      *len = run;
      return;
    }
  }
  // Lookups come one position after another here, each waiting on memory:
  // fetch what the ones ahead will read meanwhile.
  if (scan + 2 * kLookAhead < end) {
    prefetchLookup(*input.index, pattern + 2 * kLookAhead,
                   end - scan - 2 * kLookAhead, true);
    prefetchLookup(*input.index, pattern + kLookAhead, end - scan - kLookAhead,
                   false);
  }
  findLongest(*input.index, pattern, limit, pos, len);
  if (offset != 0 && scan < input.oldSize) {
    uint64_t same = commonPrefix(input.old + scan, pattern,
                                 std::min(limit, input.oldSize - scan));
    if (same > 0 && same >= *len) {
      *pos = scan;
      *len = same;
    }
  }
  if (run > 0 && run >= *len) {
    *pos = static_cast<uint64_t>(current);
    *len = run;
  }
}

void Scanner::addCandidate(const Forward& f, uint64_t length) {
  if (length == 0) return;
  chooser.addFound(Copy{f.destination, f.source, length});
}

void Scanner::settle(uint64_t scan, const Forward& forward) {
  uint64_t distance = input.index->kind == IndexKind::Blocks
                          ? kSettleDistanceBlocks
                          : kSettleDistance;
  uint64_t settled =
      std::max(forward.destination, scan > distance ? scan - distance : 0);
  Copy growing{forward.destination, forward.source, scan - forward.destination};
  chooser.settle(settled, growing);
}

// Hands the pages of NEW behind the scan back, keeping what an extension
// may still read.
void Scanner::releaseBehind(uint64_t scan, const Forward& forward,
                            uint64_t* nextRelease) const {
  if (scan < *nextRelease || input.release == nullptr) return;
  uint64_t below =
      std::min({scan, forward.destination + forward.done, chooser.position()});
  input.release(below > 2 * kGiveUpDistance ? below - 2 * kGiveUpDistance : 0,
                input.releaseContext);
  *nextRelease = scan + kReleaseStep;
}

// Where the scan stands: the position, the last match looked up, the
// alignment of the copy being grown (the offset from NEW to OLD), the last
// alternatives told to the choice, and when it next reports progress,
// gives pages back and lets the choice settle.
struct ScanState {
  uint64_t scan = 0;
  uint64_t matchLength = 0;
  uint64_t matchSource = 0;
  int64_t currentOffset = 0;  // OLD position minus NEW position
  int64_t currentMatches = 0;
  Forward forward;  // the copy being grown, unchanged bytes at first
  uint64_t nextProgress = kProgressStep;
  uint64_t nextRelease = kReleaseStep;
  uint64_t nextSettle = 0;
  // The last alternatives told: their offsets and where their matches end.
  struct Told {
    int64_t offset = 0;
    uint64_t end = 0;
  };
  Told told[kToldAlternatives];
  size_t nextTold = 0;
};

// From past the last match on, looks up the longest match at each position
// and stops where it explains clearly more than the current alignment gets
// right of the same stretch, or where the current alignment explains all
// of it; at end when neither happens. Matches passed over are told to the
// choice as alignments to weigh.
void Scanner::seekSwitch(ScanState* st) {
  // Bytes of NEW in [scan, scoredUpTo) that the current alignment gets
  // right; the window slides with scan.
  st->currentMatches = 0;
  st->scan += st->matchLength;
  uint64_t scoredUpTo = st->scan;
  for (; st->scan < end; ++st->scan) {
    const uint64_t scan = st->scan;
    findMatch(scan, st->currentOffset, &st->matchSource, &st->matchLength);
    const uint64_t matchLength = st->matchLength;
    if (scoredUpTo < scan) scoredUpTo = scan;
    if (static_cast<int64_t>(st->matchSource) - static_cast<int64_t>(scan) ==
        st->currentOffset) {
      // A run at the current alignment matches there throughout.
      if (scan + matchLength > scoredUpTo) {
        st->currentMatches +=
            static_cast<int64_t>(scan + matchLength - scoredUpTo);
        scoredUpTo = scan + matchLength;
      }
    }
    uint64_t gain = st->matchSource == scan ? kIdentityGain : kSwitchGain;
    if (scoredUpTo < scan + matchLength) {
      // More than gain bytes of the match that the current alignment gets
      // wrong decide the switch: the count need not go on then, as nothing
      // reads it after the switch.
      uint64_t wrong =
          (scoredUpTo - scan) - static_cast<uint64_t>(st->currentMatches);
      st->currentMatches += static_cast<int64_t>(
          matchesIn(scoredUpTo, scan + matchLength, st->currentOffset,
                    gain > wrong ? gain - wrong : 0));
      scoredUpTo = scan + matchLength;
    }
    if ((matchLength == static_cast<uint64_t>(st->currentMatches) &&
         matchLength != 0) ||
        matchLength > static_cast<uint64_t>(st->currentMatches) + gain) {
      break;
    }
    tellAlternative(st);
    if (scoredUpTo > scan && matchesAt(scan, st->currentOffset)) {
      --st->currentMatches;
    }
    releaseBehind(scan, st->forward, &st->nextRelease);
    // Where no match makes it switch, the scan may pass many lookups here:
    // what it tells the choice meanwhile is decided as it goes.
    if (scan >= st->nextSettle) {
      settle(scan, st->forward);
      st->nextSettle = scan + kSettleStep;
    }
  }
}

// A match not taken is still an alignment to weigh, unless one told lately
// at its offset reaches as far.
void Scanner::tellAlternative(ScanState* st) {
  const uint64_t scan = st->scan;
  const uint64_t matchEnd = scan + st->matchLength;
  int64_t offset =
      static_cast<int64_t>(st->matchSource) - static_cast<int64_t>(scan);
  if (st->matchLength == 0 || offset == st->currentOffset ||
      std::any_of(st->told, st->told + kToldAlternatives,
                  [&](const ScanState::Told& t) {
                    return t.offset == offset && t.end >= matchEnd;
                  })) {
    return;
  }
  chooser.addAlternative(Copy{scan, st->matchSource, st->matchLength});
  st->told[st->nextTold] = ScanState::Told{offset, matchEnd};
  st->nextTold = (st->nextTold + 1) % kToldAlternatives;
}

// Reports progress; false when the caller asked the scan to stop.
bool Scanner::report(ScanState* st) const {
  if (st->scan < st->nextProgress) return true;
  if (input.cancel != nullptr &&
      input.cancel->load(std::memory_order_relaxed)) {
    return false;
  }
  if (input.progress != nullptr) {
    input.progress(st->scan, input.freshSize, input.progressContext);
  }
  st->nextProgress = st->scan + kProgressStep;
  return true;
}

// The current copy ends where it paid best, the new match's copy reaches
// back as far as it pays, and an overlap of the two is split where their
// matches balance. The new copy is grown from then on.
void Scanner::switchCopies(ScanState* st) {
  const uint64_t scan = st->scan;
  uint64_t forwardLength = st->forward.bestLength;
  uint64_t backwardLength = 0;
  if (scan < end) {
    backwardLength =
        extendBackward(scan, st->matchSource, st->forward.destination);
  }
  uint64_t copyStart = st->forward.destination;
  uint64_t copySource = st->forward.source;
  if (copyStart + forwardLength > scan - backwardLength) {
    // Both ends claim the same bytes: split where the two alignments'
    // matches balance best.
    uint64_t overlap = (copyStart + forwardLength) - (scan - backwardLength);
    uint64_t split =
        balancedSplit(input.fresh + (scan - backwardLength),
                      input.old + (copySource + forwardLength - overlap),
                      input.old + (st->matchSource - backwardLength), overlap);
    forwardLength = forwardLength + split - overlap;
    backwardLength -= split;
  }
  addCandidate(st->forward, forwardLength);
  if (scan >= end) return;
  st->forward = Forward{};
  st->forward.destination = scan - backwardLength;
  st->forward.source = st->matchSource - backwardLength;
  st->currentOffset =
      static_cast<int64_t>(st->matchSource) - static_cast<int64_t>(scan);
  settle(scan, st->forward);
}

// At each position of NEW the scan looks up the longest match and compares
// it with how many bytes of the same stretch the current alignment gets
// right (seekSwitch). When the match explains clearly more, a new copy
// starts there (switchCopies); when the current alignment explains it, the
// current copy goes on. The choice decides the copies from what it was
// told.
void Scanner::run(std::vector<Copy>* copies) {
  ScanState st;
  st.scan = begin;
  st.forward.destination = begin;
  st.forward.source = begin;
  st.nextSettle = begin + kSettleStep;
  while (st.scan < end) {
    seekSwitch(&st);
    advance(&st.forward, st.scan);
    if (!report(&st)) return;
    releaseBehind(st.scan, st.forward, &st.nextRelease);
    settle(st.scan, st.forward);
    bool explained =
        st.matchLength == static_cast<uint64_t>(st.currentMatches) &&
        st.scan < end;
    if (explained) {
      // The current alignment goes on. When its copy stopped growing long
      // ago, the stretch here starts a copy of its own at the same offset.
      Forward& f = st.forward;
      if (f.frozen && f.destination + f.bestLength < st.scan) {
        addCandidate(f, f.bestLength);
        f = Forward{};
        f.destination = st.scan;
        f.source = static_cast<uint64_t>(static_cast<int64_t>(st.scan) +
                                         st.currentOffset);
        settle(st.scan, f);
      }
      continue;
    }
    switchCopies(&st);
    if (st.scan >= end) break;
  }
  chooser.finish(copies);
}

}  // namespace

void scanCopies(const ScanInput& input, std::vector<Copy>* copies) {
  // NEW is cut into a number of parts that depends on its size alone, so
  // that the patch does not depend on the machine's cores. Each part but the
  // first is scanned from a little before its start, so that it meets its
  // first bytes with the alignment found there rather than none. Parts are
  // scanned in parallel only when the inputs are held whole: releasing pages
  // behind one part would drop those another still reads.
  uint64_t parts = 1;
  if (input.release == nullptr) {
    parts = std::clamp<uint64_t>(input.freshSize / kPartSize, 1, kMaxParts);
  }
  std::vector<std::vector<Copy>> found(parts);
  std::atomic<uint64_t> next{0};
  auto work = [&](bool reports) {
    for (uint64_t k = next++; k < parts; k = next++) {
      uint64_t from = input.freshSize / parts * k;
      uint64_t to =
          k + 1 == parts ? input.freshSize : input.freshSize / parts * (k + 1);
      ScanInput part = input;
      // One worker tells the progress, of the parts it takes.
      if (!reports) part.progress = nullptr;
      Scanner scanner(part, from > kLeadIn ? from - kLeadIn : 0, to, from);
      scanner.run(&found[k]);
    }
  };
  uint64_t workers = std::min<uint64_t>(
      parts, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  for (uint64_t w = 1; w < workers; ++w) {
    // Without another thread this one takes every part.
    try {
      threads.emplace_back(work, false);
    } catch (const std::system_error&) {
      break;
    }
  }
  work(true);
  for (std::thread& t : threads) t.join();
  copies->clear();
  for (const std::vector<Copy>& f : found) {
    // A copy that goes on across a cut is one again.
    for (const Copy& c : f) appendCopy(c, copies);
  }
}
