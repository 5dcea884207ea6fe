#include "builder/simulate.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/effects.h"
#include "engine/sha256.h"

namespace {

constexpr uint64_t kHashPiece = uint64_t{1} << 24;
constexpr uint64_t kDropStep = uint64_t{1} << 26;

// Drops all of a view's pages once every kDropStep bytes read from it, so
// that a huge file read in no order and in many small pieces keeps resident
// memory bounded without a call for every piece; what is read again comes
// back from the page cache.
class PageDropper {
 public:
  explicit PageDropper(const platform::Mapping& file) : view(file) {}
  void read(uint64_t bytes) {
    pending += bytes;
    if (pending < kDropStep) return;
    platform::releasePages(view, 0, view.size);
    pending = 0;
  }

 private:
  const platform::Mapping& view;
  uint64_t pending = 0;
};

// Hashes count bytes of the file from offset; false when progress asks to
// stop.
bool hashFile(const platform::Mapping& file, uint64_t offset, uint64_t count,
              Sha256* hash, PageDropper* dropper,
              Progress* progress = nullptr) {
  while (count > 0) {
    uint64_t n = std::min(count, kHashPiece);
    hash->update(file.data + offset, static_cast<size_t>(n));
    dropper->read(n);
    offset += n;
    count -= n;
    if (!advance(progress, n)) return false;
  }
  return true;
}

bool hashRepeated(uint8_t value, uint64_t count, Sha256* hash,
                  Progress* progress) {
  uint8_t buffer[65536];
  std::memset(buffer, value,
              static_cast<size_t>(std::min<uint64_t>(count, sizeof buffer)));
  while (count > 0) {
    uint64_t n = std::min<uint64_t>(count, sizeof buffer);
    hash->update(buffer, static_cast<size_t>(n));
    count -= n;
    if (!advance(progress, n)) return false;
  }
  return true;
}

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

}  // namespace

Detection detectPatched(const CommandStream& stream,
                        const platform::Mapping& file) {
  Detection d;
  CommandCursor cursor(stream);
  Command c;
  std::vector<CheckRecord> block;
  PageDropper dropper(file);
  while (cursor.next(&c) && c.op == OpCheck && cursor.inCheckBlock()) {
    CheckRecord r;
    r.offset = c.offset;
    r.length = c.length;
    std::memcpy(r.digest, c.digest, kDigestSize);
    block.push_back(r);
  }
  d.regions = block.size();
  // The block counts when an op byte other than Check follows it, even one
  // of a command cut short or unknown; a Check cut short, or the end of the
  // stream, never matches.
  uint64_t after = cursor.at();
  bool closed = after < stream.size && stream.bytes[after] != OpCheck;
  for (const CheckRecord& r : block) {
    ++d.differing;
    if (r.offset > kMaxPosition) return d;  // cannot be positioned: stays put
    uint64_t size = file.size;
    if (r.length > 0 && (r.offset >= size || r.length > size - r.offset)) {
      d.position = std::max(r.offset, size);
      return d;
    }
    d.position = r.offset + r.length;
    Sha256 hash;
    hashFile(file, r.offset, r.length, &hash, &dropper);
    d.bytesRead += r.length;
    uint8_t digest[kDigestSize];
    hash.finish(digest);
    if (std::memcmp(digest, r.digest, kDigestSize) != 0) return d;
  }
  d.differing = 0;
  // Every region matched: patched when another op byte ends the block.
  d.patched = !block.empty() && closed;
  return d;
}

uint64_t resultBound(uint64_t content) {
  return saturatingAdd(content, std::max(content, kZeroAllowance));
}

