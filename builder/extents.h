// A file described piece by piece: each extent says where its bytes come
// from (a stretch of another file, bytes held in memory, one value
// repeated, or zeros) instead of holding them. Commands that move, write,
// fill and cut ranges work on the pieces, so that the cost follows the
// number of commands, not the size of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

enum class ExtentKind : uint8_t {
  File,    // bytes of the original file from `from` on
  Stored,  // bytes held in memory (a container's Write data) from `from` on
  Fill,    // `value` repeated
  Zero,    // zero bytes
};

struct Extent {
  uint64_t length = 0;
  ExtentKind kind = ExtentKind::Zero;
  uint8_t value = 0;
  uint64_t from = 0;

  // The same extent without its first skip bytes.
  Extent after(uint64_t skip) const {
    Extent e = *this;
    e.length -= skip;
    if (kind == ExtentKind::File || kind == ExtentKind::Stored) e.from += skip;
    return e;
  }
};

// Extents keyed by their first position, never overlapping. Ranges may stay
// uncovered (holes): describing a whole file covers [0, size) without any.
class ExtentMap {
 public:
  using Piece = std::pair<uint64_t, Extent>;  // position, extent

  // Replaces whatever lies in [start, start + extent.length) by extent.
  void assign(uint64_t start, const Extent& extent);
  // Uncovers [start, start + length).
  void erase(uint64_t start, uint64_t length);
  // Uncovers everything from position on.
  void truncate(uint64_t position);
  // The pieces within [start, start + length), cut to the range, in order;
  // holes are left out.
  void collect(uint64_t start, uint64_t length, std::vector<Piece>* out) const;

  size_t count() const { return extents.size(); }
  std::map<uint64_t, Extent>::const_iterator begin() const {
    return extents.begin();
  }
  std::map<uint64_t, Extent>::const_iterator end() const {
    return extents.end();
  }

 private:
  // Makes position the start of an extent when one runs across it.
  void splitAt(uint64_t position);

  std::map<uint64_t, Extent> extents;
};
