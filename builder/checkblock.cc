/*
 * Picks the check block from mappings of OLD and NEW. The shared length is compared in
 * kReleaseStep steps, dropping the pages behind. Differing positions are sampled at a stride that
 * doubles whenever kMaxSamples fill, and up to kMaxCheckRegions regions are centred on picks
 * spread over that sample, each hashed over NEW by addRegion. addFinishRegion then puts in the
 * region that watches the run's end, and equalPrefix yields the `from` the choice may start at.
 */
#include "builder/checkblock.h"

#include <algorithm>

#include "builder/plan.h"
#include "builder/prefix.h"
#include "engine/sha256.h"

namespace {

constexpr size_t kMaxSamples = 4096;
// 2^26 bytes: the compare releases pages and checks for cancelling once per step of this size.
constexpr uint64_t kReleaseStep = 1u << 26;

void addRegion(const platform::Mapping& fresh, uint64_t offset, uint64_t length,
               std::vector<CheckRegion>* regions) {
  for (const CheckRegion& r : *regions) {
    // Half-open overlap test; a region that overlaps one already held is dropped, not merged, so
    // fewer regions than asked for may result.
    if (offset < r.offset + r.length && r.offset < offset + length) return;
  }
  CheckRegion region;
  region.offset = offset;
  region.length = length;
  sha256(fresh.data + offset, static_cast<size_t>(length), region.digest);
  regions->push_back(region);
}

// 1 + the highest position where NEW differs from what the target holds
// before patching, 0 where none does. Past OLD's end that is NEW's last
// byte that is not zero; below it the highest differing byte lies in the
// stretch the sample skipped after its last position there, [last, stop).
uint64_t differingEndOf(const platform::Mapping& old,
                        const platform::Mapping& fresh, bool sampledBelow,
                        uint64_t last, uint64_t stop) {
  static const uint8_t kZeros[4096] = {};
  // Scans NEW's bytes past OLD's end backwards in chunks against zeros; the first chunk holding a
  // nonzero byte gives 1 + that byte's position.
  for (uint64_t q = fresh.size; q > old.size;) {
    uint64_t n = std::min<uint64_t>(q - old.size, sizeof kZeros);
    uint64_t same = commonSuffix(fresh.data + q, kZeros + n, n);
    if (same < n) return q - same;
    q -= n;
  }
  if (!sampledBelow) return 0;
  // E.g. last 1000 and stop 1512, with 100 equal trailing bytes before stop: 1412.
  return stop - commonSuffix(old.data + stop, fresh.data + stop, stop - last);
}

}  // namespace

uint64_t equalPrefix(const platform::Mapping& old,
                     const platform::Mapping& fresh) {
  uint64_t common = std::min(old.size, fresh.size);
  uint64_t p = 0;
  while (p < common) {
    uint64_t stop = std::min(common, p + kReleaseStep);
    uint64_t same = commonPrefix(old.data + p, fresh.data + p, stop - p);
    // The first differing position; the pages of this last step are kept.
    if (p + same < stop) return p + same;
    platform::releasePages(old, p, stop - p);
    platform::releasePages(fresh, p, stop - p);
    p = stop;
  }
  return common;
}

