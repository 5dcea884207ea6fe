// Checking a patch with the product's own engine: the container is applied
// to a temporary copy of a file, and what the run leaves is compared with
// NEW or hashed.
#pragma once

#include <cstdint>
#include <string>

#include "engine/container.h"
#include "engine/patcher.h"

// How a patch was verified.
enum class VerifyMethod {
  None,
  Simulated,      // its result was worked out from OLD and the commands
  TemporaryCopy,  // a temporary copy of OLD was patched with the engine
};

struct VerifyResult {
  VerifyMethod method = VerifyMethod::None;
  bool reproduced = false;       // the result equals NEW byte for byte
  bool engineSucceeded = false;  // the run ended in success
  // What ended the run; AlreadyPatched when the engine took OLD for patched.
  RunOutcome outcome = RunOutcome::NotRun;
  std::string engineMessages;    // what the engine reported, as UTF-8-ish text
};

// False (with error) only when the check itself cannot be carried out; the
// verdict is in result. directory receives the temporary copy.
bool verifyPatch(const std::string& patchPath, const std::string& oldPath,
                 const std::string& newPath, const std::string& directory,
                 VerifyResult* result, std::string* error);

// The same without writing anything: the result of patching OLD is worked
// out from OLD and the commands (builder/simulate.h) and compared with NEW
// piece by piece, so that the cost follows what the patch changes, not a
// copy of OLD. A result of too many pieces is verified on a copy.
bool verifyWithoutCopy(const std::string& patchPath, const std::string& oldPath,
                       const std::string& newPath, const std::string& directory,
                       VerifyResult* result, std::string* error);

struct CopyRun {
  bool engineSucceeded = false;
  RunOutcome outcome = RunOutcome::NotRun;
  std::string engineMessages;
  uint64_t copiedBytes = 0;  // the size of the file copied
  uint64_t size = 0;         // what the run left
  uint8_t digest[kDigestSize] = {};
};

// Applies the patch with the engine to a temporary copy of the file (sparse
// where it holds runs of zeros) in directory and hashes what the run
// leaves. False (with error) only when the copy cannot be made or read.
bool applyToCopy(const std::string& patchPath, const std::string& filePath,
                 const std::string& directory, CopyRun* run,
                 std::string* error);

// The same through a path the engine accepts: a narrow path decoded the way
// the patcher decodes its command line.
std::wstring enginePath(const std::string& path);
