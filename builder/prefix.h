// Byte comparison shared by the indexes, the scan and the checks.
#pragma once

#include <cstdint>

// Length of the common prefix of a and b, at most limit bytes.
uint64_t commonPrefix(const uint8_t* a, const uint8_t* b, uint64_t limit);

// Length of the common suffix of the bytes ending just before a and b
// (a[-1] against b[-1], a[-2] against b[-2], ...), at most limit bytes.
uint64_t commonSuffix(const uint8_t* a, const uint8_t* b, uint64_t limit);

// Length of the prefix of a and b in which every byte differs, at most limit
// bytes; and the same backwards from the bytes just before a and b.
uint64_t differingPrefix(const uint8_t* a, const uint8_t* b, uint64_t limit);
uint64_t differingSuffix(const uint8_t* a, const uint8_t* b, uint64_t limit);

// Zero bits above the highest set bit of x; 64 for 0.
inline unsigned leadingZeros(uint64_t x) {
#if defined(__GNUC__)
  return x == 0 ? 64 : static_cast<unsigned>(__builtin_clzll(x));
#else
  unsigned n = 0;
  for (uint64_t top = uint64_t{1} << 63; n < 64 && (x & top) == 0; top >>= 1)
    ++n;
  return n;
#endif
}

// Equality of the count (at most 64) bytes just before a and b, nearest
// first from the top: bit 63 - k is set where a[-1 - k] == b[-1 - k], and
// the bits below the count are clear.
uint64_t equalBitsBefore(const uint8_t* a, const uint8_t* b, uint64_t count);

// Equality of the count (at most 64) bytes at a and b: bit k is set where
// a[k] == b[k], and the bits from count on are clear.
uint64_t equalBits(const uint8_t* a, const uint8_t* b, uint64_t count);

// Where to split n bytes of f that two alignments claim, a's bytes and b's:
// the length of the prefix that gains most by taking a's bytes for it and
// b's for the rest (each byte equal to f in one of them counts one for it),
// the shortest such; 0 when no prefix gains.
uint64_t balancedSplit(const uint8_t* f, const uint8_t* a, const uint8_t* b,
                       uint64_t n);

// How many of the n byte positions hold the same byte in a and b.
uint64_t countEqual(const uint8_t* a, const uint8_t* b, uint64_t n);