namespace {

// What the command loop carries from one command to the next.
struct RunState {
  uint64_t position = 0;
  uint64_t size = 0;
  uint64_t peakSize = 0;
  uint64_t content = 0;
  bool pastLargestFile = false;
};

enum class Step {
  Next,     // on to the next command
  End,      // End reached
  Failed,   // the patcher's write fails here
  Refused,  // the target cannot take the command (a streamed tail)
};

// One command of the patcher's loop over state, done to target, which
// offers grow (zeros from the old size to the new), place (a Write or Fill
// extent), move and cut (a Resize that shrinks); place, move and cut may
// refuse. What the command means is stepCommand's (engine/effects.h); the
// size limit of file systems is this side's. state may have changed when
// the command fails or is refused.
template <class Target>
Step runCommand(const Command& c, const uint8_t* streamStart, RunState* s,
                Target* target) {
  // Writing up to end grows the target; the gap reads as zero. False past
  // the largest file there is.
  auto reach = [&](uint64_t end) {
    if (end <= s->size) return true;
    if (end > kLargestFile) {
      s->pastLargestFile = true;
      return false;
    }
    target->grow(s->size, end);
    s->size = end;
    s->peakSize = std::max(s->peakSize, end);
    return true;
  };
  TargetPosition position{true, s->position};
  const Effect e = stepCommand(c, &position);
  if (e.fails) return Step::Failed;
  switch (e.kind) {
    case EffectKind::End:
      return Step::End;
    case EffectKind::Nothing:
      break;
    case EffectKind::Write:
    case EffectKind::Fill: {
      if (!reach(e.start + e.length)) return Step::Failed;
      s->content = saturatingAdd(s->content, e.length);
      Extent placed = e.kind == EffectKind::Write
                          ? Extent{e.length, ExtentKind::Stored, 0,
                                   static_cast<uint64_t>(c.data - streamStart)}
                          : Extent{e.length, ExtentKind::Fill, c.value, 0};
      if (!target->place(e.start, placed)) return Step::Refused;
      break;
    }
    case EffectKind::Move: {
      // Read whole before anything is written, as the chunked copy in the
      // right direction behaves; source bytes past the end read as zero.
      uint64_t held =
          e.source < s->size ? std::min(e.length, s->size - e.source) : 0;
      if (!reach(e.start + e.length)) return Step::Failed;
      s->content = saturatingAdd(s->content, held);
      if (!target->move(e.source, held, e.start, e.length)) {
        return Step::Refused;
      }
      break;
    }
    case EffectKind::Resize:
      if (e.size < s->size) {
        if (!target->cut(e.size)) return Step::Refused;
        s->size = e.size;
      } else if (!reach(e.size)) {
        return Step::Failed;
      }
      break;
  }
  s->position = position.at;
  return Step::Next;
}

// The target as extents: every command lands in the tree.
struct MappedTarget {
  ExtentTree* tree;

  void grow(uint64_t, uint64_t to) { tree->grow(to); }
  bool place(uint64_t start, const Extent& e) {
    tree->assign(start, e);
    return true;
  }
  bool move(uint64_t source, uint64_t held, uint64_t destination,
            uint64_t length) {
    tree->move(source, held, destination, length);
    return true;
  }
  bool cut(uint64_t size) {
    tree->truncate(size);
    return true;
  }
};

// Positions and sizes only.
struct NoTarget {
  void grow(uint64_t, uint64_t) {}
  bool place(uint64_t, const Extent&) { return true; }
  bool move(uint64_t, uint64_t, uint64_t, uint64_t) { return true; }
  bool cut(uint64_t) { return true; }
};

// Whether a tail can be streamed: every Write and Fill lands at or past the
// end of the one before, and no Resize cuts one of them; once, a last run
// of them may start lower down and go upward from there, with no Resize
// after it (that it keeps clear of the ones before is checked apart). Then
// each byte of the result is the last Write or Fill on it, else the byte
// the commands before the tail leave where no Resize cut below it, else
// zero.
struct TailCheck {
  uint64_t mark = 0;  // the end of the last Write or Fill
  uint64_t kept = 0;
  uint64_t placed = 0;
  bool lastRun = false;
  bool lastRunBegins = false;  // with the command just run
  uint64_t lastStart = 0;      // the last run's span
  uint64_t lastMark = 0;

