/*
 * Builds and searches the index over OLD with libdivsufsort's 32-bit suffix sorter, handing the
 * shared build and search its own entry array and size cap.
 */
#include <divsufsort.h>

#include "builder/diff/suffix.h"

bool buildSuffixIndex32(const uint8_t* old, uint64_t oldSize, MatchIndex* index,
                        std::string* error) {
  auto sort = [](const uint8_t* text, saidx_t* suffixes, uint64_t n) {
    return divsufsort(text, suffixes, static_cast<saidx_t>(n));
  };
  // OLD larger than the largest signed 32-bit offset is refused before anything is allocated,
  // since each entry holds a saidx_t position.
  return buildSuffixIndex(old, oldSize, IndexKind::SuffixArray32, 0x7FFFFFFFull,
                          &index->suffixes32, sort, index, error);
}

void searchSuffixes32(const MatchIndex& index, const uint8_t* pattern,
                      uint64_t patternLength, uint64_t* position,
                      uint64_t* length) {
  searchSuffixes(index, index.suffixes32.get(), pattern, patternLength,
                 position, length);
}
