// Whether a file is the one a patch was made for: the patcher's detection
// over the check block, then the result of patching the file, worked out
// without writing it (builder/simulate.h) and compared with the result
// digest the patch carries. The file is never changed; a temporary copy is
// patched with the engine only where the simulation would need too much
// memory. A result far larger than what the file and the patch can fill
// (resultBound) is neither hashed nor written: check cannot tell then.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "builder/status.h"
#include "engine/container.h"
#include "engine/patcher.h"

enum class CheckVerdict {
  MadeFor,  // patching the file gives exactly the recorded result
  // Every region of the check block holds its digest, and the file is the
  // recorded result (or the patch records none).
  AlreadyPatched,
  // Every region of the check block holds its digest, but the file is not
  // the recorded result: a run that stopped, or a file changed since. The
  // patcher would leave it as it is.
  LooksPatched,
  WouldDiffer,  // patching the file gives another result
  // A guarded patch refuses the file: it is neither the file the patch was
  // made for nor the patched file, and is left as it is.
  Refused,
  WouldFail,  // the patcher would fail on the file (outcome says how)
  // No result digest and the file is not patched already; or the result
  // is too large to work out (CheckReport::tooLarge).
  CannotTell,
};

// What was done to reach the verdict.
enum class CheckMethod {
  CheckBlock,     // the check block (and the commands) were enough
  Simulated,      // the result was worked out from the file and the commands
  TemporaryCopy,  // a temporary copy of the file was patched with the engine
  // Only the shape of the run (its sizes and how it ends) was worked out:
  // its result would be too large to hash, or there is nothing to compare
  // it with.
  Shape,
};

struct CheckRequest {
  std::string patchPath;
  std::string filePath;
  // Where a temporary copy goes when one is needed; empty means the
  // system's temporary directory.
  std::string tempDirectory;
  // Nodes of extents the simulation may hold before it falls back to a
  // copy; 0 means kExtentLimit.
  uint64_t maxExtents = 0;
  // Called now and then with the bytes read or hashed of those the current
  // step takes (the file for a guard, the result, the copy).
  void (*progress)(uint64_t done, uint64_t total, void* context) = nullptr;
  void* progressContext = nullptr;
  // Set by another thread to stop the check: it fails as Cancelled then,
  // and leaves no file behind.
  const std::atomic<bool>* cancel = nullptr;
};

struct CheckReport {
  CheckVerdict verdict = CheckVerdict::CannotTell;
  CheckMethod method = CheckMethod::CheckBlock;
  // How patching the file would end: AlreadyPatched, Patched, or the
  // failure (UnknownCommand, Truncated, WriteFailed, NewerVersion, and for
  // a guarded patch WrongFile, NotPatchedFile, ResultDiffers).
  RunOutcome outcome = RunOutcome::NotRun;
  // The patch carries a guard record: the patcher compares the whole file
  // with the files it names.
  bool guarded = false;
  uint64_t fileSize = 0;
  uint64_t containerSize = 0;
  uint64_t commands = 0;         // in the command stream, End included
  uint64_t checkRegions = 0;     // in the check block
  uint64_t differingRegion = 0;  // the first that differs, from 1; 0: none
  // The patch's record of its result.
  bool hasResultDigest = false;
  uint64_t resultSize = 0;
  uint8_t resultDigest[kDigestSize] = {};
  // What patching the file gives: its size whenever the run completes (the
  // file itself where the check block holds); its digest when it was
  // needed (resultHashed).
  uint64_t patchedSize = 0;
  bool resultHashed = false;
  uint8_t patchedDigest[kDigestSize] = {};
  // Where the commands stop when the run fails (container offset), and the
  // op byte there (when the stream holds one).
  uint64_t failedAt = 0;
  uint8_t failedOp = 0;
  uint8_t version[3] = {};  // of the container
  // The simulated result: the pieces hashed and their bytes by kind (file,
  // container, fill, zero), and the limit on extents it was held to.
  uint64_t extents[4] = {};
  uint64_t extentBytes[4] = {};
  uint64_t extentLimit = 0;
  // Where the Writes and Fills after the last Move were streamed into the
  // hash instead of being held: the extents held for the commands before
  // them, and the Writes and Fills streamed.
  bool tailStreamed = false;
  uint64_t heldExtents = 0;
  uint64_t streamedCommands = 0;
  // CannotTell: the result would have patchedSize bytes, more than
  // resultBound bytes that the file and the patch's Writes, Fills and Moves
  // can fill; it is not worked out.
  bool tooLarge = false;
  uint64_t resultBound = 0;
  uint64_t fileBytesRead = 0;  // for the check block and the result
  uint64_t copiedBytes = 0;    // TemporaryCopy: the file's bytes copied
};

// Fails when the check cannot be made: a file cannot be read, the patch
// carries no container, a temporary copy cannot be made or written (Io);
// or the caller cancelled it.
Status checkPatch(const CheckRequest& request, CheckReport* report);

// Whether the verdict lets the file be patched as intended: it is the file
// the patch was made for, or it is patched already.
bool checkPassed(CheckVerdict verdict);

// The verdict in words, one sentence without its full stop, naming the
// file and the patch as given: "FILE is the file PATCH was made for: ...".
// The command line and the window say the same.
std::string checkSentence(const CheckReport& report, const std::string& patch,
                          const std::string& file);

// Why the patcher would fail (WouldFail): "unknown command 7F at container
// offset 42".
std::string checkFailureReason(const CheckReport& report);
