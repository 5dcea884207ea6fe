// Suffix-array searches shared by the 32- and 64-bit index builds; each
// build lives in its own file since the two library headers cannot meet.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "builder/diff/index.h"
#include "builder/prefix.h"
#include "platform/files.h"

// Longest compare during a search; the caller extends a match that reaches
// it byte by byte, so runs of one value cost one long compare, not one per
// search step.
inline constexpr uint64_t kSearchCap = 1u << 16;

inline constexpr uint64_t kBucketCount = 65536;

inline void prefetch(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

inline void prefetchForWrite(void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p, 1);
#else
  (void)p;
#endif
}

inline unsigned bucketKey(const uint8_t* p, uint64_t available) {
  return (unsigned{p[0]} << 8) | (available > 1 ? p[1] : 0);
}

// Entries whose text a search fetches together for its last steps.
inline constexpr uint64_t kLastStepsBatch = 32;

// A common prefix not known yet.
inline constexpr uint64_t kUnknownPrefix = ~uint64_t{0};

// Binary search over the sorted suffixes [lo, hi) that all share the
// pattern's first two bytes, skipping the prefix already known to agree with
// both ends of the range. knownLo and knownHi, when not kUnknownPrefix, are
// how far the first and the last suffix agree with the pattern, as far as
// the suffix's bytes go: the search then need not read their text.
template <typename Index>
void searchSuffixRange(const Index* sa, const uint8_t* old, uint64_t n,
                       uint64_t lo, uint64_t hi, const uint8_t* pattern,
                       uint64_t patternLength, uint64_t* position,
                       uint64_t* length, uint64_t knownLo = kUnknownPrefix,
                       uint64_t knownHi = kUnknownPrefix) {
  uint64_t limit = std::min(patternLength, kSearchCap);
  uint64_t st = lo;
  uint64_t en = hi - 1;
  // The ends' entries and the first middle's are read together.
  uint64_t sSt = static_cast<uint64_t>(sa[st]);
  uint64_t sEn = static_cast<uint64_t>(sa[en]);
  if (en - st > 1) prefetch(sa + (st + (en - st) / 2));
  auto lcpOf = [&](uint64_t s, uint64_t known) {
    uint64_t cap = std::min(limit, n - s);
    if (known != kUnknownPrefix) return std::min(known, cap);
    return commonPrefix(old + s, pattern, cap);
  };
  uint64_t lcpSt = lcpOf(sSt, knownLo);
  uint64_t lcpEn = st == en ? lcpSt : lcpOf(sEn, knownHi);
  bool batched = false;
  while (en - st > 1) {
    uint64_t mid = st + (en - st) / 2;
    // The last steps' text is fetched all at once: their entries lie in a
    // line or two, and the reads overlap instead of following each other.
    if (!batched && en - st <= kLastStepsBatch) {
      uint64_t k = std::min(lcpSt, lcpEn);
      for (uint64_t i = st + 1; i < en; ++i) {
        prefetch(old + static_cast<uint64_t>(sa[i]) + k);
      }
      batched = true;
    }
    // The search is bound by memory latency: fetch the entries either half
    // will look at next while this one is compared.
    prefetch(sa + (st + (mid - st) / 2));
    prefetch(sa + (mid + (en - mid) / 2));
    uint64_t k = std::min(lcpSt, lcpEn);
    uint64_t s = static_cast<uint64_t>(sa[mid]);
    uint64_t suffixLength = n - s;
    uint64_t l = k + commonPrefix(old + s + k, pattern + k,
                                  std::min(suffixLength, limit) - k);
    bool less = l < limit && (l == suffixLength || old[s + l] < pattern[l]);
    if (less) {
      st = mid;
      lcpSt = l;
    } else {
      en = mid;
      lcpEn = l;
    }
  }
  if (lcpEn > lcpSt) {
    *position = static_cast<uint64_t>(sa[en]);
    *length = lcpEn;
  } else {
    *position = static_cast<uint64_t>(sa[st]);
    *length = lcpSt;
  }
}

// Sample keys: the eight bytes that follow a suffix's two-byte bucket key,
// big-endian so that the integers order as the suffixes do, zeros past
// OLD's end. A search in a large bucket first narrows its range over the
// keys of every 128th suffix, which lie together, and reads OLD at random
// only for the last few steps. The narrowing ends where the binary search
// over the whole bucket would end, so the answer is the same.
inline constexpr unsigned kSampleShift = 7;
inline constexpr uint64_t kKeyStart = 2;
inline constexpr uint64_t kKeyEnd = kKeyStart + 8;

