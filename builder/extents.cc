#include "builder/extents.h"

#include <algorithm>

void ExtentMap::splitAt(uint64_t position) {
  auto it = extents.upper_bound(position);
  if (it == extents.begin()) return;
  --it;
  uint64_t start = it->first;
  Extent& e = it->second;
  if (start == position || position - start >= e.length) return;
  Extent tail = e.after(position - start);
  e.length = position - start;
  extents.emplace_hint(std::next(it), position, tail);
}

void ExtentMap::erase(uint64_t start, uint64_t length) {
  if (length == 0) return;
  // Ranges are below 2^64 - 1 at their end; a longer one reaches the top.
  uint64_t stop = length > UINT64_MAX - start ? UINT64_MAX : start + length;
  splitAt(start);
  splitAt(stop);
  extents.erase(extents.lower_bound(start), extents.lower_bound(stop));
}

void ExtentMap::truncate(uint64_t position) {
  splitAt(position);
  extents.erase(extents.lower_bound(position), extents.end());
}

void ExtentMap::assign(uint64_t start, const Extent& extent) {
  if (extent.length == 0) return;
  erase(start, extent.length);
  extents.emplace(start, extent);
}

void ExtentMap::collect(uint64_t start, uint64_t length,
                        std::vector<Piece>* out) const {
  out->clear();
  if (length == 0) return;
  uint64_t stop = length > UINT64_MAX - start ? UINT64_MAX : start + length;
  auto it = extents.upper_bound(start);
  if (it != extents.begin()) --it;
  for (; it != extents.end() && it->first < stop; ++it) {
    uint64_t at = it->first;
    Extent e = it->second;
    uint64_t end = at + e.length;
    if (end <= start) continue;
    if (at < start) {
      e = e.after(start - at);
      at = start;
    }
    if (end > stop) e.length -= end - stop;
    out->emplace_back(at, e);
  }
}