  void grow(uint64_t, uint64_t) {}
  bool place(uint64_t start, const Extent& e) {
    if (!lastRun && start < mark) {
      lastRun = true;
      lastRunBegins = true;
      lastStart = start;
      lastMark = start;
    }
    uint64_t& reached = lastRun ? lastMark : mark;
    if (start < reached) return false;
    reached = start + e.length;
    ++placed;
    return true;
  }
  bool move(uint64_t, uint64_t, uint64_t, uint64_t) { return false; }
  bool cut(uint64_t size) {
    if (lastRun || size < mark) return false;
    kept = std::min(kept, size);
    return true;
  }
};

// Whether the Writes and Fills of [from, to) keep clear of [low, high).
struct ClearOf {
  uint64_t low;
  uint64_t high;
  void grow(uint64_t, uint64_t) {}
  bool place(uint64_t start, const Extent& e) {
    return start >= high || start + e.length <= low;
  }
  bool move(uint64_t, uint64_t, uint64_t, uint64_t) { return false; }
  bool cut(uint64_t) { return true; }
};

bool keepsClear(const CommandStream& stream, uint64_t from, uint64_t to,
                const RunState& state, uint64_t low, uint64_t high) {
  CommandStream part{stream.bytes + from, to - from};
  CommandCursor cursor(part);
  RunState s = state;
  ClearOf target{low, high};
  Command c;
  while (cursor.next(&c)) {
    if (runCommand(c, stream.bytes, &s, &target) != Step::Next) return false;
  }
  return cursor.ending() == StreamEnding::End || cursor.at() == part.size;
}

// The stream offset of the first command after the last Move (0 without
// Moves); none when the stream does not read to its End.
constexpr uint64_t kNoTail = UINT64_MAX;

uint64_t findTail(const CommandStream& stream) {
  CommandCursor cursor(stream);
  Command c;
  uint64_t tail = 0;
  bool afterMove = false;
  while (cursor.next(&c)) {
    if (afterMove) tail = cursor.at();
    afterMove = c.op == OpMove;
    if (c.op == OpEnd) return tail;
  }
  return kNoTail;
}

// Runs the tail from state and records it in run when it can be streamed
// and ends the run.
bool streamTail(const CommandStream& stream, uint64_t tailAt,
                const RunState& state, Simulation* run) {
  CommandStream rest{stream.bytes + tailAt, stream.size - tailAt};
  CommandCursor cursor(rest);
  RunState s = state;
  TailCheck check;
  check.kept = state.size;
  uint64_t commands = 0;
  uint64_t lastRunAt = 0;
  RunState lastRunState;
  Command c;
  while (cursor.next(&c)) {
    ++commands;
    RunState before = s;
    Step step = runCommand(c, stream.bytes, &s, &check);
    if (check.lastRunBegins) {
      check.lastRunBegins = false;
      lastRunAt = tailAt + cursor.at();
      lastRunState = before;
    }
    if (step == Step::Next) continue;
    if (step != Step::End) return false;
    if (check.lastRun && !keepsClear(stream, tailAt, lastRunAt, state,
                                     check.lastStart, check.lastMark)) {
      return false;
    }
    run->outcome = RunOutcome::Patched;
    run->commands += commands;
    run->stoppedAt = tailAt + cursor.at();
    run->size = s.size;
    run->peakSize = s.peakSize;
    run->content = s.content;
    run->pastLargestFile = s.pastLargestFile;
    run->tail.used = true;
    run->tail.at = tailAt;
    run->tail.position = state.position;
    run->tail.size = state.size;
    run->tail.kept = check.kept;
    run->tail.placed = check.placed;
    run->tail.lastRunAt = lastRunAt;
    run->tail.lastRunPosition = lastRunState.position;
    run->tail.lastRunSize = lastRunState.size;
    return true;
  }
  return false;
}

}  // namespace

RunShape traceRun(const CommandStream& stream, uint64_t fileSize,
                  uint64_t position) {
  RunState s;
  s.position = position;
  s.size = fileSize;
  s.peakSize = fileSize;
  s.content = fileSize;
  RunShape shape;
  shape.outcome = RunOutcome::Truncated;
  CommandCursor cursor(stream);
  NoTarget target;
  Command c;
  while (cursor.next(&c)) {
    shape.stoppedAt = cursor.at();
    Step step = runCommand(c, stream.bytes, &s, &target);
    if (step == Step::End) shape.outcome = RunOutcome::Patched;
    if (step != Step::Next) {
      if (step == Step::Failed) shape.outcome = RunOutcome::WriteFailed;
      break;
    }
  }
  if (shape.outcome == RunOutcome::Truncated) {
    shape.stoppedAt = cursor.at();
    if (cursor.ending() == StreamEnding::UnknownOp) {
      shape.outcome = RunOutcome::UnknownCommand;
    }
  }
  shape.size = s.size;
  shape.peakSize = s.peakSize;
  shape.content = s.content;
  return shape;
}

