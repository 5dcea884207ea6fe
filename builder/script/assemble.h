// Assembling a script (builder/script/grammar.h) into a container by the
// writing rules of every container: the narrowest fields for each Write's
// mode, Writes over kWriteBufferSize bytes split into relative pieces with
// step 0; and the patch that carries it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "builder/checkblock.h"
#include "builder/emit.h"
#include "builder/patchfile.h"
#include "builder/script/grammar.h"
#include "builder/status.h"
#include "engine/container.h"

// The container (header, stream, trailer) of a parsed script, check auto
// standing for regions; with resultDigest, the result digest is added
// after the commands.
struct ResultRecord {
  uint64_t size = 0;
  uint8_t digest[kDigestSize] = {};
};
void assembleContainer(const Script& script,
                       const std::vector<CheckRegion>& regions,
                       const ResultRecord* resultDigest,
                       std::vector<uint8_t>* container, CommandCounts* counts);

struct ScriptRequest {
  std::string scriptPath;
  std::string outputPath;
  std::string stubPath;
  // With oldPath: check auto keeps to bytes where OLD differs, the result
  // digest is that of OLD patched, a patch whose check block holds at a
  // stop point of a run on OLD with bytes still to come is refused (unless
  // unsafe scripts are allowed), and (with verify) the patch is applied to
  // a temporary copy of OLD with the engine, which must give that result.
  std::string oldPath;
  bool allowUnsafe = false;
  bool verify = true;
  // With oldPath: a guard record of OLD and the result (a guard line of the
  // script's own must be that one).
  bool guard = false;
  // Where the verification copy goes; empty means the system's temporary
  // directory.
  std::string tempDirectory;
};

struct ScriptStats {
  uint64_t lines = 0;
  CommandCounts commands;
  uint64_t autoRegions = 0;
  bool resultDigest = false;
  uint64_t resultSize = 0;
  uint64_t containerSize = 0;
  PatchFileFacts file;  // the layout of the patch written
  bool verified = false;
  // With OLD: whether every stop point of a run on OLD was followed, and
  // (allowed unsafe scripts only) the line of the command after which a
  // run that stops leaves OLD taken for patched while bytes are still to
  // come; 0 for none.
  bool stopPointsFollowed = false;
  uint64_t earlyMatchLine = 0;
};

// Writes PATCH (the stub and the assembled container) as PatchWriter writes
// every patch (builder/patchfile.h): on failure no PATCH was written.
Status assembleScript(const ScriptRequest& request, ScriptStats* stats);
