#include "builder/diff/index.h"

// The hash of every block of OLD and of a block at nearly every position of
// NEW: inlined, for blocks of a few words, rather than called through the
// library.
#ifndef XXH_INLINE_ALL
#define XXH_INLINE_ALL
#endif
#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>

#include "builder/diff/suffix.h"
#include "builder/prefix.h"
#include "platform/files.h"

namespace {

// The block index hands pages back in steps of this many bytes of OLD.
constexpr uint64_t kReleaseStep = 1u << 26;
// A lookup in the block index weighs at most this many places of a block
// that OLD holds more than once, comparing at most kBlockCompareCap bytes
// at each.
constexpr uint64_t kBlockCandidates = 8;
constexpr uint64_t kBlockCompareCap = uint64_t{1} << 16;
// Blocks hashed and placed together while the block index is built.
constexpr uint64_t kBatch = 64;
// From this many blocks on, two threads build the block index.
constexpr uint64_t kThreadedBlocks = uint64_t{1} << 20;

// Directory bits for a block index: about sixteen blocks a group, whose
// checks share a cache line or two.
unsigned directoryBitsFor(uint64_t blocks) {
  unsigned bits = 4;
  while (bits < 28 && (uint64_t{16} << bits) < blocks) ++bits;
  return bits;
}

uint64_t groupOf(uint64_t key, unsigned bits) { return key >> (64 - bits); }

}  // namespace

uint64_t suffixIndexBytes(IndexKind kind, uint64_t oldSize) {
  uint64_t entry = kind == IndexKind::SuffixArray64 ? 8 : 4;
  return entry * oldSize + 8 * (kBucketCount + 1);
}

uint64_t blockIndexBytes(uint64_t oldSize, uint64_t blockSize) {
  uint64_t blocks = oldSize / blockSize;
  return blocks * 6 + ((uint64_t{1} << directoryBitsFor(blocks)) + 1) * 4;
}

uint64_t chooseBlockSize(uint64_t oldSize, uint64_t budget) {
  uint64_t size = 16;
  while (size < (1u << 20) && (blockIndexBytes(oldSize, size) > budget ||
                               oldSize / size > UINT32_MAX)) {
    size <<= 1;
  }
  return size;
}

