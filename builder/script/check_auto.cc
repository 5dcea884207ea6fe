#include "builder/script/check_auto.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "builder/extents.h"
#include "engine/effects.h"
#include "engine/sha256.h"

namespace {

// The bytes a region of the determined map holds.
std::vector<uint8_t> bytesOf(const ExtentMap& known, const Script& script,
                             uint64_t start, uint64_t length) {
  std::vector<uint8_t> out;
  std::vector<ExtentMap::Piece> pieces;
  known.collect(start, length, &pieces);
  for (const ExtentMap::Piece& piece : pieces) {
    const Extent& e = piece.second;
    if (e.kind == ExtentKind::Stored) {
      const uint8_t* from = script.data.data() + e.from;
      out.insert(out.end(), from, from + e.length);
    } else {
      out.insert(out.end(), static_cast<size_t>(e.length), e.value);
    }
  }
  return out;
}

// Differing positions, one per stride at most; the stride doubles whenever
// the sample fills, so that it stays spread over everything.
class Sample {
 public:
  static constexpr size_t kMax = 4096;
  uint64_t next() const { return allowedFrom; }
  void add(uint64_t position) {
    if (positions.size() == kMax) {
      size_t kept = 0;
      for (size_t i = 0; i < positions.size(); i += 2) {
        positions[kept++] = positions[i];
      }
      positions.resize(kept);
      stride *= 2;
    }
    positions.push_back(position);
    allowedFrom = position + stride;
  }
  const std::vector<uint64_t>& all() const { return positions; }