void simulatePatch(const CommandStream& stream, const platform::Mapping& file,
                   uint64_t maxExtents, Simulation* run, TailMode mode,
                   const GuardRecord* guard, Progress* progress) {
  *run = Simulation{};
  run->detection = detectPatched(stream, file);
  RunState s;
  s.size = file.size;
  s.peakSize = file.size;
  s.content = file.size;
  run->size = s.size;
  run->peakSize = s.peakSize;
  run->content = s.content;
  ExtentTree& tree = run->result;
  if (s.size > 0) tree.assign(0, Extent{s.size, ExtentKind::File, 0, 0});
  bool patched = run->detection.patched;
  if (guard != nullptr) {
    Sha256 hash;
    PageDropper dropper(file);
    if (!hashFile(file, 0, file.size, &hash, &dropper, progress)) return;
    run->guardBytesRead = file.size;
    uint8_t digest[kDigestSize];
    hash.finish(digest);
    auto is = [&](uint64_t size, const uint8_t* want) {
      return file.size == size && std::memcmp(digest, want, kDigestSize) == 0;
    };
    if (is(guard->newSize, guard->newDigest)) {
      patched = true;
    } else if (patched || !is(guard->oldSize, guard->oldDigest)) {
      run->outcome =
          patched ? RunOutcome::NotPatchedFile : RunOutcome::WrongFile;
      return;
    }
  }
  if (patched) {
    run->outcome = RunOutcome::AlreadyPatched;
    return;
  }
  s.position = run->detection.position;
  auto finish = [&](RunOutcome outcome) {
    run->outcome = outcome;
    run->size = s.size;
    run->peakSize = s.peakSize;
    run->content = s.content;
    run->pastLargestFile = s.pastLargestFile;
  };
  uint64_t tailAt = mode == TailMode::Streamed ? findTail(stream) : kNoTail;
  CommandCursor cursor(stream);
  Command c;
  MappedTarget target{&tree};
  while (cursor.next(&c)) {
    if (cursor.at() == tailAt && streamTail(stream, tailAt, s, run)) return;
    ++run->commands;
    run->stoppedAt = cursor.at();
    Step step = runCommand(c, stream.bytes, &s, &target);
    if (step == Step::End) {
      finish(RunOutcome::Patched);
      return;
    }
    if (step != Step::Next) {  // the mapped target refuses nothing
      finish(RunOutcome::WriteFailed);
      return;
    }
    if (tree.held() > maxExtents) {
      // Given up when what the result needs, not what was made on the
      // way, passes half the limit: reclaiming stays rare.
      tree.reclaim();
      if (tree.held() > maxExtents / 2) {
        finish(RunOutcome::NotRun);
        run->tooFragmented = true;
        return;
      }
    }
  }
  run->stoppedAt = cursor.at();
  finish(cursor.ending() == StreamEnding::UnknownOp ? RunOutcome::UnknownCommand
                                                    : RunOutcome::Truncated);
}

namespace {

// Hashes extents in the order of the result, counting them by kind.
struct PieceHasher {
  const CommandStream& stream;
  const platform::Mapping& file;
  ResultDigest* result;
  Progress* progress;
  Sha256 hash;
  PageDropper dropper{file};
  bool stopped = false;