inline uint64_t sampleKey(const uint8_t* p, uint64_t available) {
  uint64_t key = 0;
  for (uint64_t i = kKeyStart; i < kKeyEnd; ++i) {
    key = (key << 8) | (i < available ? p[i] : 0);
  }
  return key;
}

// The keys' binary search first runs over every 16th key, which stay in
// the cache, and ends among the 15 keys between two of them, which lie in a
// line or two: a search reads two lines of keys from memory, not one a step.
inline constexpr unsigned kCoarseShift = 4;

template <typename Entry>
void fillSampleKeys(const uint8_t* old, uint64_t n, const Entry* sa,
                    MatchIndex* index) {
  uint64_t* keys = index->sampleKeys.get();
  uint64_t count = index->sampleCount;
  constexpr uint64_t kAhead = 16;
  for (uint64_t t = 0; t < count; ++t) {
    if (t + kAhead < count) {
      prefetch(old + sa[(t + kAhead) << kSampleShift]);
    }
    uint64_t s = static_cast<uint64_t>(sa[t << kSampleShift]);
    keys[t] = sampleKey(old + s, n - s);
  }
  for (uint64_t j = 0; j < index->coarseCount; ++j) {
    index->coarseKeys[j] = keys[j << kCoarseShift];
  }
}

// The first of the samples [from, to) of one bucket that does not sort
// before a pattern with this key: whose key is not below it (lower bound)
// or, with pastEqual, not below or equal to it (upper bound).
inline uint64_t sampleBound(const MatchIndex& index, uint64_t from, uint64_t to,
                            uint64_t key, bool pastEqual) {
  auto before = [&](uint64_t k) { return pastEqual ? k <= key : k < key; };
  // The first of keys [a, b) not before the pattern; b when none is.
  auto firstNotBefore = [&](const uint64_t* keys, uint64_t a, uint64_t b) {
    while (a < b) {
      uint64_t mid = a + (b - a) / 2;
      if (before(keys[mid])) {
        a = mid + 1;
      } else {
        b = mid;
      }
    }
    return a;
  };
  constexpr uint64_t kStep = uint64_t{1} << kCoarseShift;
  uint64_t coarseFrom = (from + kStep - 1) >> kCoarseShift;
  uint64_t coarseTo = (to + kStep - 1) >> kCoarseShift;
  uint64_t a = firstNotBefore(index.coarseKeys.get(), coarseFrom, coarseTo);
  // The bound lies after the last coarse key before the pattern and at or
  // before the first one that is not.
  uint64_t fineFrom = a > coarseFrom ? ((a - 1) << kCoarseShift) + 1 : from;
  uint64_t fineTo = a < coarseTo ? a << kCoarseShift : to;
  const uint64_t* keys = index.sampleKeys.get();
  if (fineFrom < fineTo) {
    prefetch(keys + fineFrom);
    prefetch(keys + fineTo - 1);
  }
  return firstNotBefore(keys, fineFrom, fineTo);
}

// Narrows the bucket [*lo, *hi) of a pattern of at least kKeyEnd bytes
// (limit) to the sampled suffixes around the pattern's place: the last one
// known to sort before it and the first known to sort after it. Keys that
// differ decide within the first kKeyEnd bytes, where both the suffix's and
// the pattern's bytes are real (a suffix's padding zeros only ever make it
// sort first, as its end does); equal keys decide nothing.
inline void narrowBySamples(const MatchIndex& index, const uint8_t* pattern,
                            uint64_t* lo, uint64_t* hi, uint64_t* knownLo,
                            uint64_t* knownHi) {
  const uint64_t* keys = index.sampleKeys.get();
  uint64_t first = (*lo + (uint64_t{1} << kSampleShift) - 1) >> kSampleShift;
  uint64_t last = (*hi + (uint64_t{1} << kSampleShift) - 1) >> kSampleShift;
  if (last - first < 2) return;
  uint64_t key = sampleKey(pattern, kKeyEnd);
  // Samples [first, below) sort before the pattern, [above, last) after it.
  uint64_t below = sampleBound(index, first, last, key, false);
  uint64_t above = sampleBound(index, below, last, key, true);
  uint64_t st = below > first ? (below - 1) << kSampleShift : *lo;
  uint64_t en = above < last ? above << kSampleShift : *hi - 1;
  // The search needs two entries: the pattern's place is at an end.
  if (en == st) {
    if (st + 1 < *hi) {
      ++en;
    } else {
      --st;
    }
    *lo = st;
    *hi = en + 1;
    return;
  }
  // An end that is a sample differs from the pattern within its key: the
  // bucket's two bytes and the key's equal leading bytes agree, as far as
  // the suffix goes (its padding may look equal to the pattern's zeros).
  auto agreeing = [&](uint64_t sampleKey) {
    uint64_t differs = sampleKey ^ key;
    uint64_t equal = 0;
    while (equal < kKeyEnd - kKeyStart &&
           ((differs >> (56 - 8 * equal)) & 0xFF) == 0) {
      ++equal;
    }
    return kKeyStart + equal;
  };
  if (below > first) *knownLo = agreeing(keys[below - 1]);
  if (above < last) *knownHi = agreeing(keys[above]);
  *lo = st;
  *hi = en + 1;
}

