// How a patch tells a finished run from one that stopped part way.
//
// The patcher takes a file for patched when every region of the check
// block holds NEW's bytes. A run that stops (a full disk, Ctrl+C, a closed
// console) leaves the commands before the stop applied and the one it
// stopped in perhaps in part, and a later run must not take that file for
// patched. So one region watches how the run ends (FinishPlan in
// builder/plan.h):
//
// - LastByte: a byte b below NEW's size that holds no NEW value while the
//   Moves run (every value it takes differs from NEW's), and whose Write or
//   Fill, ending on b, is the last command. A Resize that shrinks goes
//   before the Writes and Fills, one that grows cannot occur. Writes land
//   upward, a gathered batch of them and every piece of a Fill land as
//   prefixes when cut short, so b takes NEW's value after every other byte
//   has: until then the region over b differs.
// - GrowLast: the target never reaches NEW's size before the last command,
//   a Resize that grows it; a region ends at NEW's end.
// - None: NEW is OLD cut short: no region can tell them apart.
//
// b is the highest byte where the target after the Moves differs from NEW
// when that one qualifies, so that usually nothing is reordered; otherwise
// the highest that qualifies goes last. Where none does (the Moves alone
// make every byte the target lacks), one Move is shortened or split by the
// highest byte that it writes and the target lacks, which a Write then
// gives.
#pragma once

#include <cstdint>
#include <vector>

#include "builder/diff/literals.h"
#include "builder/diff/scan.h"
#include "builder/plan.h"
#include "platform/files.h"

// moves: in their order; replay: what they leave (builder/diff/literals.h).
// differingEnd: 1 + the highest position where NEW differs from what the
// target holds before patching (chooseCheckRegions). May shorten or split
// one Move or drop all of them, and then replays them again.
FinishPlan planFinish(const platform::Mapping& old,
                      const platform::Mapping& fresh, uint64_t differingEnd,
                      std::vector<Copy>* moves, Replay* replay);
