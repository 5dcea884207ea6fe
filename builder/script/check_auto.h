// check auto (builder/script/grammar.h): the regions a script's own Writes
// and Fills determine, with the digests of their patched content.
#pragma once

#include <cstdint>
#include <vector>

#include "builder/checkblock.h"
#include "builder/script/grammar.h"
#include "builder/status.h"

// The regions check auto stands for: up to kMaxCheckRegions of at most
// kCheckRegionLength bytes, on bytes that the script's Writes and Fills
// determine whatever the file, spread over them; with old, only on bytes
// where old differs, so that old is never taken for patched. Where no Move
// or Resize follows the last Write or Fill, one region ends on the last
// byte it writes, so that a run that stops before it is not taken for
// patched where the file held another byte there. Fails when there are
// none, or a Write's position depends on the file.
Status chooseAutoRegions(const Script& script, const uint8_t* old,
                         uint64_t oldSize, bool haveOld,
                         std::vector<CheckRegion>* regions);