  bool finished() const { return stopped; }
  void add(const Extent& e) {
    if (stopped || e.length == 0) return;
    size_t kind = static_cast<size_t>(e.kind);
    ++result->extents[kind];
    result->bytes[kind] += e.length;
    switch (e.kind) {
      case ExtentKind::File:
        stopped = !hashFile(file, e.from, e.length, &hash, &dropper, progress);
        result->bytesRead += e.length;
        break;
      case ExtentKind::Stored:
        hash.update(stream.bytes + e.from, static_cast<size_t>(e.length));
        stopped = !advance(progress, e.length);
        break;
      case ExtentKind::Fill:
        stopped = !hashRepeated(e.value, e.length, &hash, progress);
        break;
      case ExtentKind::Zero:
        stopped = !hashRepeated(0, e.length, &hash, progress);
        break;
    }
  }
};

// Compares extents in the order of the result with the bytes of another
// file, up to the first that differs.
struct PieceComparer {
  const CommandStream& stream;
  const platform::Mapping& file;
  const platform::Mapping& expected;
  uint64_t at = 0;  // compared up to here
  bool same = true;
  PageDropper dropper{file};
  PageDropper expectedDropper{expected};

  bool finished() const { return !same; }
  void add(const Extent& e) {
    if (!same || e.length == 0) return;
    if (e.length > expected.size - at) {
      same = false;
      return;
    }
    const uint8_t* want = expected.data + at;
    switch (e.kind) {
      case ExtentKind::File:
        for (uint64_t done = 0; done < e.length && same;) {
          uint64_t n = std::min(e.length - done, kHashPiece);
          same = std::memcmp(file.data + e.from + done, want + done,
                             static_cast<size_t>(n)) == 0;
          dropper.read(n);
          done += n;
        }
        break;
      case ExtentKind::Stored:
        same = std::memcmp(stream.bytes + e.from, want,
                           static_cast<size_t>(e.length)) == 0;
        break;
      case ExtentKind::Fill:
      case ExtentKind::Zero: {
        uint8_t run[4096];
        std::memset(run, e.kind == ExtentKind::Fill ? e.value : 0, sizeof run);
        for (uint64_t done = 0; done < e.length && same;) {
          uint64_t n = std::min<uint64_t>(e.length - done, sizeof run);
          same = std::memcmp(run, want + done, static_cast<size_t>(n)) == 0;
          done += n;
        }
        break;
      }
    }
    at += e.length;
    expectedDropper.read(e.length);
  }
};

// The Writes and Fills of a streamed tail's last run, one at a time.
struct LastRun {
  struct Catch {
    bool caught = false;
    uint64_t start = 0;
    Extent extent;
    void grow(uint64_t, uint64_t) {}
    bool place(uint64_t at, const Extent& e) {
      caught = true;
      start = at;
      extent = e;
      return true;
    }
    bool move(uint64_t, uint64_t, uint64_t, uint64_t) { return false; }
    bool cut(uint64_t) { return true; }
  };

  LastRun(const Simulation& run, const CommandStream& stream)
      : bytes(stream.bytes),
        cursor(CommandStream{
            stream.bytes + run.tail.lastRunAt,
            run.tail.lastRunAt > 0 ? stream.size - run.tail.lastRunAt : 0}) {
    s.position = run.tail.lastRunPosition;
    s.size = run.tail.lastRunSize;
    s.peakSize = s.size;
    advance();
  }

  void advance() {
    Catch next;
    Command c;
    while (!next.caught && cursor.next(&c) &&
           runCommand(c, bytes, &s, &next) == Step::Next) {
    }
    has = next.caught;
    start = next.start;
    extent = next.extent;
  }

  const uint8_t* bytes;
  CommandCursor cursor;
  RunState s;
  bool has = false;
  uint64_t start = 0;
  Extent extent;
};

// A streamed tail run again, its Writes and Fills put in between the bytes
// the commands before it leave, those of its last run among them.
template <typename Sink>
struct TailMerge {
  const Simulation& run;
  Sink* out;
  LastRun* last;
  ExtentTree::Cursor pieces{run.result};
  ExtentTree::Piece next{0, Extent{}};  // the piece passed on from
  uint64_t at = 0;                      // passed on up to here

  // Places the last run's Writes and Fills that start below stop.
  void placeLast(uint64_t stop) {
    while (last->has && last->start < stop) {
      passUnder(last->start);
      out->add(last->extent);
      at = last->start + last->extent.length;
      last->advance();
    }
  }

