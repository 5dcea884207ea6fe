// The scan over NEW: it asks an index over OLD where each stretch of NEW
// starts in OLD and grows those seeds into approximate copies, stretches
// copied from OLD whose scattered differing bytes are left to small Writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "builder/diff/index.h"

// NEW bytes [destination, destination + length) are taken from OLD bytes at
// source; source == destination is an unchanged stretch.
struct Copy {
  uint64_t destination;
  uint64_t source;
  uint64_t length;
};

// Appends c to copies, as one with the last when it goes on where that one
// ends.
inline void appendCopy(const Copy& c, std::vector<Copy>* copies) {
  if (!copies->empty()) {
    Copy& last = copies->back();
    if (last.destination + last.length == c.destination &&
        last.source + last.length == c.source) {
      last.length += c.length;
      return;
    }
  }
  copies->push_back(c);
}

// Reports progress (bytes of NEW scanned) now and then.
using ScanProgress = void (*)(uint64_t done, uint64_t total, void* context);

struct ScanInput {
  const uint8_t* old = nullptr;
  uint64_t oldSize = 0;
  const uint8_t* fresh = nullptr;  // NEW
  uint64_t freshSize = 0;
  const MatchIndex* index = nullptr;
  ScanProgress progress = nullptr;
  void* progressContext = nullptr;
  // Called with the NEW offset below which nothing is read again, so that a
  // caller holding huge mappings can drop pages.
  void (*release)(uint64_t below, void* context) = nullptr;
  void* releaseContext = nullptr;
  // When set, the scan stops at its next progress point, leaving the copies
  // incomplete.
  const std::atomic<bool>* cancel = nullptr;
};

// The copies that build NEW, sorted by destination, destinations disjoint;
// whatever they leave uncovered is literal. Incomplete when cancelled.
void scanCopies(const ScanInput& input, std::vector<Copy>* copies);
