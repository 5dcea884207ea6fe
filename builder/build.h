// Building a self-applying patch: the stub with a container appended that
// turns OLD into NEW in place.
//
// A build runs as a list of phases, each a function from what the phases
// before it produced to what it hands on:
//
//   check block  OLD, NEW -> the check regions, whether OLD = NEW
//   index        OLD -> an index over OLD (the plan names its kind)
//   match        the index, NEW -> copies covering NEW
//   order        copies -> Moves in a safe order, cycles cut through scratch
//   replay       Moves -> where each byte of the target comes from
//   write        stub, check regions, Moves -> the patch file's start
//   literals     replay, OLD, NEW -> Writes, Fills, a Resize; the container's end
//   verify       the patch, OLD, NEW -> whether patching OLD gives NEW, worked
//                out from OLD and the commands (a copy patched with the
//                engine where the result takes too many pieces)
//
// Decisions live in the plan (builder/plan.h); the statistics only count.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "builder/diff/order.h"
#include "builder/emit.h"
#include "builder/patchfile.h"
#include "builder/plan.h"
#include "builder/status.h"
#include "builder/verify.h"

enum class BuildPhase {
  CheckBlock,
  Index,
  Match,
  Order,
  Replay,
  Write,
  Literals,
  Verify
};
inline constexpr int kBuildPhaseCount = 8;

// The phase's name for progress and reports ("check block", "index", ...).
const char* phaseName(BuildPhase phase);

// Called when a phase starts (done 0) and, in long phases, now and then.
using BuildProgress = void (*)(BuildPhase phase, uint64_t done, uint64_t total,
                               void* context);

struct BuildRequest {
  std::string oldPath;
  std::string newPath;
  std::string stubPath;
  std::string outputPath;
  uint64_t memoryLimit = kDefaultMemoryLimit;
  bool verify = true;
  // A guard record (engine/container.h): the patch refuses every file but
  // OLD and checks that it made NEW.
  bool guard = true;
  IndexChoice index = IndexChoice::Automatic;
  // Where the verification copy goes; empty means the system's temporary
  // directory.
  std::string tempDirectory;
  BuildProgress progress = nullptr;
  void* progressContext = nullptr;
  // Set by another thread to stop the build: it is looked at between the
  // phases and at the scan's progress points, and the build then fails as
  // Cancelled, leaving no file behind.
  const std::atomic<bool>* cancel = nullptr;
};

struct BuildStats {
  uint64_t checkRegions = 0;
  // NEW's share, in 1/65536, that the block sample found differing; 65536
  // when not sampled.
  uint64_t estimatedShare = 65536;
  uint64_t equalWindows = 0;  // share of sampled windows equal throughout
  uint64_t copies = 0;        // incl. unchanged stretches
  uint64_t copiedBytes = 0;
  OrderStats order;
  uint64_t replayPieces = 0;  // where the target's bytes come from
  CommandCounts commands;
  uint64_t stubSize = 0;
  uint64_t containerSize = 0;
  PatchFileFacts file;  // the layout of the patch written
  bool verified = false;
  VerifyMethod verifiedBy = VerifyMethod::None;
  double seconds[kBuildPhaseCount] = {};  // per BuildPhase
};

// What a build decided and what it counted.
struct BuildReport {
  BuildPlan plan;
  BuildStats stats;
};

// Writes PATCH as PatchWriter writes every patch (builder/patchfile.h),
// verified unless disabled before it is moved into place. On failure no
// PATCH was written.
Status buildPatch(const BuildRequest& request, BuildReport* report);