bool buildBlockIndex(const uint8_t* old, uint64_t oldSize, uint64_t blockSize,
                     MatchIndex* index, std::string* error,
                     void (*release)(uint64_t below, void* context),
                     void* releaseContext) {
  index->kind = IndexKind::Blocks;
  index->old = old;
  index->oldSize = oldSize;
  index->blockSize = blockSize;
  uint64_t blocks = oldSize / blockSize;
  if (blocks > UINT32_MAX) {
    *error = "the blocks are too small for this file";
    return false;
  }
  unsigned bits = directoryBitsFor(blocks);
  uint64_t groups = uint64_t{1} << bits;
  index->directoryBits = bits;
  index->directory.reset(new (std::nothrow) uint32_t[groups + 1]);
  index->blockChecks.reset(new (std::nothrow) uint16_t[blocks]);
  index->blockNumbers.reset(new (std::nothrow) uint32_t[blocks]);
  if (!index->directory ||
      (blocks > 0 && (!index->blockChecks || !index->blockNumbers))) {
    *error = "not enough memory for the block index";
    return false;
  }
  // Blocks are placed into their groups, and looked up, in no order.
  platform::adviseLargePages(index->directory.get(), (groups + 1) * 4);
  platform::adviseLargePages(index->blockChecks.get(), blocks * 2);
  platform::adviseLargePages(index->blockNumbers.get(), blocks * 4);
  // Two passes over OLD: count each group's blocks, then place them, in
  // OLD's order within each group. From kThreadedBlocks blocks on, two
  // threads share the blocks, the first taking the lower half: each counts
  // into a tally of its own and places its blocks of a group after those the
  // first one places there, so each block is hashed twice in all and the
  // index is the same as one thread's.
  uint32_t* directory = index->directory.get();
  std::fill(directory, directory + groups + 1, 0);
  uint64_t parts = blocks >= kThreadedBlocks ? 2 : 1;
  std::unique_ptr<uint32_t[]> upper;
  if (parts == 2) {
    upper.reset(new (std::nothrow) uint32_t[groups]);
    if (!upper) parts = 1;
  }
  // Part p's tally, then its next slot, per group: the directory's own
  // entries for the first part.
  uint32_t* tally[2] = {directory, upper.get()};
  if (parts == 2) std::fill(upper.get(), upper.get() + groups, 0);
  // Blocks go in batches: all of a batch are hashed and the tally entries
  // (and then the slots) they touch are fetched before any is used, so
  // that the batch's misses in the tables overlap instead of following one
  // another.
  auto pass = [&](bool place, uint64_t part) {
    uint64_t first = blocks / parts * part;
    uint64_t last = part + 1 == parts ? blocks : blocks / parts * (part + 1);
    uint32_t* mine = tally[part];
    uint64_t nextRelease = first * blockSize + kReleaseStep;
    uint64_t keys[kBatch];
    uint32_t slots[kBatch];
    for (uint64_t k0 = first; k0 < last; k0 += kBatch) {
      uint64_t n = std::min(kBatch, last - k0);
      uint64_t at = k0 * blockSize;
      if (at >= nextRelease && release != nullptr) {
        release(0, releaseContext);
        nextRelease = at + kReleaseStep;
      }
      for (uint64_t j = 0; j < n; ++j) {
        keys[j] = XXH3_64bits(old + (k0 + j) * blockSize, blockSize);
        prefetchForWrite(&mine[groupOf(keys[j], bits)]);
      }
      if (!place) {
        for (uint64_t j = 0; j < n; ++j) ++mine[groupOf(keys[j], bits)];
        continue;
      }
      for (uint64_t j = 0; j < n; ++j) {
        slots[j] = mine[groupOf(keys[j], bits)]++;
        prefetchForWrite(&index->blockChecks[slots[j]]);
        prefetchForWrite(&index->blockNumbers[slots[j]]);
      }
      for (uint64_t j = 0; j < n; ++j) {
        index->blockChecks[slots[j]] = static_cast<uint16_t>(keys[j]);
        index->blockNumbers[slots[j]] = static_cast<uint32_t>(k0 + j);
      }
    }
  };
  auto shared = [&](bool place) {
    std::thread helper;
    bool helped = false;
    if (parts == 2) {
      try {
        helper = std::thread(pass, place, 1);
        helped = true;
      } catch (const std::system_error&) {
      }
    }
    pass(place, 0);
    if (helped) {
      helper.join();
    } else if (parts == 2) {
      pass(place, 1);
    }
  };
  shared(false);
  // Each part's first slot in each group.
  uint32_t next = 0;
  for (uint64_t g = 0; g < groups; ++g) {
    uint32_t counted = directory[g];
    directory[g] = next;
    next += counted;
    if (parts == 2) {
      uint32_t counted1 = upper[g];
      upper[g] = next;
      next += counted1;
    }
  }
  shared(true);
  // Placing left the last part's cursors at each group's end, the next
  // group's start.
  const uint32_t* ends = tally[parts - 1];
  for (uint64_t g = groups; g > 0; --g) directory[g] = ends[g - 1];
  directory[0] = 0;
  return true;
}

namespace {

// The block of OLD that starts like pattern, through the fingerprints.
void findBlock(const MatchIndex& index, const uint8_t* pattern,
               uint64_t patternLength, uint64_t* position, uint64_t* length) {
  uint64_t b = index.blockSize;
  if (patternLength < b || index.oldSize < b) return;
  uint64_t key = XXH3_64bits(pattern, b);
  uint64_t group = groupOf(key, index.directoryBits);
  uint16_t check = static_cast<uint16_t>(key);
  // A block OLD holds several times (a header every member starts with) is
  // taken where the match goes on longest, the first such on ties.
  uint64_t candidates = 0;
  for (uint32_t e = index.directory[group];
       e < index.directory[group + 1] && candidates < kBlockCandidates; ++e) {
    if (index.blockChecks[e] != check) continue;
    uint64_t at = uint64_t{index.blockNumbers[e]} * b;
    if (std::memcmp(index.old + at, pattern, b) != 0) continue;
    ++candidates;
    uint64_t n =
        b + commonPrefix(index.old + at + b, pattern + b,
                         std::min({patternLength - b, index.oldSize - at - b,
                                   kBlockCompareCap}));
    if (n > *length) {
      *position = at;
      *length = n;
    }
  }
}

}  // namespace