 private:
  std::vector<uint64_t> positions;
  uint64_t stride = kCheckRegionLength;
  uint64_t allowedFrom = 0;
};

CheckRegion regionOf(const ExtentMap& known, const Script& script,
                     uint64_t start, uint64_t length) {
  CheckRegion region;
  region.offset = start;
  region.length = length;
  std::vector<uint8_t> content = bytesOf(known, script, start, length);
  sha256(content.data(), content.size(), region.digest);
  return region;
}

// A region ending on the byte the run writes last: wherever the file held
// another byte there, it differs until the run's very end, so that a run
// that stopped part way is not taken for patched. Where four regions stand
// already, the one nearest to it gives way.
void addLastWrittenRegion(
    const ExtentMap& known, const Script& script,
    const std::vector<std::pair<uint64_t, uint64_t>>& intervals, uint64_t last,
    std::vector<CheckRegion>* regions) {
  for (const CheckRegion& r : *regions) {
    if (r.offset <= last && last - r.offset < r.length) return;
  }
  if (regions->size() >= kMaxCheckRegions) {
    auto distance = [&](const CheckRegion& r) {
      uint64_t end = r.offset + r.length;
      return end <= last ? last - end : r.offset - last;
    };
    regions->erase(
        std::min_element(regions->begin(), regions->end(),
                         [&](const CheckRegion& a, const CheckRegion& b) {
                           return distance(a) < distance(b);
                         }));
  }
  auto in =
      std::upper_bound(intervals.begin(), intervals.end(), last,
                       [](uint64_t v, const std::pair<uint64_t, uint64_t>& i) {
                         return v < i.first;
                       });
  --in;
  uint64_t end = last + 1;
  uint64_t start = end - std::min(kCheckRegionLength, end - in->first);
  // Regions below it keep their bytes.
  for (const CheckRegion& r : *regions) {
    if (r.offset < end && r.offset + r.length > start) {
      start = r.offset + r.length;
    }
  }
  regions->push_back(regionOf(known, script, start, end - start));
  std::sort(regions->begin(), regions->end(),
            [](const CheckRegion& a, const CheckRegion& b) {
              return a.offset < b.offset;
            });
}

using Intervals = std::vector<std::pair<uint64_t, uint64_t>>;

// What the script's Writes and Fills leave, whatever the file (Moves and
// Resizes take away what they may change), and the last byte the last
// Write or Fill puts there (kNone where a Move or a Resize follows it).
constexpr uint64_t kNone = UINT64_MAX;

Status determinedBytes(const Script& script, ExtentMap* known,
                       uint64_t* lastWritten) {
  TargetPosition position;
  bool checkBlock = true;
  *lastWritten = kNone;
  for (const ScriptCommand& sc : script.commands) {
    const Command& c = sc.command;
    if (c.op == OpCheck) {
      if (checkBlock) position.known = false;
      continue;
    }
    checkBlock = false;
    const Effect e = stepCommand(c, &position);
    switch (e.kind) {
      case EffectKind::Write:
        if (!e.placed) {
          char text[160];
          std::snprintf(text, sizeof text,
                        "check auto: the Write at line %u counts from a "
                        "position that depends on the file",
                        sc.line);
          return badInput(text);
        }
        known->assign(e.start,
                      Extent{e.length, ExtentKind::Stored, 0, sc.dataAt});
        *lastWritten = e.start + e.length - 1;
        break;
      case EffectKind::Fill:
        known->assign(e.start, Extent{e.length, ExtentKind::Fill, c.value, 0});
        *lastWritten = e.start + e.length - 1;
        break;
      case EffectKind::Move:
        known->erase(e.start, e.length);
        *lastWritten = kNone;
        break;
      case EffectKind::Resize:
        known->truncate(e.size);
        *lastWritten = kNone;
        break;
      case EffectKind::Nothing:
      case EffectKind::End:
        break;
    }
  }
  return okStatus();
}

// Adjoining extents form intervals; a region lies within one.
Intervals intervalsOf(const ExtentMap& known) {
  Intervals intervals;
  for (const auto& [start, e] : known) {
    if (!intervals.empty() && intervals.back().second == start) {
      intervals.back().second += e.length;
    } else {
      intervals.emplace_back(start, start + e.length);
    }
  }
  return intervals;
}

// Evenly over the determined bytes.
void sampleEvenly(const Intervals& intervals, uint64_t total, Sample* sample) {
  for (uint64_t k = 0; k < kMaxCheckRegions; ++k) {
    uint64_t target =
        total / (2 * kMaxCheckRegions) * (2 * k + 1) +
        total % (2 * kMaxCheckRegions) * (2 * k + 1) / (2 * kMaxCheckRegions);
    for (const auto& [start, stop] : intervals) {
      if (target < stop - start) {
        sample->add(start + target);
        break;
      }
      target -= stop - start;
    }
  }
}

// Where old differs: a byte it holds otherwise, or lacks. Each interval may
// give a sample, however close to the one before.
void sampleDifferences(const ExtentMap& known, const Script& script,
                       const uint8_t* old, uint64_t oldSize, Sample* sample) {
  uint64_t previousEnd = UINT64_MAX;
  for (const auto& [start, e] : known) {
    uint64_t stop = start + e.length;
    uint64_t from =
        start == previousEnd ? std::max(start, sample->next()) : start;
    previousEnd = stop;
    for (uint64_t q = from; q < stop;) {
      uint8_t want = e.kind == ExtentKind::Stored
                         ? script.data[e.from + (q - start)]
                         : e.value;
      if (q >= oldSize || old[q] != want) {
        sample->add(q);
        q = std::max(q + 1, sample->next());
      } else {
        ++q;
      }
    }
  }
}

// Up to kMaxCheckRegions regions around samples spread over all of them,
// each within its interval and clear of the ones before.
void placeRegions(const ExtentMap& known, const Script& script,
                  const Intervals& intervals,
                  const std::vector<uint64_t>& samples,
                  std::vector<CheckRegion>* regions) {
  size_t m = samples.size();
  size_t wanted = static_cast<size_t>(std::min<uint64_t>(kMaxCheckRegions, m));
  for (size_t k = 0; k < wanted; ++k) {
    size_t pick = m == wanted ? k : (2 * k + 1) * m / (2 * wanted);
    uint64_t d = samples[pick];
    auto in = std::upper_bound(
        intervals.begin(), intervals.end(), d,
        [](uint64_t v, const std::pair<uint64_t, uint64_t>& i) {
          return v < i.first;
        });
    --in;
    uint64_t length = std::min(kCheckRegionLength, in->second - in->first);
    uint64_t start = d - in->first >= length / 2 ? d - length / 2 : in->first;
    start = std::min(start, in->second - length);
    bool overlaps = false;
    for (const CheckRegion& r : *regions) {
      if (start < r.offset + r.length && r.offset < start + length) {
        overlaps = true;
      }
    }
    if (overlaps) continue;
    regions->push_back(regionOf(known, script, start, length));
  }
}

}  // namespace

Status chooseAutoRegions(const Script& script, const uint8_t* old,
                         uint64_t oldSize, bool haveOld,
                         std::vector<CheckRegion>* regions) {
  regions->clear();
  ExtentMap known;
  uint64_t lastWritten = kNone;
  Status status = determinedBytes(script, &known, &lastWritten);
  if (!status.ok()) return status;
  Intervals intervals = intervalsOf(known);
  uint64_t total = 0;
  for (const auto& [start, stop] : intervals) total += stop - start;
  if (total == 0) {
    return badInput(
        "check auto: no Write or Fill determines any byte of the result");
  }
  Sample sample;
  if (!haveOld) {
    sampleEvenly(intervals, total, &sample);
  } else {
    sampleDifferences(known, script, old, oldSize, &sample);
    if (sample.all().empty()) {
      return badInput(
          "check auto: the file already holds every byte the script's Writes "
          "and Fills set, so no region can tell it from the patched file");
    }
  }
  placeRegions(known, script, intervals, sample.all(), regions);
  if (lastWritten != kNone) {
    addLastWrittenRegion(known, script, intervals, lastWritten, regions);
  }
  return okStatus();
}
