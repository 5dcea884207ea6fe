/*
 * Builds and queries the index that finds where a stretch of NEW occurs in OLD, and estimates how
 * much of NEW differs from OLD. The block kind hashes each whole, block-aligned block of OLD into
 * an open-addressing table of keys and positions, sized by blockIndexBytes. chooseBlockSize
 * doubles the block until that table fits a byte budget. findLongest sends a lookup to the
 * suffix-array searches or to the block table, then extends any hit byte by byte.
 * estimateDifferingShare samples windows of NEW against a block index and returns the differing
 * share scaled to 65536.
 */
#include "builder/index.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "builder/prefix.h"
#include "builder/suffix.h"

namespace {

// The block index hands pages back in steps of this many bytes of OLD.
constexpr uint64_t kReleaseStep = 1u << 26;

// The mask keeps only low bits, so high bits are folded in first; mask must be a power of two
// minus one.
uint64_t slotFor(uint64_t key, uint64_t mask) {
  return (key ^ (key >> 29)) & mask;
}

}  // namespace

uint64_t suffixIndexBytes(IndexKind kind, uint64_t oldSize) {
  uint64_t entry = kind == IndexKind::SuffixArray64 ? 8 : 4;
  // One entry per OLD byte plus kBucketCount + 1 eight-byte bucket bounds.
  return entry * oldSize + 8 * (kBucketCount + 1);
}

uint64_t blockIndexBytes(uint64_t oldSize, uint64_t blockSize) {
  uint64_t blocks = oldSize / blockSize;
  // Slots are a power of two, at least 16 and at least twice the block count. Example: oldSize
  // 1000 and blockSize 16 give 62 blocks, so slots grow 16, 32, 64, 128, and the result is 2048
  // bytes.
  uint64_t slots = 16;
  while (slots < 2 * blocks) slots <<= 1;
  // Each slot holds an eight-byte key and an eight-byte position.
  return slots * 16;
}

uint64_t chooseBlockSize(uint64_t oldSize, uint64_t budget) {
  uint64_t size = 16;
  // Doubling stops at 1 MiB, so the size returned can still exceed the budget.
  while (size < (1u << 20) && blockIndexBytes(oldSize, size) > budget) {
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
  uint64_t slots = blockIndexBytes(oldSize, blockSize) / 16;
  // With at most half the slots filled, every probe sequence reaches an empty slot.
  index->slotMask = slots - 1;
  index->slotKeys.reset(new (std::nothrow) uint64_t[slots]);
  index->slotPositions.reset(new (std::nothrow) uint64_t[slots]);
  if (!index->slotKeys || !index->slotPositions) {
    *error = "not enough memory for the block index";
    return false;
  }
  // A zero key marks an empty slot; real keys are ORed with 1, so none is zero.
  std::fill(index->slotKeys.get(), index->slotKeys.get() + slots, 0);
  uint64_t nextRelease = kReleaseStep;
  // A partial block at OLD's end is not indexed.
  for (uint64_t at = 0; at + blockSize <= oldSize; at += blockSize) {
    if (at >= nextRelease && release != nullptr) {
      release(0, releaseContext);
      nextRelease = at + kReleaseStep;
    }
    uint64_t key = XXH3_64bits(old + at, blockSize) | 1;
    uint64_t slot = slotFor(key, index->slotMask);
    // The first of equal blocks is kept; later ones add nothing.
    while (index->slotKeys[slot] != 0 && index->slotKeys[slot] != key) {
      slot = (slot + 1) & index->slotMask;
    }
    if (index->slotKeys[slot] == 0) {
      index->slotKeys[slot] = key;
      index->slotPositions[slot] = at;
    }
  }
  return true;
}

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
    case IndexKind::Blocks: {
      uint64_t b = index.blockSize;
      // A pattern shorter than a block, or an OLD smaller than one, finds nothing.
      if (patternLength < b || index.oldSize < b) return;
      uint64_t key = XXH3_64bits(pattern, b) | 1;
      uint64_t slot = slotFor(key, index.slotMask);
      while (index.slotKeys[slot] != 0 && index.slotKeys[slot] != key) {
        slot = (slot + 1) & index.slotMask;
      }
      if (index.slotKeys[slot] != key) return;
      uint64_t at = index.slotPositions[slot];
      // Equal keys can come from different bytes; such a collision yields no match rather than
      // probing on.
      if (std::memcmp(index.old + at, pattern, b) != 0) return;
      *position = at;
      *length = b;
      break;
    }
  }
  // The search compares at most a bounded prefix; the match goes on.
  if (*length > 0) {
    // The extension is bounded by both the pattern left and OLD left after the hit.
    uint64_t at = *position + *length;
    *length += commonPrefix(index.old + at, pattern + *length,
                            std::min(patternLength - *length,
                                     index.oldSize - at));
  }
}

uint64_t estimateDifferingShare(const MatchIndex& blocks, const uint8_t* fresh,
                                uint64_t freshSize) {
  constexpr uint64_t kSamples = 4096;
  constexpr uint64_t kWindow = 512;
  uint64_t b = blocks.blockSize;
  if (blocks.kind != IndexKind::Blocks || freshSize < kWindow + b) {
    // 65536 reports every byte as differing when there is no block index or NEW is too short to
    // sample.
    return 65536;
  }
  auto sameAt = [&](uint64_t at, int64_t offset) {
    uint64_t same = 0;
    for (uint64_t i = 0; i < kWindow; ++i) {
      int64_t o = static_cast<int64_t>(at + i) + offset;
      same += o >= 0 && static_cast<uint64_t>(o) < blocks.oldSize &&
              blocks.old[o] == fresh[at + i];
    }
    return same;
  };
  uint64_t last = freshSize - kWindow - b;
  // Example: freshSize 1,000,000 and b 16 give last 999,472 and step 244, so about 4097 windows.
  uint64_t step = std::max<uint64_t>(1, last / kSamples);
  uint64_t differing = 0;
  uint64_t seen = 0;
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
    // OLD is indexed only at block boundaries, so each of the b shifts is tried: a copied stretch
    // has one shift that lines up with OLD's block grid.
    for (uint64_t a = 0; a < b; ++a) {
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
  }
  // seen is never zero, since the window at 0 always runs. Example: 1024 differing of 4096 seen
  // gives 16384, a quarter.
  return differing * 65536 / seen;
}
