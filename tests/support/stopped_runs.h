// A model of patching runs that stop part way, kept independent of the
// engine's codec: the patch's container is read from its bytes here. A run
// may stop (a full disk, Ctrl+C, a closed console) before its first
// command, after any command, and inside one after any byte it has put in
// the target:
//
// - a Write lands its bytes upward (gathered Writes, flushed together, land
//   in the same order), a cut-short write lands a prefix, and a Write past
//   the end leaves zeros in the gap once its first byte lands;
// - a Fill lands upward;
// - a Move copies what its source held before it: upward when the source
//   lies above the destination, else in pieces of 1 MiB from the top down,
//   each upward, the target grown with zeros to the piece's start first;
// - a Resize that shrinks cuts at once, one that grows may add its zeros
//   upward (as a file system without sparse files does).
//
// At every stop point the check block is evaluated on what the run left, as
// the patcher's detection does. A stop point where every region holds its
// digest while the file is not NEW would make the next run say the file was
// already patched: a false finish. Shared by the patchmaker tests and the
// builder fuzzer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/sha256.h"
#include "tests/support/bytes.h"

namespace stops {

struct Findings {
  // "" when no stop point is a false finish and the whole run gives NEW;
  // else where the first false finish was met, or what went wrong.
  std::string falseFinish;
  uint64_t stopPoints = 0;  // evaluated
};

namespace detail {

constexpr uint64_t kChunk = 0x100000;

inline uint64_t le(const uint8_t* p, unsigned n) {
  uint64_t v = 0;
  for (unsigned i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

struct Region {
  uint64_t offset;
  uint64_t length;
  const uint8_t* digest;
};

class Run {
 public:
  Run(const Bytes& old, const Bytes& freshBytes, std::vector<Region> block)
      : file(old), fresh(freshBytes), regions(std::move(block)) {
    for (const Region& r : regions) {
      for (uint64_t p = r.offset; p < r.offset + r.length; ++p) watched.push_back(p);
    }
    std::sort(watched.begin(), watched.end());
    watched.erase(std::unique(watched.begin(), watched.end()), watched.end());
  }

  // Whether the file as it stands is taken for patched.
  bool blockMatches() const {
    if (regions.empty()) return false;
    for (const Region& r : regions) {
      uint64_t size = file.size();
      if (r.length > 0 && (r.offset >= size || r.length > size - r.offset)) return false;
      uint8_t digest[32];
      sha256(r.length > 0 ? file.data() + r.offset : nullptr, static_cast<size_t>(r.length),
             digest);
      if (std::memcmp(digest, r.digest, 32) != 0) return false;
    }
    return true;
  }

  // A stop point here: false (with where set) when it is a false finish.
  bool stop(const std::string& at) {
    ++evaluated;
    if (!blockMatches() || file == fresh) return true;
    where = at;
    return false;
  }

  // Puts n bytes at `at` upward, stopping wherever a stop could change what
  // the check block sees: after a byte a region watches, and after the
  // first byte when it leaves a gap of zeros.
  bool land(uint64_t at, const uint8_t* bytes, uint64_t n, const std::string& command) {
    uint64_t i = 0;
    auto put = [&](uint64_t upTo) {  // bytes [i, upTo) of the range
      if (file.size() < at + upTo) file.resize(at + upTo, 0);
      std::memcpy(file.data() + at + i, bytes + i, upTo - i);
      i = upTo;
    };
    auto inside = [&](uint64_t landed) {
      return command + ", " + std::to_string(landed) + " of its " + std::to_string(n) +
             " bytes at " + std::to_string(at) + " landed";
    };
    if (n > 0 && file.size() < at) {
      put(1);
      if (!stop(inside(1))) return false;
    }
    auto w = std::lower_bound(watched.begin(), watched.end(), at + i);
    for (; w != watched.end() && *w < at + n; ++w) {
      put(*w - at + 1);
      if (!stop(inside(i))) return false;
    }
    put(n);
    return true;
  }

  Bytes range(uint64_t at, uint64_t n) const {
    Bytes out(n, 0);
    if (at < file.size()) {
      uint64_t held = std::min<uint64_t>(n, file.size() - at);
      std::memcpy(out.data(), file.data() + at, held);
    }
    return out;
  }

  Bytes file;
  const Bytes& fresh;
  std::vector<Region> regions;
  std::vector<uint64_t> watched;
  std::string where;
  uint64_t evaluated = 0;
};

}  // namespace detail

// Where the header of the container that ends patch stands: the trailer
// leads to it past the stub of stubSize bytes (and what follows the stub:
// the alignment, a guard record); patch.size() when it leads nowhere.
inline uint64_t headerOf(const Bytes& patch, uint64_t stubSize) {
  uint64_t size = patch.size();
  if (size < stubSize + 25) return size;
  uint64_t trailer = detail::le(patch.data() + size - 8, 8);
  if (trailer < 25 || trailer > size - stubSize) return size;
  return size - trailer;
}

// Every stop point of a run of the patch (stubSize bytes of stub, then a
// container that follows the writing rules) on OLD, evaluated.
inline Findings findFalseFinish(const Bytes& patch, uint64_t stubSize, const Bytes& old,
                                const Bytes& fresh) {
  using detail::le;
  Findings out;
  uint64_t size = patch.size();
  uint64_t header = headerOf(patch, stubSize);
  if (header == size) {
    out.falseFinish = "no container";
    return out;
  }
  const uint8_t* stream = patch.data() + header + 16;
  const uint64_t streamSize = size - 8 - (header + 16);
  std::vector<detail::Region> block;
  uint64_t p = 0;
  while (p < streamSize && stream[p] == 0x01 && streamSize - p > 48) {
    block.push_back({le(stream + p + 1, 8), le(stream + p + 9, 8), stream + p + 17});
    p += 49;
  }
  detail::Run run(old, fresh, block);
  auto finish = [&] {
    out.stopPoints = run.evaluated;
    return out;
  };
  // Before the first command: the file is OLD.
  if (!run.stop("before the first command")) {
    out.falseFinish = "OLD is taken for patched";
    return finish();
  }
  if (run.blockMatches()) return finish();  // OLD = NEW: nothing runs
  uint64_t position = 0;
  for (uint64_t index = 1;; ++index) {
    if (p >= streamSize) {
      out.falseFinish = "no End";
      return finish();
    }
    uint8_t op = stream[p];
    char opText[8];
    std::snprintf(opText, sizeof opText, "%02X", op);
    std::string command = "command " + std::to_string(index) + " (op " + opText +
                          " at stream offset " + std::to_string(p) + ")";
    const uint8_t* f = stream + p + 1;
    bool ok = true;
    if ((op & 0xF0) == 0x10) {
      unsigned ow = 1u << ((op >> 1) & 3), lw = 1u << (op & 1);
      uint64_t field = le(f, ow);
      uint64_t n = le(f + ow, lw) + 1;
      uint64_t start = (op & 0x08) ? position + field : field;
      ok = run.land(start, f + ow + lw, n, command);
      position = start + n;
      p += 1 + ow + lw + n;
    } else if (op == 0x00) {
      break;
    } else if (op == 0x01) {
      p += 49;
    } else if (op == 0x02) {
      uint64_t source = le(f, 8), destination = le(f + 8, 8), length = le(f + 16, 8);
      p += 25;
      if (source != destination && static_cast<int64_t>(length) > 0) {
        Bytes data = run.range(source, length);
        if (source > destination) {
          ok = run.land(destination, data.data(), length, command);
        } else {
          for (uint64_t remaining = length; ok && remaining > 0;) {
            uint64_t piece = std::min(remaining, detail::kChunk);
            remaining -= piece;
            uint64_t at = destination + remaining;
            if (run.file.size() < at) {
              run.file.resize(at, 0);
              ok = run.stop(command + ", grown to " + std::to_string(at) + " bytes");
            }
            ok = ok && run.land(at, data.data() + remaining, piece, command);
          }
        }
        position = source > destination ? destination + length
                                        : destination + (length - 1) % detail::kChunk + 1;
      }
    } else if (op == 0x03) {
      uint64_t offset = le(f, 8), length = le(f + 8, 8);
      p += 18;
      position = offset;
      if (static_cast<int64_t>(length) > 0) {
        Bytes data(length, f[16]);
        ok = run.land(offset, data.data(), length, command);
        position = offset + length;
      }
    } else if (op == 0x04) {
      uint64_t newSize = le(f, 8);
      p += 9;
      if (newSize < run.file.size()) {
        run.file.resize(newSize);
      } else {
        Bytes zeros(newSize - run.file.size(), 0);
        ok = run.land(run.file.size(), zeros.data(), zeros.size(), command);
      }
    } else {
      out.falseFinish = command + ": unknown";
      return finish();
    }
    if (ok) ok = run.stop("after " + command);
    if (!ok) {
      out.falseFinish = "taken for patched, stopped " + run.where;
      return finish();
    }
  }
  if (run.file != fresh) out.falseFinish = "the whole run does not give NEW";
  return finish();
}

// Where each command after the check block starts, as offsets into the
// patch, End included: a run whose command k is made unknown stops after
// the k commands before it.
inline std::vector<uint64_t> commandOffsets(const Bytes& patch, uint64_t stubSize) {
  using detail::le;
  std::vector<uint64_t> out;
  uint64_t header = headerOf(patch, stubSize);
  if (header == patch.size()) return out;
  const uint64_t start = header + 16;
  const uint64_t end = patch.size() - 8;
  const uint8_t* d = patch.data();
  uint64_t p = start;
  while (p < end && d[p] == 0x01) p += 49;
  while (p < end) {
    out.push_back(p);
    uint8_t op = d[p];
    if (op == 0x00) break;
    if ((op & 0xF0) == 0x10) {
      unsigned ow = 1u << ((op >> 1) & 3), lw = 1u << (op & 1);
      p += 1 + ow + lw + le(d + p + 1 + ow, lw) + 1;
    } else {
      static const uint64_t kSizes[] = {1, 49, 25, 18, 9};
      if (op > 0x04) break;
      p += kSizes[op];
    }
  }
  return out;
}

}  // namespace stops
