#include "builder/diff/literals.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <new>

#include "builder/prefix.h"

namespace {

// A run of one value this long inside a stretch goes out as a Fill: 18
// bytes, plus the Write that resumes after it.
constexpr uint64_t kMinFillRun = 24;
constexpr uint64_t kPiece = 1u << 20;

// Emits NEW's bytes [a, b) as Writes and Fills.
bool emitStretch(const platform::Mapping& fresh, uint64_t a, uint64_t b,
                 ContainerWriter* writer) {
  const uint8_t* p = fresh.data;
  uint64_t start = a;
  uint64_t i = a;
  while (i < b) {
    uint64_t j = i + 1;
    while (j < b && p[j] == p[i]) ++j;
    if (j - i >= kMinFillRun) {
      if (i > start && !writer->write(start, p + start, i - start)) {
        return false;
      }
      if (!writer->fill(i, j - i, p[i])) return false;
      start = j;
    }
    i = j;
  }
  return start >= b || writer->write(start, p + start, b - start);
}

}  // namespace

void replayMoves(uint64_t oldSize, const std::vector<Copy>& moves,
                 Replay* replay) {
  // Pieces by destination: destination -> (length, source).
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> map;
  if (oldSize > 0) map[0] = {oldSize, 0};
  replay->size = oldSize;
  // Splits the piece that straddles at, if any, so that a piece starts there.
  auto cutAt = [&](uint64_t at) {
    auto it = map.upper_bound(at);
    if (it == map.begin()) return;
    --it;
    uint64_t start = it->first;
    auto [length, source] = it->second;
    if (start == at || start + length <= at) return;
    it->second.first = at - start;
    map[at] = {start + length - at, source + (at - start)};
  };
  std::vector<Copy> read;
  for (const Copy& m : moves) {
    if (m.length == 0) continue;
    // What the source holds now; bytes in no piece hold zero.
    read.clear();
    uint64_t from = m.source;
    uint64_t to = m.source + m.length;
    auto it = map.upper_bound(from);
    if (it != map.begin()) --it;
    for (; it != map.end() && it->first < to; ++it) {
      uint64_t start = it->first;
      auto [length, source] = it->second;
      if (start + length <= from) continue;
      uint64_t lo = std::max(start, from);
      uint64_t hi = std::min(start + length, to);
      read.push_back(
          Copy{m.destination + (lo - from), source + (lo - start), hi - lo});
    }
    // The destination takes exactly those bytes.
    cutAt(m.destination);
    cutAt(m.destination + m.length);
    map.erase(map.lower_bound(m.destination),
              map.lower_bound(m.destination + m.length));
    for (const Copy& r : read) map[r.destination] = {r.length, r.source};
    replay->size = std::max(replay->size, m.destination + m.length);
  }
  replay->pieces.clear();
  replay->pieces.reserve(map.size());
  for (const auto& [start, piece] : map) {
    replay->pieces.push_back(Copy{start, piece.second, piece.first});
  }
}

bool emitLiterals(const Replay& replay, const platform::Mapping& old,
                  const platform::Mapping& fresh, ContainerWriter* writer,
                  std::string* error, uint64_t lastByte) {
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kPiece]);
  if (!buffer) {
    *error = "not enough memory";
    return false;
  }
  // A Resize that shrinks goes before the Writes, so that the target is
  // never of NEW's size with a byte still to come; the scratch space's last
  // Move has run.
  if (replay.size > fresh.size && !writer->resize(fresh.size)) return false;
  bool open = false;  // a differing stretch [start, last] is pending
  uint64_t start = 0;
  uint64_t last = 0;
  uint64_t end = std::min(replay.size, fresh.size);  // the target's size
  bool deferred = false;  // the stretch [deferStart, lastByte] waits
  uint64_t deferStart = 0;
  size_t next = 0;  // first piece that may reach into this part
  for (uint64_t at = 0; at < fresh.size; at += kPiece) {
    uint64_t n = std::min<uint64_t>(kPiece, fresh.size - at);
    // The target's bytes [at, at + n) as the pieces give them.
    uint8_t* t = buffer.get();
    std::memset(t, 0, static_cast<size_t>(n));
    while (next < replay.pieces.size() &&
           replay.pieces[next].destination + replay.pieces[next].length <= at) {
      ++next;
    }
    for (size_t k = next; k < replay.pieces.size(); ++k) {
      const Copy& p = replay.pieces[k];
      if (p.destination >= at + n) break;
      uint64_t lo = std::max(p.destination, at);
      uint64_t hi = std::min(p.destination + p.length, at + n);
      std::memcpy(t + (lo - at), old.data + p.source + (lo - p.destination),
                  static_cast<size_t>(hi - lo));
    }
    const uint8_t* f = fresh.data + at;
    uint64_t i = 0;
    while (i < n) {
      i += commonPrefix(t + i, f + i, n - i);
      if (i >= n) break;
      uint64_t p = at + i;
      // Differences at most kMergeGap equal bytes apart share a Write, as
      // the match phase prices them (builder/diff/cost.h).
      if (open && p - last - 1 > kMergeGap) {
        if (!emitStretch(fresh, start, last + 1, writer)) return false;
        end = std::max(end, last + 1);
        open = false;
      }
      if (!open) {
        open = true;
        start = p;
      }
      // The differing run itself; one that holds lastByte ends there.
      while (i < n && t[i] != f[i]) {
        ++i;
        if (at + i - 1 == lastByte) break;
      }
      last = at + i - 1;
      if (last == lastByte) {
        deferred = true;
        deferStart = start;
        open = false;
      }
    }
    platform::releasePages(fresh, at > kPiece ? at - kPiece : 0, kPiece);
  }
  if (open) {
    if (!emitStretch(fresh, start, last + 1, writer)) return false;
    end = std::max(end, last + 1);
  }
  if (deferred) {
    if (!emitStretch(fresh, deferStart, lastByte + 1, writer)) return false;
    end = std::max(end, lastByte + 1);
  }
  if (end < fresh.size && !writer->resize(fresh.size)) return false;
  return true;
}
