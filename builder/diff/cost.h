// What NEW's bytes cost in the container, worked out from the codec's own
// command sizes: the match phase weighs alignments by it, and the literals
// follow its rule for when nearby differences share a Write, so that the
// two never disagree.
//
// A byte the target gets wrong after the Moves is carried as Write data: one
// byte. A Write costs its head besides: an op byte, a step and a length
// (three bytes for a step and a length below 256, which nearly every one
// of a patch has). Differences at most kMergeGap equal bytes apart share a
// Write, those equal bytes carried as data. A copy from elsewhere in OLD is
// one Move, whatever its length.
#pragma once

#include <algorithm>
#include <cstdint>

#include "engine/container.h"

inline constexpr int64_t kWriteHeadCost =
    static_cast<int64_t>(kMinWriteHeadSize);
// Fewer equal bytes than a Write head costs are cheaper carried as data.
inline constexpr uint64_t kMergeGap = kMinWriteHeadSize - 1;
inline constexpr int64_t kMoveCost = static_cast<int64_t>(kMoveCommandSize);

// The literal cost of a stretch of NEW copied from one alignment, given
// which of its bytes the target gets wrong.
struct LiteralCost {
  // Data and Write heads, as if the stretch followed more than kMergeGap
  // equal bytes.
  int64_t bytes = 0;
  // Equal bytes before the first wrong one and after the last, each counted
  // up to kMergeGap + 1; both are the stretch's length when none is wrong.
  uint64_t lead = 0;
  uint64_t trail = 0;
  bool clean = true;  // no byte wrong
};

// The cost of `count` bytes whose wrong ones are the set bits of `wrong`,
// 64 bytes a word, byte k at bit k % 64 of word k / 64.
LiteralCost literalCost(const uint64_t* wrong, uint64_t count);

// What a stretch costs less where its first Write joins the last one
// before it: where `tail` equal bytes (counted up to kMergeGap + 1) follow
// the last wrong byte before the stretch. 0 or negative.
inline int64_t joinedCost(uint64_t tail, const LiteralCost& after) {
  if (after.clean || tail + after.lead > kMergeGap) return 0;
  return static_cast<int64_t>(tail + after.lead) - kWriteHeadCost;
}

// The equal bytes since the last wrong one, counted up to kMergeGap + 1,
// after a stretch that followed `tail` of them.
inline uint64_t tailAfter(uint64_t tail, const LiteralCost& stretch) {
  if (!stretch.clean) return stretch.trail;
  return std::min<uint64_t>(tail + stretch.trail, kMergeGap + 1);
}
