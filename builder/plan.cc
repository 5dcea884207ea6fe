#include "builder/plan.h"

#include <algorithm>

namespace {

// Room kept aside for the copy list, buffers and pages of huge inputs in
// flight when the block index is sized.
constexpr uint64_t kReserve = uint64_t{256} << 20;

// Where fingerprints are tried before a suffix array: OLD from this size on
// (see planBuild).
constexpr uint64_t kTrialMinimum = uint64_t{8} << 20;
// The trial's fingerprints take at most OLD's size / kTrialIndexDivisor in
// memory, and the suffix array beside them covers at most OLD's size /
// kPartDivisor (five bytes a byte: the copied stretches and their suffixes).
constexpr uint64_t kTrialIndexDivisor = 3;
constexpr uint64_t kPartDivisor = 16;

// Memory for fingerprints: what the limit leaves beside the copy list and
// buffers, and at most half OLD's size (blocks of 16 bytes take 0.4 bytes a
// byte), a quarter from 1 GiB on (blocks of 32 bytes).
uint64_t blockBudget(uint64_t oldSize, uint64_t memoryLimit) {
  uint64_t budget =
      memoryLimit > 2 * kReserve ? memoryLimit - 2 * kReserve : kReserve / 4;
  uint64_t share = oldSize < (uint64_t{1} << 30) ? oldSize / 2 : oldSize / 4;
  return std::min(budget, share);
}

// What matching holds besides the index: OLD and NEW themselves.
uint64_t inputBytes(uint64_t oldSize, uint64_t freshSize) {
  return oldSize + freshSize;
}

}  // namespace

BuildPlan planBuild(IndexChoice choice, uint64_t memoryLimit, uint64_t oldSize,
                    uint64_t freshSize, bool identical,
                    const std::string& tempDirectory) {
  BuildPlan plan;
  plan.memoryLimit = memoryLimit;
  plan.identical = identical;
  plan.tempDirectory = tempDirectory;
  uint64_t inputs = inputBytes(oldSize, freshSize);
  bool automatic = choice == IndexChoice::Automatic;
  if (automatic) {
    if (oldSize <= 0x7FFFFFFF &&
        suffixIndexBytes(IndexKind::SuffixArray32, oldSize) + inputs <=
            memoryLimit) {
      choice = IndexChoice::SuffixArray32;
    } else if (suffixIndexBytes(IndexKind::SuffixArray64, oldSize) + inputs <=
               memoryLimit) {
      choice = IndexChoice::SuffixArray64;
    } else {
      choice = IndexChoice::Blocks;
    }
  }
  switch (choice) {
    case IndexChoice::SuffixArray32:
      plan.index.kind = IndexKind::SuffixArray32;
      break;
    case IndexChoice::SuffixArray64:
      plan.index.kind = IndexKind::SuffixArray64;
      break;
    default: {
      // The inputs are not held whole in this mode, only the pages in use.
      plan.index.kind = IndexKind::Blocks;
      plan.index.blockSize =
          chooseBlockSize(oldSize, blockBudget(oldSize, memoryLimit));
      plan.inputsWhole = false;
      break;
    }
  }
  // A suffix array takes seconds per ten MiB to build and four or eight
  // bytes per byte of OLD, and pays where NEW differs from OLD in many
  // scattered bytes (relocated code), whose copies start from short
  // matches. Where NEW differs in places (an archive whose members partly
  // changed), fingerprints of OLD's blocks find as good copies at a
  // fraction of the cost and memory. They are tried first.
  if (automatic && plan.index.kind != IndexKind::Blocks &&
      oldSize >= kTrialMinimum) {
    // Blocks of 32 bytes to decide and where NEW differs little; of 16 (if
    // the budget allows) where more differs.
    plan.index.trial = true;
    plan.index.finerBlockSize =
        chooseBlockSize(oldSize, blockBudget(oldSize, memoryLimit));
    plan.index.trialBlockSize =
        std::max<uint64_t>(plan.index.finerBlockSize, 32);
  }
  return plan;
}

Scratch placeScratch(uint64_t oldSize, uint64_t freshSize,
                     const std::vector<Copy>& moves) {
  Scratch scratch;
  scratch.base = oldSize;
  for (const Copy& m : moves) {
    scratch.base = std::max(scratch.base, m.destination + m.length);
  }
  scratch.limit = std::min(std::max(oldSize, freshSize), kScratchLimit);
  return scratch;
}

// A sample where at most this share of NEW's bytes differs, in 1/65536,
// says NEW differs little.
constexpr uint64_t kLittleShare = 65536 * 3 / 100;

bool keepTrial(const DifferenceSample& sample) {
  // NEW differs little, or at least this share of the sampled windows
  // matches throughout (members of an archive that stayed, around others
  // that changed), in 1/65536.
  constexpr uint64_t kEqualWindows = 65536 * 3 / 4;
  return sample.differing <= kLittleShare ||
         sample.equalWindows >= kEqualWindows;
}

bool refineTrial(const DifferenceSample& sample) {
  return sample.differing > kLittleShare;
}

const char* indexName(const IndexPlan& index) {
  switch (index.kind) {
    case IndexKind::SuffixArray32:
      return "suffix array (32-bit)";
    case IndexKind::SuffixArray64:
      return "suffix array (64-bit)";
    case IndexKind::Blocks:
      break;
  }
  return index.trial ? "block fingerprints (NEW differs in places)"
                     : "block fingerprints";
}
