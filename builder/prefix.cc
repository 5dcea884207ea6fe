#include "builder/prefix.h"

#include <cstring>

uint64_t commonPrefix(const uint8_t* a, const uint8_t* b, uint64_t limit) {
  uint64_t i = 0;
#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  while (i + 8 <= limit) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return i + (static_cast<uint64_t>(__builtin_ctzll(x ^ y)) >> 3);
    i += 8;
  }
#endif
  while (i < limit && a[i] == b[i]) ++i;
  return i;
}