  // Passes on what stands below the tail's Writes from at up to stop.
  void passUnder(uint64_t stop) {
    while (at < stop) {
      if (at >= run.tail.kept) {
        out->add(Extent{stop - at, ExtentKind::Zero, 0, 0});
        at = stop;
        return;
      }
      // result covers [0, tail.size), and kept is below that.
      while (next.first + next.second.length <= at) pieces.next(&next);
      uint64_t end =
          std::min({stop, run.tail.kept, next.first + next.second.length});
      Extent e = next.second.after(at - next.first);
      e.length = end - at;
      out->add(e);
      at = end;
    }
  }

  void grow(uint64_t, uint64_t) {}
  bool place(uint64_t start, const Extent& e) {
    placeLast(start);
    passUnder(start);
    out->add(e);
    at = start + e.length;
    return true;
  }
  bool move(uint64_t, uint64_t, uint64_t, uint64_t) { return false; }
  bool cut(uint64_t) { return true; }
};

// Hands the result of a completed simulation to out extent by extent, in
// order, the streamed tail's Writes and Fills merged in.
template <typename Sink>
void walkResult(const Simulation& run, const CommandStream& stream, Sink* out) {
  if (run.tail.used) {
    LastRun last(run, stream);
    TailMerge<Sink> merge{run, out, &last};
    // The commands up to the last run, or to the End.
    uint64_t stop = run.tail.lastRunAt > 0 ? run.tail.lastRunAt : stream.size;
    CommandStream rest{stream.bytes + run.tail.at, stop - run.tail.at};
    CommandCursor cursor(rest);
    RunState s;
    s.position = run.tail.position;
    s.size = run.tail.size;
    s.peakSize = run.tail.size;
    Command c;
    // Checked when the tail was simulated: it runs to its End.
    while (!out->finished() && cursor.next(&c) &&
           runCommand(c, stream.bytes, &s, &merge) == Step::Next) {
    }
    merge.placeLast(UINT64_MAX);
    merge.passUnder(run.size);
    return;
  }
  ExtentTree::Cursor pieces(run.result);
  ExtentTree::Piece piece;
  while (!out->finished() && pieces.next(&piece)) out->add(piece.second);
}

}  // namespace

bool digestResult(const Simulation& run, const CommandStream& stream,
                  const platform::Mapping& file, ResultDigest* result,
                  Progress* progress) {
  *result = ResultDigest{};
  PieceHasher out{stream, file, result, progress, Sha256()};
  walkResult(run, stream, &out);
  out.hash.finish(result->digest);
  return !out.stopped;
}

bool resultEquals(const Simulation& run, const CommandStream& stream,
                  const platform::Mapping& file,
                  const platform::Mapping& expected) {
  bool completed = run.outcome == RunOutcome::Patched ||
                   run.outcome == RunOutcome::AlreadyPatched;
  if (!completed || run.size != expected.size) {
    return false;
  }
  PieceComparer out{stream, file, expected};
  walkResult(run, stream, &out);
  return out.same && out.at == expected.size;
}

namespace {

// Regions longer than this are not followed byte by byte.
constexpr uint64_t kWatchLimit = uint64_t{1} << 20;

// The bytes of the check block's regions while a run puts bytes in the
// target, and whether every region holds at the stop points between.
class RegionWatch {
 public:
  RegionWatch(const std::vector<CheckRecord>& block,
              const platform::Mapping& file)
      : size(file.size) {
    for (size_t k = 0; k < block.size(); ++k) {
      const CheckRecord& r = block[k];
      Region region;
      region.record = r;
      region.bytes.assign(static_cast<size_t>(r.length), 0);
      for (uint64_t i = 0; i < r.length; ++i) {
        uint64_t p = r.offset + i;
        if (p < file.size) region.bytes[static_cast<size_t>(i)] = file.data[p];
        positions.push_back(Position{p, k, i});
      }
      regions.push_back(std::move(region));
    }
    std::sort(positions.begin(), positions.end(),
              [](const Position& a, const Position& b) { return a.at < b.at; });
  }

  // Where the command now running starts, for the report.
  void enter(uint64_t number, uint64_t at) {
    command = number;
    commandAt = at;
  }

