#include "builder/prefix.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

#if defined(__SSE2__)
// Sixteen byte positions at once: bit k of the mask is set where a[k] ==
// b[k].
inline unsigned equalMask16(const uint8_t* a, const uint8_t* b) {
  __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)));
}
constexpr unsigned kAll16 = 0xFFFF;

// Sixty-four byte positions at once, bit k for a[k] == b[k].
inline uint64_t equalMask64(const uint8_t* a, const uint8_t* b) {
  return uint64_t{equalMask16(a, b)} |
         uint64_t{equalMask16(a + 16, b + 16)} << 16 |
         uint64_t{equalMask16(a + 32, b + 32)} << 32 |
         uint64_t{equalMask16(a + 48, b + 48)} << 48;
}

// Set bits of a 64-bit mask (no popcount instruction is assumed).
inline int bitCount64(uint64_t m) {
  m = m - ((m >> 1) & 0x5555555555555555ULL);
  m = (m & 0x3333333333333333ULL) + ((m >> 2) & 0x3333333333333333ULL);
  m = (m + (m >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<int>((m * 0x0101010101010101ULL) >> 56);
}

#endif

}  // namespace

uint64_t commonPrefix(const uint8_t* a, const uint8_t* b, uint64_t limit) {
  uint64_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= limit; i += 16) {
    unsigned differs = ~equalMask16(a + i, b + i) & kAll16;
    if (differs != 0) return i + static_cast<uint64_t>(__builtin_ctz(differs));
  }
#endif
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
#if defined(__SSE2__)
  // Bit 15 stands for the byte just before the end: the run of equal bytes
  // is the run of set bits from the top.
  for (; i + 16 <= limit; i += 16) {
    unsigned differs = ~equalMask16(a - i - 16, b - i - 16) & kAll16;
    if (differs != 0) {
      return i + static_cast<uint64_t>(__builtin_clz(differs)) - 16;
    }
  }
#endif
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
  while (i < limit &&
         a[-1 - static_cast<int64_t>(i)] == b[-1 - static_cast<int64_t>(i)]) {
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
#if defined(__SSE2__)
  for (; i + 16 <= limit; i += 16) {
    unsigned equal = equalMask16(a + i, b + i);
    if (equal != 0) return i + static_cast<uint64_t>(__builtin_ctz(equal));
  }
#endif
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
#if defined(__SSE2__)
  for (; i + 16 <= limit; i += 16) {
    unsigned equal = equalMask16(a - i - 16, b - i - 16);
    if (equal != 0) return i + static_cast<uint64_t>(__builtin_clz(equal)) - 16;
  }
#endif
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
  while (i < limit &&
         a[-1 - static_cast<int64_t>(i)] != b[-1 - static_cast<int64_t>(i)]) {
    ++i;
  }
  return i;
}

uint64_t equalBitsBefore(const uint8_t* a, const uint8_t* b, uint64_t count) {
#if defined(__SSE2__)
  if (count == 64) {
    // The byte at a - 64 + t lands on bit t.
    return equalMask64(a - 64, b - 64);
  }
#endif
  uint64_t bits = 0;
  for (uint64_t k = 0; k < count; ++k) {
    bits |= uint64_t{a[-1 - static_cast<int64_t>(k)] ==
                     b[-1 - static_cast<int64_t>(k)]}
            << (63 - k);
  }
  return bits;
}

uint64_t equalBits(const uint8_t* a, const uint8_t* b, uint64_t count) {
  uint64_t bits = 0;
  uint64_t k = 0;
#if defined(__SSE2__)
  if (count == 64) return equalMask64(a, b);
  for (; k + 16 <= count; k += 16) {
    bits |= uint64_t{equalMask16(a + k, b + k)} << k;
  }
#endif
  for (; k < count; ++k) bits |= uint64_t{a[k] == b[k]} << k;
  return bits;
}

uint64_t balancedSplit(const uint8_t* f, const uint8_t* a, const uint8_t* b,
                       uint64_t n) {
  int64_t balance = 0;
  int64_t best = 0;
  uint64_t split = 0;
  uint64_t i = 0;
#if defined(__SSE2__)
  // Sixty-four bytes a step, then sixteen: the balance changes only where f
  // agrees with one of a and b but not the other (bit k of up or down for
  // byte at + k), and only those positions are visited; where all of them
  // count for a it rises to its highest at the last.
  auto take = [&](uint64_t up, uint64_t down, uint64_t at) {
    if (down == 0) {
      if (up == 0) return;
      balance += bitCount64(up);
      if (balance > best) {
        best = balance;
        split = at + 64 - static_cast<uint64_t>(__builtin_clzll(up));
      }
      return;
    }
    for (uint64_t changes = up | down; changes != 0; changes &= changes - 1) {
      unsigned k = static_cast<unsigned>(__builtin_ctzll(changes));
      balance += ((up >> k) & 1) != 0 ? 1 : -1;
      if (balance > best) {
        best = balance;
        split = at + k + 1;
      }
    }
  };
  for (; i + 64 <= n; i += 64) {
    uint64_t forA = equalMask64(f + i, a + i);
    uint64_t forB = equalMask64(f + i, b + i);
    take(forA & ~forB, forB & ~forA, i);
  }
  for (; i + 16 <= n; i += 16) {
    uint64_t forA = equalMask16(f + i, a + i);
    uint64_t forB = equalMask16(f + i, b + i);
    take(forA & ~forB, forB & ~forA, i);
  }
#endif
#if defined(__GNUC__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // Words whose bytes all count for a (or none against it) raise the
  // balance steadily, those with none for a lower it: taken whole.
  auto bits = [](uint64_t m) {
    return static_cast<int64_t>(((m >> 7) * 0x0101010101010101ULL) >> 56);
  };
  while (i + 8 <= n) {
    uint64_t x;
    uint64_t y;
    uint64_t z;
    std::memcpy(&x, f + i, 8);
    std::memcpy(&y, a + i, 8);
    std::memcpy(&z, b + i, 8);
    uint64_t forA = zeroBytes(x ^ y);
    uint64_t forB = zeroBytes(x ^ z);
    uint64_t up = forA & ~forB;
    uint64_t down = forB & ~forA;
    if (up == 0) {
      balance -= bits(down);
    } else if (down == 0) {
      balance += bits(up);
      if (balance > best) {
        best = balance;
        split = i + 8 - (static_cast<uint64_t>(__builtin_clzll(up)) >> 3);
      }
    } else {
      for (uint64_t k = i; k < i + 8; ++k) {
        balance += (f[k] == a[k]) - (f[k] == b[k]);
        if (balance > best) {
          best = balance;
          split = k + 1;
        }
      }
    }
    i += 8;
  }
#endif
  for (; i < n; ++i) {
    balance += (f[i] == a[i]) - (f[i] == b[i]);
    if (balance > best) {
      best = balance;
      split = i + 1;
    }
  }
  return split;
}

uint64_t countEqual(const uint8_t* a, const uint8_t* b, uint64_t n) {
  uint64_t same = 0;
  uint64_t i = 0;
#if defined(__SSE2__)
  // Per byte lane, one subtracted for each equal byte (the compare gives
  // all ones), summed across lanes before a lane can wrap.
  while (i + 16 <= n) {
    uint64_t rounds = std::min<uint64_t>((n - i) / 16, 255);
    __m128i lanes = _mm_setzero_si128();
    for (uint64_t r = 0; r < rounds; ++r, i += 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
      __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(x, y));
    }
    __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    same += static_cast<uint64_t>(_mm_cvtsi128_si32(sums)) +
            static_cast<uint64_t>(
                _mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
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
