// The check block: up to four regions of at most 256 bytes, each placed on
// bytes where OLD differs from NEW (or that OLD lacks), with the digest of
// NEW's bytes there. A patched target matches all of them; an unpatched OLD
// matches none.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/files.h"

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
// differingEnd, when set, receives 1 + the highest position below NEW's
// size where NEW's byte is not the one the target holds before patching
// (OLD's, zero past OLD's end), 0 where there is none: above it the target
// already holds NEW.
void chooseCheckRegions(const platform::Mapping& old,
                        const platform::Mapping& fresh,
                        std::vector<CheckRegion>* regions, bool* identical,
                        uint64_t from = 0,
                        const std::atomic<bool>* cancel = nullptr,
                        uint64_t* differingEnd = nullptr);

// Adds the region that watches how a run ends (builder/finish.h): over the
// finish's last byte, or reaching NEW's last byte for a Resize that grows
// last. Regions it overlaps give way, and where four stand already, the one
// nearest to it; the regions stay in ascending order.
struct FinishPlan;
void addFinishRegion(const platform::Mapping& fresh, const FinishPlan& finish,
                     std::vector<CheckRegion>* regions);

// How many leading bytes OLD and NEW share; the pages behind are dropped as
// the compare goes, as the choice does.
uint64_t equalPrefix(const platform::Mapping& old,
                     const platform::Mapping& fresh);
