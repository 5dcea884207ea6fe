/*
 * Binds the 64-bit divsufsort to the shared suffix-index builder and search. The sort lambda
 * passes the length on as saidx64_t, and the finished array lands in index->suffixes64.
 * searchSuffixes64 then hands that array to the shared search.
 */
#include <divsufsort64.h>

#include "builder/diff/suffix.h"

bool buildSuffixIndex64(const uint8_t* old, uint64_t oldSize, MatchIndex* index,
                        std::string* error) {
  auto sort = [](const uint8_t* text, saidx64_t* suffixes, uint64_t n) {
    return divsufsort64(text, suffixes, static_cast<saidx64_t>(n));
  };
  return buildSuffixIndex(old, oldSize, IndexKind::SuffixArray64,
                          0x7FFFFFFFFFFFFFFFull, &index->suffixes64, sort,
                          index, error);
}

void searchSuffixes64(const MatchIndex& index, const uint8_t* pattern,
                      uint64_t patternLength, uint64_t* position,
                      uint64_t* length) {
  searchSuffixes(index, index.suffixes64.get(), pattern, patternLength,
                 position, length);
}