void chooseCheckRegions(const platform::Mapping& old,
                        const platform::Mapping& fresh,
                        std::vector<CheckRegion>* regions, bool* identical,
                        uint64_t from, const std::atomic<bool>* cancel,
                        uint64_t* differingEnd) {
  regions->clear();
  *identical = false;
  // The last sample below the shared length and the stride skipped after it.
  bool sampledBelow = false;
  uint64_t lastBelow = 0;
  uint64_t skippedBelow = 0;
  // Differing positions, one per stride at most; the stride doubles whenever
  // the sample fills, so the sample stays spread over the whole file.
  std::vector<uint64_t> samples;
  uint64_t stride = kCheckRegionLength;
  uint64_t common = std::min(old.size, fresh.size);
  uint64_t p = std::min(from, common);
  uint64_t released = p;
  while (p < fresh.size) {
    if (p < common) {
      // In steps, so that the pages behind can be dropped on huge files.
      uint64_t stop = std::min(common, p + kReleaseStep);
      uint64_t same = commonPrefix(old.data + p, fresh.data + p, stop - p);
      p += same;
      // A whole step was equal: release it and poll the cancel flag only here, so cancelling
      // leaves regions cleared or partial.
      if (p == stop && p < common) {
        platform::releasePages(old, released, p - released);
        platform::releasePages(fresh, released, p - released);
        released = p;
        if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) {
          return;
        }
        continue;
      }
      // The shared part ended equal and NEW is no longer than it: nothing left to sample.
      if (p >= fresh.size) break;
    }
    // Thinning keeps every other sample, so 4096 become 2048 and the stride doubles to match.
    if (samples.size() == kMaxSamples) {
      size_t kept = 0;
      for (size_t i = 0; i < samples.size(); i += 2)
        samples[kept++] = samples[i];
      samples.resize(kept);
      stride *= 2;
    }
    samples.push_back(p);
    if (p < common) {
      sampledBelow = true;
      lastBelow = p;
      skippedBelow = stride;
    }
    // After a sample, stride bytes are skipped whether they differ or not; past the shared length
    // every position counts as differing.
    p += stride;
  }
  *identical = samples.empty() && old.size == fresh.size;
  if (differingEnd != nullptr) {
    *differingEnd = differingEndOf(old, fresh, sampledBelow, lastBelow,
                                   std::min(common, lastBelow + skippedBelow));
  }
  uint64_t length = std::min(kCheckRegionLength, fresh.size);
  if (*identical) {
    if (fresh.size == 0) {
      CheckRegion empty{};
      sha256(nullptr, 0, empty.digest);
      regions->push_back(empty);
      return;
    }
    for (uint64_t k = 0; k < kMaxCheckRegions; ++k) {
      // E.g. size 1000: starts 0, 250, 500, 750 clamped to 744; 250 and 744 overlap a held region,
      // so two regions remain.
      uint64_t at = fresh.size / kMaxCheckRegions * k;
      addRegion(fresh, std::min(at, fresh.size - length), length, regions);
    }
    return;
  }
  if (samples.empty()) return;
  // Evenly over the sample, each region centred on its differing byte.
  size_t m = samples.size();
  size_t wanted = static_cast<size_t>(std::min<uint64_t>(kMaxCheckRegions, m));
  for (size_t k = 0; k < wanted; ++k) {
    // Picks the middle of each of wanted equal parts; m 10 and wanted 4 give samples 1, 3, 6 and
    // 8.
    size_t pick = m == wanted ? k : (2 * k + 1) * m / (2 * wanted);
    uint64_t d = samples[pick];
    uint64_t start = d >= length / 2 ? d - length / 2 : 0;
    // Clamped so the region fits inside NEW.
    start = std::min(start, fresh.size - length);
    addRegion(fresh, start, length, regions);
  }
}

void addFinishRegion(const platform::Mapping& fresh, const FinishPlan& finish,
                     std::vector<CheckRegion>* regions) {
  if (finish.mark == FinishMark::None || fresh.size == 0) return;
  uint64_t length = std::min(kCheckRegionLength, fresh.size);
  uint64_t start = fresh.size - length;
  // Without a LastByte mark the region ends at NEW's end, watching its final byte.
  uint64_t watched = fresh.size - 1;
  if (finish.mark == FinishMark::LastByte) {
    watched = finish.lastByte;
    start = std::min(watched >= length / 2 ? watched - length / 2 : 0, start);
  }
  std::vector<CheckRegion> kept;
  for (const CheckRegion& r : *regions) {
    if (start < r.offset + r.length && r.offset < start + length) continue;
    kept.push_back(r);
  }
  // Four remain: the one whose centre is nearest the watched byte gives way, keeping the count at
  // kMaxCheckRegions.
  if (kept.size() >= kMaxCheckRegions) {
    auto distance = [&](const CheckRegion& r) {
      uint64_t centre = r.offset + r.length / 2;
      return centre > watched ? centre - watched : watched - centre;
    };
    auto nearest =
        std::min_element(kept.begin(), kept.end(),
                         [&](const CheckRegion& a, const CheckRegion& b) {
                           return distance(a) < distance(b);
                         });
    kept.erase(nearest);
  }
  addRegion(fresh, start, length, &kept);
  // Regions overlapping the new one were removed above, so addRegion always adds it; sorting
  // restores ascending order.
  std::sort(kept.begin(), kept.end(),
            [](const CheckRegion& a, const CheckRegion& b) {
              return a.offset < b.offset;
            });
  *regions = kept;
}
