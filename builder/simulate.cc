#include "builder/simulate.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/blockops.h"
#include "engine/sha256.h"

namespace {

constexpr uint64_t kHashPiece = uint64_t{1} << 24;

// Hashes count bytes of the file from offset, dropping the pages behind.
void hashFile(const FileView& file, uint64_t offset, uint64_t count,
              Sha256* hash) {
  while (count > 0) {
    uint64_t n = std::min(count, kHashPiece);
    hash->update(file.data + offset, static_cast<size_t>(n));
    releaseView(file, offset, n);
    offset += n;
    count -= n;
  }
}

void hashRepeated(uint8_t value, uint64_t count, Sha256* hash) {
  static uint8_t buffer[65536];
  std::memset(buffer, value, sizeof buffer);
  while (count > 0) {
    uint64_t n = std::min<uint64_t>(count, sizeof buffer);
    hash->update(buffer, static_cast<size_t>(n));
    count -= n;
  }
}

bool isEmptyLength(uint64_t length) {
  return static_cast<int64_t>(length) <= 0;
}

}  // namespace

Detection detectPatched(const CommandStream& stream, const FileView& file) {
  Detection d;
  CommandCursor cursor(stream);
  Command c;
  std::vector<CheckRecord> block;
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
    hashFile(file, r.offset, r.length, &hash);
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

uint64_t extentLimit(uint64_t commands) {
  uint64_t limit = commands > UINT64_MAX / kExtentsPerCommand
                       ? UINT64_MAX
                       : commands * kExtentsPerCommand;
  return std::max(limit, kMinExtentLimit);
}

void simulatePatch(const CommandStream& stream, const FileView& file,
                   uint64_t maxExtents, Simulation* run) {
  *run = Simulation{};
  run->detection = detectPatched(stream, file);
  uint64_t size = file.size;
  run->size = size;
  run->peakSize = size;
  ExtentMap& map = run->result;
  if (size > 0) map.assign(0, Extent{size, ExtentKind::File, 0, 0});
  if (run->detection.patched) {
    run->outcome = RunOutcome::AlreadyPatched;
    return;
  }
  uint64_t position = run->detection.position;
  // Writing up to end grows the target; the gap reads as zero. False past
  // the largest file there is.
  auto reach = [&](uint64_t end) {
    if (end <= size) return true;
    if (end > kLargestFile) {
      run->pastLargestFile = true;
      return false;
    }
    map.assign(size, Extent{end - size, ExtentKind::Zero, 0, 0});
    size = end;
    run->peakSize = std::max(run->peakSize, size);
    return true;
  };
  CommandCursor cursor(stream);
  Command c;
  std::vector<ExtentMap::Piece> pieces;
  while (cursor.next(&c)) {
    ++run->commands;
    run->stoppedAt = cursor.at();
    bool failed = false;
    if (isWriteOp(c.op)) {
      uint64_t start = c.offset;
      if (c.op & WriteRelative) {
        failed = c.offset > kMaxPosition - position;
        start = position + c.offset;
      }
      if (failed || start > kMaxPosition - c.length ||
          !reach(start + c.length)) {
        run->outcome = RunOutcome::WriteFailed;
        run->size = size;
        return;
      }
      map.assign(start, Extent{c.length, ExtentKind::Stored, 0,
                               static_cast<uint64_t>(c.data - stream.bytes)});
      position = start + c.length;
    } else {
      switch (c.op) {
        case OpEnd:
          run->outcome = RunOutcome::Patched;
          run->size = size;
          return;
        case OpCheck:
          break;
        case OpMove: {
          if (c.source == c.destination || isEmptyLength(c.length)) break;
          if (c.source > kMaxPosition || c.destination > kMaxPosition ||
              c.length > kMaxPosition - std::max(c.source, c.destination)) {
            failed = true;
            break;
          }
          // Read whole before anything is written, as the chunked copy in
          // the right direction behaves; source bytes past the end read as
          // zero.
          uint64_t held =
              c.source < size ? std::min(c.length, size - c.source) : 0;
          map.collect(c.source, held, &pieces);
          if (!reach(c.destination + c.length)) {
            failed = true;
            break;
          }
          map.assign(c.destination, Extent{c.length, ExtentKind::Zero, 0, 0});
          for (const ExtentMap::Piece& p : pieces) {
            map.assign(c.destination + (p.first - c.source), p.second);
          }
          position = c.source > c.destination
                         ? c.destination + c.length
                         : c.destination + (c.length - 1) % kChunkSize + 1;
          break;
        }
        case OpFill: {
          bool empty = isEmptyLength(c.length);
          if (c.offset > kMaxPosition ||
              (!empty && c.length > kMaxPosition - c.offset)) {
            failed = true;
            break;
          }
          position = c.offset;
          if (empty) break;
          if (!reach(c.offset + c.length)) {
            failed = true;
            break;
          }
          map.assign(c.offset, Extent{c.length, ExtentKind::Fill, c.value, 0});
          position += c.length;
          break;
        }
        case OpResize:
          if (c.size > kMaxPosition) {
            failed = true;
            break;
          }
          if (c.size < size) {
            map.truncate(c.size);
            size = c.size;
          } else if (!reach(c.size)) {
            failed = true;
          }
          break;
      }
    }
    if (failed) {
      run->outcome = RunOutcome::WriteFailed;
      run->size = size;
      return;
    }
    if (map.count() > maxExtents) {
      run->tooFragmented = true;
      run->size = size;
      return;
    }
  }
  run->stoppedAt = cursor.at();
  run->outcome = cursor.ending() == StreamEnding::UnknownOp
                     ? RunOutcome::UnknownCommand
                     : RunOutcome::Truncated;
  run->size = size;
}

void digestResult(const Simulation& run, const CommandStream& stream,
                  const FileView& file, ResultDigest* result) {
  *result = ResultDigest{};
  Sha256 hash;
  uint64_t at = 0;
  for (const auto& [start, e] : run.result) {
    if (start > at) hashRepeated(0, start - at, &hash);  // never: no holes
    size_t kind = static_cast<size_t>(e.kind);
    ++result->extents[kind];
    result->bytes[kind] += e.length;
    switch (e.kind) {
      case ExtentKind::File:
        hashFile(file, e.from, e.length, &hash);
        result->bytesRead += e.length;
        break;
      case ExtentKind::Stored:
        hash.update(stream.bytes + e.from, static_cast<size_t>(e.length));
        break;
      case ExtentKind::Fill:
        hashRepeated(e.value, e.length, &hash);
        break;
      case ExtentKind::Zero:
        hashRepeated(0, e.length, &hash);
        break;
    }
    at = start + e.length;
  }
  if (run.size > at) hashRepeated(0, run.size - at, &hash);
  hash.finish(result->digest);
}