// The gram filter: two bits for each hash of OLD's kGram-byte substrings,
// both in one word, in a table of two bits a byte of OLD. A pattern whose
// first kGram bytes find either bit clear has no match that long, and
// kShortestMatch spares the search for shorter ones. Two bits a gram pass
// about a third fewer patterns that OLD lacks than one did, for the same
// single read.
inline constexpr uint64_t kGram = kShortestMatch;

inline uint64_t gramFilterWords(uint64_t oldSize) {
  if (oldSize < kGram) return 0;
  return (oldSize * 2 + 63) / 64;
}

struct GramBits {
  uint64_t word;
  uint64_t mask;
};

inline GramBits gramBits(const uint8_t* p, uint64_t words) {
  static_assert(kGram == 9, "the hash reads a word and one byte");
  uint64_t x;
  std::memcpy(&x, p, 8);
  uint64_t h = (x ^ (uint64_t{p[8]} << 29)) * 0x9E3779B97F4A7C15ull;
  h ^= h >> 32;
  // The word from the high bits, the two bits from the low ones.
  uint64_t mask = (uint64_t{1} << (h & 63)) | (uint64_t{1} << ((h >> 6) & 63));
  return {
      static_cast<uint64_t>((static_cast<unsigned __int128>(h) * words) >> 64),
      mask};
}

inline void fillGramFilter(const uint8_t* old, uint64_t n, MatchIndex* index) {
  uint64_t* bits = index->gramBits.get();
  uint64_t words = index->gramWords;
  std::fill(bits, bits + words, 0);
  if (n < kGram) return;
  // Each gram's word is a miss of its own: they are worked out and fetched
  // kAhead grams before they are set, so that the misses overlap.
  constexpr uint64_t kAhead = 32;
  GramBits ahead[kAhead];
  uint64_t grams = n - kGram + 1;
  for (uint64_t i = 0; i < std::min(grams, kAhead); ++i) {
    ahead[i] = gramBits(old + i, words);
    prefetchForWrite(bits + ahead[i].word);
  }
  for (uint64_t i = 0; i < grams; ++i) {
    GramBits g = ahead[i % kAhead];
    if (i + kAhead < grams) {
      ahead[i % kAhead] = gramBits(old + i + kAhead, words);
      prefetchForWrite(bits + ahead[i % kAhead].word);
    }
    bits[g.word] |= g.mask;
  }
}

inline bool mayHoldGram(const MatchIndex& index, const uint8_t* pattern) {
  if (index.gramWords == 0) return true;
  GramBits g = gramBits(pattern, index.gramWords);
  return (index.gramBits[g.word] & g.mask) == g.mask;
}

// Start of every two-byte bucket in the suffix order, counted from OLD
// directly: suffixes sort by their first two bytes (a missing second byte
// sorting first, like 0).
inline void countBuckets(const uint8_t* old, uint64_t n, uint64_t* buckets) {
  std::fill(buckets, buckets + kBucketCount + 1, 0);
  for (uint64_t i = 0; i < n; ++i) ++buckets[bucketKey(old + i, n - i) + 1];
  for (uint64_t k = 0; k < kBucketCount; ++k) buckets[k + 1] += buckets[k];
}

