// The check block: up to four regions of at most 256 bytes, each placed on
// bytes where OLD differs from NEW (or that OLD lacks), with the digest of
// NEW's bytes there. A patched target matches all of them; an unpatched OLD
// matches none.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "builder/files.h"

inline constexpr uint64_t kMaxCheckRegions = 4;
inline constexpr uint64_t kCheckRegionLength = 256;

struct CheckRegion {
  uint64_t offset;
  uint64_t length;
  uint8_t digest[32];
};

// For OLD = NEW (identical true) the regions are spread over NEW, so that
// the patch reports the file as already patched; an empty NEW gets one empty
// region, which matches any file. When NEW is a prefix of OLD nothing tells
// the two apart and there are no regions.
// from: how many leading bytes the caller already found equal in both.
// cancel, when set, stops the choice early (regions then incomplete).
void chooseCheckRegions(const FileView& old, const FileView& fresh,
                        std::vector<CheckRegion>* regions, bool* identical,
                        uint64_t from = 0,
                        const std::atomic<bool>* cancel = nullptr);

// How many leading bytes OLD and NEW share; the pages behind are dropped as
// the compare goes, as the choice does.
uint64_t equalPrefix(const FileView& old, const FileView& fresh);