  // n bytes land upward from at; value(p) gives the byte at p. A gap past
  // the end turns to zeros with the first byte.
  template <typename Value>
  void land(uint64_t at, uint64_t n, Value value) {
    if (n == 0) return;
    uint64_t next = at;
    if (at > size) {
      landing();
      setRange(size, at, [](uint64_t) { return uint8_t{0}; });
      setRange(at, at + 1, value);
      size = at + 1;
      evaluate();
      next = at + 1;
    }
    auto p = std::lower_bound(
        positions.begin(), positions.end(), next,
        [](const Position& a, uint64_t v) { return a.at < v; });
    while (p != positions.end() && p->at < at + n) {
      uint64_t q = p->at;
      landing();
      for (; p != positions.end() && p->at == q; ++p) set(*p, value(q));
      size = std::max(size, q + 1);
      evaluate();
      next = q + 1;
    }
    if (next < at + n) {
      landing();
      size = std::max(size, at + n);
    }
  }

  // The file grows to at with zeros at once, as before a chunk of a Move
  // that copies upward.
  void extendTo(uint64_t at) {
    if (at <= size) return;
    landing();
    setRange(size, at, [](uint64_t) { return uint8_t{0}; });
    size = at;
    evaluate();
  }

  void cut(uint64_t newSize) {
    if (newSize >= size) return;
    landing();
    size = newSize;
    evaluate();
  }

  // The bytes a Move would put at region bytes in [at, at + n).
  template <typename Value>
  std::vector<std::pair<uint64_t, uint8_t>> valuesIn(uint64_t at, uint64_t n,
                                                     Value value) const {
    std::vector<std::pair<uint64_t, uint8_t>> out;
    auto p = std::lower_bound(
        positions.begin(), positions.end(), at,
        [](const Position& a, uint64_t v) { return a.at < v; });
    for (; p != positions.end() && p->at - at < n; ++p) {
      if (out.empty() || out.back().first != p->at) {
        out.emplace_back(p->at, value(p->at));
      }
    }
    return out;
  }

  bool found = false;
  uint64_t foundCommand = 0;
  uint64_t foundAt = 0;

 private:
  struct Region {
    CheckRecord record;
    std::vector<uint8_t> bytes;
    bool dirty = true;
    bool holds = false;
  };
  struct Position {
    uint64_t at;
    size_t region;
    uint64_t index;
  };

  // Bytes land while every region holds: the stop point before them was a
  // file taken for patched.
  void landing() {
    if (!matched || found) return;
    found = true;
    foundCommand = matchedIn;
    foundAt = matchedAt;
  }

  void set(const Position& p, uint8_t value) {
    Region& r = regions[p.region];
    r.bytes[static_cast<size_t>(p.index)] = value;
    r.dirty = true;
  }

  template <typename Value>
  void setRange(uint64_t from, uint64_t to, Value value) {
    auto p = std::lower_bound(
        positions.begin(), positions.end(), from,
        [](const Position& a, uint64_t v) { return a.at < v; });
    for (; p != positions.end() && p->at < to; ++p) set(*p, value(p->at));
  }

  void evaluate() {
    bool all = !regions.empty();
    for (Region& r : regions) {
      uint64_t offset = r.record.offset;
      uint64_t length = r.record.length;
      if (length > 0 && (offset >= size || length > size - offset)) {
        all = false;
        continue;
      }
      if (r.dirty) {
        uint8_t digest[kDigestSize];
        sha256(r.bytes.data(), r.bytes.size(), digest);
        r.holds = std::memcmp(digest, r.record.digest, kDigestSize) == 0;
        r.dirty = false;
      }
      all = all && r.holds;
    }
    if (all && !matched) {
      matchedIn = command;
      matchedAt = commandAt;
    }
    matched = all;
  }

  std::vector<Region> regions;
  std::vector<Position> positions;
  uint64_t size;
  bool matched = false;
  uint64_t command = 0;
  uint64_t commandAt = 0;
  uint64_t matchedIn = 0;
  uint64_t matchedAt = 0;
};

// The byte at p of a target described by tree.
uint8_t byteAt(const ExtentTree& tree, const platform::Mapping& file,
               const uint8_t* stream, uint64_t p) {
  if (p >= tree.size()) return 0;
  const Extent e = tree.pieceAt(p).second;
  switch (e.kind) {
    case ExtentKind::File:
      return file.data[e.from];
    case ExtentKind::Stored:
      return stream[e.from];
    case ExtentKind::Fill:
      return e.value;
    case ExtentKind::Zero:
      break;
  }
  return 0;
}

// Every command lands in the map, and its bytes pass the watch in the
// order the patcher puts them in the file.
struct WatchedTarget {
  MappedTarget mapped;
  RegionWatch* watch;
  const platform::Mapping& file;
  const uint8_t* stream;
  bool growing = false;  // a Resize that grows: its zeros land at the end
  uint64_t growFrom = 0;
  uint64_t growTo = 0;

