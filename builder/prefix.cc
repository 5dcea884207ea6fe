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

uint64_t commonSuffix(const uint8_t* a, const uint8_t* b, uint64_t limit) {
  uint64_t i = 0;
#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  while (i + 8 <= limit) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a - i - 8, 8);
    std::memcpy(&y, b - i - 8, 8);
    if (x != y) return i + (static_cast<uint64_t>(__builtin_clzll(x ^ y)) >> 3);
    i += 8;
  }
#endif
  while (i < limit && a[-1 - static_cast<int64_t>(i)] ==
                          b[-1 - static_cast<int64_t>(i)]) {
    ++i;
  }
  return i;
}

namespace {

constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;

// The high bit of each byte of the result is set exactly where v's byte is
// zero.
uint64_t zeroBytes(uint64_t v) { return ~(((v & kLow7) + kLow7) | v | kLow7); }

}  // namespace

uint64_t differingPrefix(const uint8_t* a, const uint8_t* b, uint64_t limit) {
  uint64_t i = 0;
#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  while (i + 8 <= limit) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    uint64_t equal = zeroBytes(x ^ y);
    if (equal != 0) {
      return i + (static_cast<uint64_t>(__builtin_ctzll(equal)) >> 3);
    }
    i += 8;
  }
#endif
  while (i < limit && a[i] != b[i]) ++i;
  return i;
}

uint64_t differingSuffix(const uint8_t* a, const uint8_t* b, uint64_t limit) {
  uint64_t i = 0;
#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  while (i + 8 <= limit) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a - i - 8, 8);
    std::memcpy(&y, b - i - 8, 8);
    uint64_t equal = zeroBytes(x ^ y);
    if (equal != 0) {
      return i + (static_cast<uint64_t>(__builtin_clzll(equal)) >> 3);
    }
    i += 8;
  }
#endif
  while (i < limit && a[-1 - static_cast<int64_t>(i)] !=
                          b[-1 - static_cast<int64_t>(i)]) {
    ++i;
  }
  return i;
}

uint64_t countEqual(const uint8_t* a, const uint8_t* b, uint64_t n) {
  uint64_t same = 0;
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    // One bit a byte, summed by a multiply (no popcount instruction is
    // assumed).
    same += ((zeroBytes(x ^ y) >> 7) * 0x0101010101010101ULL) >> 56;
  }
  for (; i < n; ++i) same += a[i] == b[i];
  return same;
}
