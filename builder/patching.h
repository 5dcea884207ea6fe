// What patching a file gives, without changing the file: the run worked
// out from the file and the commands (builder/simulate.h), or, where that
// would take too much memory, a temporary copy of the file patched with
// the engine. verify, check and scripts all ask here, and judge the answer
// each in its own terms. A copy the engine cannot write (a full or
// read-only folder) is a failure of the machine, never an outcome of the
// patch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "builder/inspect.h"
#include "builder/simulate.h"
#include "builder/status.h"
#include "engine/container.h"
#include "engine/patcher.h"
#include "platform/files.h"

// A patch to apply: its command stream and guard record, and where the
// engine reads it from.
struct PatchSource {
  CommandStream stream;
  const GuardRecord* guard = nullptr;
  // The patch file. Empty: container (header to trailer, in memory) is
  // written to a temporary file of its own when the engine runs, without a
  // guard record.
  std::string path;
  const std::vector<uint8_t>* container = nullptr;
};

enum class PatchingMethod {
  Simulated,      // worked out from the file and the commands
  TemporaryCopy,  // a temporary copy of the file patched with the engine
  // The simulation gave up and no copy was made (CopyRule): only the
  // shape of the run is known.
  NotWorkedOut,
};

// Whether a copy is patched where the simulation gives up.
enum class CopyRule {
  Always,
  // Only where the target stays within resultBound() of what the run
  // brings into it: a copy of a run that grows it from nothing is not
  // written to the temporary folder.
  WithinBound,
  Never,
};

struct PatchingRequest {
  std::string filePath;  // the file to patch, mapped by the caller as file
  // Where a temporary copy goes; empty means the system's temporary
  // directory.
  std::string tempDirectory;
  // Nodes of extents the simulation may hold before a copy is patched
  // instead; 0 means kExtentLimit.
  uint64_t maxExtents = 0;
  bool engineOnly = false;  // always a copy patched with the engine
  CopyRule copy = CopyRule::Always;
  // What the engine left on a copy is compared with this file; without
  // one, it is hashed.
  const platform::Mapping* expected = nullptr;
  // Counts the bytes hashed, copied and read; its cancel stops the work
  // (between the engine's run and what comes before and after it).
  Progress* progress = nullptr;
};

// The engine's run on a temporary copy.
struct CopyRun {
  bool engineSucceeded = false;
  RunOutcome outcome = RunOutcome::NotRun;
  std::string engineMessages;        // what the engine reported
  uint64_t copiedBytes = 0;          // the size of the file copied
  uint64_t size = 0;                 // what the run left
  bool equal = false;                // it is the expected file
  uint8_t digest[kDigestSize] = {};  // without an expected file
};

struct Patching {
  PatchingMethod method = PatchingMethod::Simulated;
  // The simulation; when it took too much memory (run.tooFragmented) or
  // was not asked for, copy holds the engine's run instead.
  Simulation run;
  CopyRun copy;
  // Where the simulation did not complete: how the commands run from
  // where the check block leaves the position (traceRun).
  RunShape shape;
};

// Fails only when the answer cannot be had: the copy cannot be made,
// written or read (Io, with the cause), or the caller cancelled. How the
// run ends is in out.
Status workOutPatching(const PatchSource& patch, const platform::Mapping& file,
                       const PatchingRequest& request, Patching* out);
