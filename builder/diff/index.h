// Indexes over OLD that answer "the longest stretch of OLD that starts like
// this pattern": a suffix array (32- or 64-bit entries) or fingerprints of
// OLD's aligned blocks, and the estimate of how much NEW differs from OLD
// that a block index allows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

enum class IndexKind { SuffixArray32, SuffixArray64, Blocks };

// Longest-match index over OLD.
struct MatchIndex {
  IndexKind kind = IndexKind::SuffixArray32;
  const uint8_t* old = nullptr;
  uint64_t oldSize = 0;
  // Suffix array of OLD (one of the two) and the start of each two-byte
  // bucket in it.
  std::unique_ptr<int32_t[]> suffixes32;
  std::unique_ptr<int64_t[]> suffixes64;
  std::unique_ptr<uint64_t[]> buckets;
  // Beside a suffix array: every (1 << kSampleShift)th suffix of the sorted
  // order by its key (builder/diff/suffix.h).
  uint64_t sampleCount = 0;
  std::unique_ptr<uint64_t[]> sampleKeys;
  // Every (1 << kCoarseShift)th of those keys, small enough to stay cached.
  uint64_t coarseCount = 0;
  std::unique_ptr<uint64_t[]> coarseKeys;
  // Beside a suffix array: the gram filter (builder/diff/suffix.h), two bits a
  // byte of OLD in 64-bit words.
  uint64_t gramWords = 0;
  std::unique_ptr<uint64_t[]> gramBits;
  // Block fingerprints: every aligned block of OLD, grouped by the top
  // directoryBits of its xxh3 key (directory holds each group's start) and
  // in OLD's order within a group: the low 16 bits of its key and its block
  // number, six bytes a block.
  uint64_t blockSize = 0;
  unsigned directoryBits = 0;
  std::unique_ptr<uint32_t[]> directory;
  std::unique_ptr<uint16_t[]> blockChecks;
  std::unique_ptr<uint32_t[]> blockNumbers;
};

// Resident bytes each index needs for an OLD of oldSize bytes.
uint64_t suffixIndexBytes(IndexKind kind, uint64_t oldSize);
// Block size for a fingerprint index of at most budget bytes.
uint64_t chooseBlockSize(uint64_t oldSize, uint64_t budget);
uint64_t blockIndexBytes(uint64_t oldSize, uint64_t blockSize);

bool buildSuffixIndex32(const uint8_t* old, uint64_t oldSize, MatchIndex* index,
                        std::string* error);
bool buildSuffixIndex64(const uint8_t* old, uint64_t oldSize, MatchIndex* index,
                        std::string* error);
// release, when set, is called now and then while OLD is hashed, so that a
// caller holding huge mappings can drop pages.
bool buildBlockIndex(const uint8_t* old, uint64_t oldSize, uint64_t blockSize,
                     MatchIndex* index, std::string* error,
                     void (*release)(uint64_t below, void* context) = nullptr,
                     void* releaseContext = nullptr);

// A suffix array answers a pattern of at least this many bytes only with a
// match at least this long: the scan switches to a match only when it is
// longer than that, and a filter of OLD's substrings this long spares most
// searches that would find less.
inline constexpr uint64_t kShortestMatch = 9;

// Longest exact match of pattern (patternLength bytes) in OLD: its position
// and length; length 0 when the index knows none.
void findLongest(const MatchIndex& index, const uint8_t* pattern,
                 uint64_t patternLength, uint64_t* position, uint64_t* length);

// Fetches into the cache what a lookup of pattern in a block index will
// read, without waiting for it: a scan that looks up one position after
// another asks for positions ahead, each twice: once far ahead (far: the
// directory) and once nearer (the checks the directory points to).
void prefetchLookup(const MatchIndex& index, const uint8_t* pattern,
                    uint64_t patternLength, bool far);

// How NEW differs from OLD, as a block index sees it: windows spread over
// NEW, each compared with OLD at its own offset, at the alignment the window
// before did best with, or at an alignment one of its first blocks found in
// OLD, whichever matches more.
struct DifferenceSample {
  // Share of NEW's bytes, in 1/65536, left differing; 65536 when not sampled.
  uint64_t differing = 65536;
  // Share of the windows, in 1/65536, that matched throughout.
  uint64_t equalWindows = 0;
};
DifferenceSample sampleDifference(const MatchIndex& blocks,
                                  const uint8_t* fresh, uint64_t freshSize);
