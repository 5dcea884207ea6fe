// Whether a patch turns OLD into NEW: what patching OLD gives
// (builder/patching.h), worked out from OLD and the commands or found on a
// temporary copy of OLD patched with the engine, compared with NEW.
#pragma once

#include <string>

#include "builder/status.h"
#include "engine/patcher.h"

// How a patch was verified.
enum class VerifyMethod {
  None,
  Simulated,      // its result was worked out from OLD and the commands
  TemporaryCopy,  // a temporary copy of OLD was patched with the engine
};

struct VerifyRequest {
  std::string patchPath;
  std::string oldPath;
  std::string newPath;
  // Where a temporary copy goes; empty means the system's temporary
  // directory.
  std::string tempDirectory;
  // Work the result out without writing anything, comparing it with NEW
  // piece by piece, so that the cost follows what the patch changes; a
  // result of too many pieces is verified on a copy. False: always on a
  // copy patched with the engine.
  bool simulate = true;
};

struct VerifyResult {
  VerifyMethod method = VerifyMethod::None;
  bool reproduced = false;       // the result equals NEW byte for byte
  bool engineSucceeded = false;  // the run ended in success
  // What ended the run; AlreadyPatched when the engine took OLD for patched.
  RunOutcome outcome = RunOutcome::NotRun;
  std::string engineMessages;  // what the engine reported, as UTF-8-ish text
};

// Fails only when the verification itself cannot be carried out; the
// verdict is in result.
Status verifyPatch(const VerifyRequest& request, VerifyResult* result);