void findLongest(const MatchIndex& index, const uint8_t* pattern,
                 uint64_t patternLength, uint64_t* position, uint64_t* length) {
  *position = 0;
  *length = 0;
  switch (index.kind) {
    case IndexKind::SuffixArray32:
      searchSuffixes32(index, pattern, patternLength, position, length);
      break;
    case IndexKind::SuffixArray64:
      searchSuffixes64(index, pattern, patternLength, position, length);
      break;
    case IndexKind::Blocks:
      findBlock(index, pattern, patternLength, position, length);
      break;
  }
  // The search compares at most a bounded prefix; a match that reached it
  // may go on. One that stopped short ended at a differing byte (or at an
  // end), and is not read again: its end is often not in the cache.
  uint64_t bound = index.kind == IndexKind::Blocks
                       ? index.blockSize + kBlockCompareCap
                       : kSearchCap;
  if (*length >= bound) {
    uint64_t at = *position + *length;
    *length +=
        commonPrefix(index.old + at, pattern + *length,
                     std::min(patternLength - *length, index.oldSize - at));
  }
}

void prefetchLookup(const MatchIndex& index, const uint8_t* pattern,
                    uint64_t patternLength, bool far) {
  // A suffix array's search is a chain of reads that each depend on the one
  // before; fetching its first ones ahead saved nothing measurable. Its
  // gram filter's word, read by every lookup, is fetched far ahead.
  if (index.kind != IndexKind::Blocks) {
    if (far && index.gramWords != 0 && patternLength >= kGram) {
      prefetch(index.gramBits.get() + gramBits(pattern, index.gramWords).word);
    }
    return;
  }
  uint64_t b = index.blockSize;
  if (patternLength < b || index.oldSize < b) return;
  uint64_t group = groupOf(XXH3_64bits(pattern, b), index.directoryBits);
  if (far) {
    prefetch(&index.directory[group]);
    return;
  }
  uint32_t first = index.directory[group];
  if (first < index.directory[group + 1]) prefetch(&index.blockChecks[first]);
}

DifferenceSample sampleDifference(const MatchIndex& blocks,
                                  const uint8_t* fresh, uint64_t freshSize) {
  constexpr uint64_t kSamples = 4096;
  constexpr uint64_t kWindow = 512;
  DifferenceSample sample;
  uint64_t b = blocks.blockSize;
  if (blocks.kind != IndexKind::Blocks || freshSize < kWindow + b) {
    return sample;
  }
  // Bytes of the window at `at` that OLD holds at the offset; those whose
  // OLD position lies outside OLD count as differing.
  auto sameAt = [&](uint64_t at, int64_t offset) -> uint64_t {
    int64_t from = std::max<int64_t>(static_cast<int64_t>(at), -offset);
    int64_t to =
        std::min<int64_t>(static_cast<int64_t>(at + kWindow),
                          static_cast<int64_t>(blocks.oldSize) - offset);
    if (from >= to) return 0;
    return countEqual(blocks.old + (from + offset), fresh + from,
                      static_cast<uint64_t>(to - from));
  };
  uint64_t last = freshSize - kWindow - b;
  uint64_t step = std::max<uint64_t>(1, last / kSamples);
  uint64_t differing = 0;
  uint64_t seen = 0;
  uint64_t windows = 0;
  uint64_t equal = 0;
  // Candidates per window: OLD at the same offset, the alignment that did
  // best in the window before (stretches of NEW keep theirs), and every
  // alignment a block of the window's first ones finds in OLD.
  int64_t previous = 0;
  for (uint64_t at = 0; at <= last; at += step) {
    int64_t best = 0;
    uint64_t same = sameAt(at, 0);
    auto consider = [&](int64_t offset) {
      uint64_t n = sameAt(at, offset);
      if (n > same) {
        same = n;
        best = offset;
      }
    };
    consider(previous);
    // A window that matches throughout leaves no alignment to find.
    for (uint64_t a = 0; a < b && same < kWindow; ++a) {
      uint64_t position;
      uint64_t length;
      findLongest(blocks, fresh + at + a, b, &position, &length);
      if (length == b) {
        consider(static_cast<int64_t>(position) - static_cast<int64_t>(at + a));
      }
    }
    previous = best;
    differing += kWindow - same;
    seen += kWindow;
    ++windows;
    equal += same == kWindow;
  }
  sample.differing = differing * 65536 / seen;
  sample.equalWindows = equal * 65536 / windows;
  return sample;
}