  void grow(uint64_t from, uint64_t to) {
    mapped.grow(from, to);
    growing = true;
    growFrom = from;
    growTo = to;
  }
  bool place(uint64_t start, const Extent& e) {
    growing = false;  // the bytes placed grow the file as they land
    watch->land(start, e.length, [&](uint64_t p) {
      uint64_t i = p - start;
      switch (e.kind) {
        case ExtentKind::Stored:
          return stream[e.from + i];
        case ExtentKind::Fill:
          return e.value;
        default:
          return uint8_t{0};
      }
    });
    return mapped.place(start, e);
  }
  bool move(uint64_t source, uint64_t held, uint64_t destination,
            uint64_t length) {
    growing = false;
    auto moved = watch->valuesIn(destination, length, [&](uint64_t p) {
      uint64_t i = p - destination;
      return i < held ? byteAt(*mapped.tree, file, stream, source + i)
                      : uint8_t{0};
    });
    auto value = [&](uint64_t p) {
      auto it = std::lower_bound(moved.begin(), moved.end(), p,
                                 [](const std::pair<uint64_t, uint8_t>& a,
                                    uint64_t v) { return a.first < v; });
      return it->second;
    };
    if (source > destination) {
      watch->land(destination, length, value);
    } else {
      // Chunks from the top, the file grown to each one's start first.
      for (uint64_t remaining = length; remaining > 0;) {
        uint64_t piece = std::min<uint64_t>(remaining, kChunkSize);
        remaining -= piece;
        watch->extendTo(destination + remaining);
        watch->land(destination + remaining, piece, value);
      }
    }
    return mapped.move(source, held, destination, length);
  }
  bool cut(uint64_t size) {
    watch->cut(size);
    return mapped.cut(size);
  }
  // After each command: the zeros of a Resize that grew the file.
  void settle() {
    if (!growing) return;
    watch->land(growFrom, growTo - growFrom,
                [](uint64_t) { return uint8_t{0}; });
    growing = false;
  }
};

}  // namespace

void findEarlyMatch(const CommandStream& stream, const platform::Mapping& file,
                    uint64_t maxExtents, EarlyMatch* out) {
  *out = EarlyMatch{};
  Detection detection = detectPatched(stream, file);
  if (detection.patched) return;
  std::vector<CheckRecord> block;
  {
    CommandCursor cursor(stream);
    Command c;
    while (cursor.next(&c) && c.op == OpCheck && cursor.inCheckBlock()) {
      if (c.length > kWatchLimit) return;
      CheckRecord r;
      r.offset = c.offset;
      r.length = c.length;
      std::memcpy(r.digest, c.digest, kDigestSize);
      block.push_back(r);
    }
  }
  RegionWatch watch(block, file);
  ExtentTree tree;
  if (file.size > 0) {
    tree.assign(0, Extent{file.size, ExtentKind::File, 0, 0});
  }
  RunState s;
  s.size = file.size;
  s.peakSize = file.size;
  s.position = detection.position;
  WatchedTarget target{MappedTarget{&tree}, &watch, file, stream.bytes};
  CommandCursor cursor(stream);
  Command c;
  for (uint64_t number = 1; cursor.next(&c); ++number) {
    watch.enter(number, cursor.at());
    Step step = runCommand(c, stream.bytes, &s, &target);
    target.settle();
    if (step == Step::End) {
      out->followed = true;
      out->found = watch.found;
      out->command = watch.foundCommand;
      out->at = watch.foundAt;
      return;
    }
    if (step != Step::Next) return;
    if (tree.held() > maxExtents) {
      tree.reclaim();
      if (tree.held() > maxExtents / 2) return;
    }
  }
}
