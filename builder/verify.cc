/*
 * Verifies a patch by letting workOutPatching either simulate patching OLD or patch a temporary
 * copy with the engine, then copies that route's verdict into the result. The container is opened
 * first, but failing to open it ends the call only when simulation was asked for. Both OLD and NEW
 * must map before patching is worked out. The mappings and the patch file are released on every
 * path, including failures.
 */
#include "builder/verify.h"

#include "builder/inspect.h"
#include "builder/patching.h"
#include "builder/simulate.h"
#include "platform/files.h"

Status verifyPatch(const VerifyRequest& request, VerifyResult* result) {
  *result = VerifyResult{};
  PatchFile patch;
  Status status = openPatchFile(request.patchPath, &patch);
  // The engine takes any file and says what it finds; only working the
  // result out needs the container.
  if (!status.ok() && request.simulate) return status;
  // Drops a tolerated open failure so that mapping and patching still run on the engine route.
  status = okStatus();
  platform::Mapping old;
  platform::Mapping fresh;
  std::string error;
  if (!platform::mapFile(request.oldPath, &old, &error) ||
      !platform::mapFile(request.newPath, &fresh, &error)) {
    status = ioError(error);
  }
  PatchSource source;
  source.stream = patch.stream;
  // Passes a guard only when the patch's location records one, null otherwise.
  source.guard = patch.location.guarded ? &patch.location.guard : nullptr;
  source.path = request.patchPath;
  PatchingRequest ask;
  ask.filePath = request.oldPath;
  ask.tempDirectory = request.tempDirectory;
  ask.engineOnly = !request.simulate;
  ask.expected = &fresh;
  Patching patching;
  if (status.ok()) status = workOutPatching(source, old, ask, &patching);
  if (status.ok() && patching.method == PatchingMethod::Simulated) {
    const Simulation& run = patching.run;
    result->method = VerifyMethod::Simulated;
    result->outcome = run.outcome;
    // As the engine, which leaves a file it finds patched as it is.
    result->engineSucceeded = run.outcome == RunOutcome::Patched ||
                              run.outcome == RunOutcome::AlreadyPatched;
    // Compares the simulated result with NEW piece by piece, without writing any file.
    result->reproduced = resultEquals(run, patch.stream, old, fresh);
  } else if (status.ok()) {
    const CopyRun& copy = patching.copy;
    result->method = VerifyMethod::TemporaryCopy;
    result->outcome = copy.outcome;
    result->engineSucceeded = copy.engineSucceeded;
    result->engineMessages = copy.engineMessages;
    result->reproduced = copy.equal;
  }
  platform::unmapFile(&fresh);
  platform::unmapFile(&old);
  closePatchFile(&patch);
  return status;
}
