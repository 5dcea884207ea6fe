#include "builder/diff/cost.h"

#include <algorithm>

namespace {

// The set bits of each byte of x, in that byte (no popcount instruction is
// assumed): counts of several masks, weighted, are summed bytewise and
// added up once.
uint64_t byteCounts(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  return (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
}
uint64_t sumOfBytes(uint64_t x) { return (x * 0x0101010101010101ULL) >> 56; }
// A wrong byte costs itself and at most a Write head or kMergeGap bytes
// more: eight of them stay within a byte's count.
constexpr uint64_t kMaxWeight = std::max<uint64_t>(kWriteHeadCost, kMergeGap);
static_assert(8 * (1 + kMaxWeight) < 256,
              "a byte's weighted count fits a byte");

// Bit k of the result is bit k - shift of the bits that word continues
// (previous: the word before it), for shift 1 to 63.
uint64_t shiftedIn(uint64_t word, uint64_t previous, unsigned shift) {
  return (word << shift) | (previous >> (64 - shift));
}

static_assert(kMergeGap + 1 < 64, "a gap is looked for within one word");

}  // namespace

LiteralCost literalCost(const uint64_t* wrong, uint64_t count) {
  LiteralCost cost;
  uint64_t previous = 0;  // bytes before the stretch count as equal
  bool seen = false;
  uint64_t last = 0;  // the last wrong byte
  for (uint64_t j = 0; j * 64 < count; ++j) {
    uint64_t w = wrong[j];
    if (count - j * 64 < 64) w &= (uint64_t{1} << (count - j * 64)) - 1;
    if (w != 0) {
      if (!seen) {
        cost.lead = std::min<uint64_t>(
            j * 64 + static_cast<uint64_t>(__builtin_ctzll(w)), kMergeGap + 1);
        seen = true;
      }
      last = j * 64 + 63 - static_cast<uint64_t>(__builtin_clzll(w));
      // A wrong byte whose nearest wrong one before it is g + 1 back
      // continues that one's Write with g equal bytes; one with none of
      // them within kMergeGap + 1 bytes starts a Write. Each wrong byte
      // costs itself and that weight: the weights are counted a binary
      // digit at a time, each digit's bytes in one mask.
      uint64_t gaps[kMergeGap + 1] = {};
      uint64_t starts = w & ~shiftedIn(w, previous, 1);
      for (unsigned g = 1; g <= kMergeGap; ++g) {
        uint64_t before = shiftedIn(w, previous, g + 1);
        gaps[g] = starts & before;
        starts &= ~before;
      }
      uint64_t counts = byteCounts(w);
      for (unsigned digit = 0; (uint64_t{1} << digit) <= kMaxWeight; ++digit) {
        uint64_t mask = (kWriteHeadCost >> digit) & 1 ? starts : 0;
        for (unsigned g = 1; g <= kMergeGap; ++g) {
          if ((g >> digit) & 1) mask |= gaps[g];
        }
        counts += byteCounts(mask) << digit;
      }
      cost.bytes += static_cast<int64_t>(sumOfBytes(counts));
    }
    previous = w;
  }
  if (!seen) {
    cost.lead = count;
    cost.trail = count;
    return cost;
  }
  cost.clean = false;
  cost.trail = std::min<uint64_t>(count - 1 - last, kMergeGap + 1);
  return cost;
}
