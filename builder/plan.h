// What a build decides: which index matches, whether the inputs are held
// whole and where cut pieces wait in scratch space. The plan is made from the request and the inputs' sizes
// before the phases run; the index phase settles a trial of fingerprints,
// and the placements that depend on the Moves are made when the Moves are
// known.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "builder/diff/index.h"
#include "builder/diff/order.h"
#include "builder/diff/scan.h"

enum class IndexChoice { Automatic, SuffixArray32, SuffixArray64, Blocks };

inline constexpr uint64_t kDefaultMemoryLimit = uint64_t{2} << 30;

// While a patch runs, the target grows by at most its own size for scratch
// space, and at most this much.
inline constexpr uint64_t kScratchLimit = uint64_t{1} << 30;

struct IndexPlan {
  IndexKind kind = IndexKind::SuffixArray32;
  uint64_t blockSize = 0;  // of a block index
  // A block index of trialBlockSize is built first and kept (kind becomes
  // Blocks) when the sample through it says NEW differs in places; where
  // more than a little differs, it is built again with blocks of
  // finerBlockSize, which find the shorter stretches that stayed.
  bool trial = false;
  uint64_t trialBlockSize = 0;
  uint64_t finerBlockSize = 0;
};

// How the check block tells a finished run from one that stopped part way
// (builder/finish.h).
enum class FinishMark {
  None,      // nothing can: NEW is OLD cut short, or OLD = NEW
  LastByte,  // the Write or Fill ending on lastByte is the last command
  GrowLast,  // the last command is a Resize that grows to NEW's size
};

struct FinishPlan {
  FinishMark mark = FinishMark::None;
  // LastByte: a byte no Move ever gives NEW's value, watched by a region.
  uint64_t lastByte = 0;
  // Its Write goes out after Writes above it: a Move set a byte above it
  // to a value that is neither OLD's nor NEW's, but OLD already held NEW's.
  bool deferred = false;
  // A Move was shortened or split to leave lastByte to a Write: the Moves
  // alone made NEW's bytes wherever the target lacked them.
  bool cutMove = false;
  // NEW is OLD up to its size: the Moves, which changed nothing that
  // stays, were dropped.
  bool movesDropped = false;
};

struct BuildPlan {
  uint64_t memoryLimit = kDefaultMemoryLimit;
  bool identical = false;  // OLD = NEW: no matching, only the check block
  IndexPlan index;
  // False when the inputs are too large to keep: their pages are dropped
  // behind the index build and the scan, and the scan runs in one part.
  bool inputsWhole = true;
  std::string tempDirectory;  // for the verification copy
  Scratch scratch;
  FinishPlan finish;
};

// The plan before any phase runs.
BuildPlan planBuild(IndexChoice choice, uint64_t memoryLimit, uint64_t oldSize,
                    uint64_t freshSize, bool identical,
                    const std::string& tempDirectory);

// Scratch space lies past every byte the Moves write and past OLD's end;
// it holds at most the larger file's size and at most kScratchLimit.
Scratch placeScratch(uint64_t oldSize, uint64_t freshSize,
                     const std::vector<Copy>& moves);

// Whether the trial's fingerprints are kept, as the sample through them
// says: where NEW differs from OLD in places rather than everywhere.
bool keepTrial(const DifferenceSample& sample);
// Whether the kept trial's blocks are too coarse for what differs.
bool refineTrial(const DifferenceSample& sample);

// Name of the planned index for reports.
const char* indexName(const IndexPlan& index);