// The index build both widths share; sort is the library's suffix sorter
// for entries of that width, suffixes the index's array for them.
template <typename Entry, typename Sort>
bool buildSuffixIndex(const uint8_t* old, uint64_t oldSize, IndexKind kind,
                      uint64_t maxSize, std::unique_ptr<Entry[]>* suffixes,
                      Sort sort, MatchIndex* index, std::string* error) {
  index->kind = kind;
  index->old = old;
  index->oldSize = oldSize;
  if (oldSize > maxSize) {
    *error = "the file is too large for this suffix array";
    return false;
  }
  index->buckets.reset(new (std::nothrow) uint64_t[kBucketCount + 1]);
  if (oldSize > 0) suffixes->reset(new (std::nothrow) Entry[oldSize]);
  index->sampleCount =
      (oldSize + (uint64_t{1} << kSampleShift) - 1) >> kSampleShift;
  index->coarseCount =
      (index->sampleCount + (uint64_t{1} << kCoarseShift) - 1) >> kCoarseShift;
  if (index->sampleCount > 0) {
    index->sampleKeys.reset(new (std::nothrow) uint64_t[index->sampleCount]);
    index->coarseKeys.reset(new (std::nothrow) uint64_t[index->coarseCount]);
  }
  if (!index->buckets || (oldSize > 0 && !*suffixes) ||
      (index->sampleCount > 0 && (!index->sampleKeys || !index->coarseKeys))) {
    *error = "not enough memory for the suffix array";
    return false;
  }
  uint64_t gramWords = gramFilterWords(oldSize);
  if (gramWords > 0) {
    index->gramBits.reset(new (std::nothrow) uint64_t[gramWords]);
    if (!index->gramBits) {
      *error = "not enough memory for the suffix array";
      return false;
    }
    index->gramWords = gramWords;
    platform::adviseLargePages(index->gramBits.get(), gramWords * 8);
  }
  // The sort and the searches read and write the suffixes in no order.
  if (oldSize > 0)
    platform::adviseLargePages(suffixes->get(), oldSize * sizeof(Entry));
  // The buckets and the filter are counted on a second thread while the
  // suffixes are sorted.
  auto count = [&] {
    countBuckets(old, oldSize, index->buckets.get());
    if (gramWords > 0) fillGramFilter(old, oldSize, index);
  };
  std::thread helper;
  bool helped = false;
  try {
    helper = std::thread(count);
    helped = true;
  } catch (const std::system_error&) {
    count();
  }
  bool sorted = oldSize == 0 || sort(old, suffixes->get(), oldSize) == 0;
  if (helped) helper.join();
  if (!sorted) {
    *error = "suffix sorting failed";
    return false;
  }
  fillSampleKeys(old, oldSize, suffixes->get(), index);
  return true;
}

// Longest match through the pattern's two-byte bucket.
template <typename Entry>
void searchSuffixes(const MatchIndex& index, const Entry* suffixes,
                    const uint8_t* pattern, uint64_t patternLength,
                    uint64_t* position, uint64_t* length) {
  *position = 0;
  *length = 0;
  if (patternLength < 2 || index.oldSize == 0) return;
  if (patternLength >= kGram && !mayHoldGram(index, pattern)) return;
  unsigned key = bucketKey(pattern, patternLength);
  uint64_t lo = index.buckets[key];
  uint64_t hi = index.buckets[key + 1];
  if (lo >= hi) return;
  uint64_t knownLo = kUnknownPrefix;
  uint64_t knownHi = kUnknownPrefix;
  if (std::min(patternLength, kSearchCap) >= kKeyEnd) {
    narrowBySamples(index, pattern, &lo, &hi, &knownLo, &knownHi);
  }
  searchSuffixRange(suffixes, index.old, index.oldSize, lo, hi, pattern,
                    patternLength, position, length, knownLo, knownHi);
  // Whether a shorter match is reported must not depend on the filter's
  // false positives.
  if (patternLength >= kGram && *length < kShortestMatch) {
    *position = 0;
    *length = 0;
  }
}

void searchSuffixes32(const MatchIndex& index, const uint8_t* pattern,
                      uint64_t patternLength, uint64_t* position,
                      uint64_t* length);
void searchSuffixes64(const MatchIndex& index, const uint8_t* pattern,
                      uint64_t patternLength, uint64_t* position,
                      uint64_t* length);
