#include "builder/check.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "builder/inspect.h"
#include "builder/patching.h"
#include "builder/simulate.h"
#include "engine/sha256.h"
#include "platform/files.h"

namespace {

void compareResult(CheckReport* r) {
  r->verdict = r->patchedSize == r->resultSize &&
                       std::memcmp(r->patchedDigest, r->resultDigest,
                                   kDigestSize) == 0
                   ? CheckVerdict::MadeFor
                   : CheckVerdict::WouldDiffer;
}

// The SHA-256 of the whole file, its pages dropped behind.
void hashFile(const platform::Mapping& file, uint8_t digest[kDigestSize]) {
  constexpr uint64_t kPiece = uint64_t{1} << 24;
  Sha256 hash;
  for (uint64_t at = 0; at < file.size; at += kPiece) {
    uint64_t n = std::min(file.size - at, kPiece);
    hash.update(file.data + at, static_cast<size_t>(n));
    platform::releasePages(file, at, n);
  }
  hash.finish(digest);
}

// Where the check block holds, the patcher leaves the file as it is: it is
// the patched file only when it is the recorded result, where the patch
// records one.
void judgePatched(CheckReport* r) {
  r->verdict = CheckVerdict::AlreadyPatched;
  if (!r->hasResultDigest) return;
  compareResult(r);
  r->verdict = r->verdict == CheckVerdict::MadeFor ? CheckVerdict::AlreadyPatched
                                                   : CheckVerdict::LooksPatched;
}

// How a run that does not complete is told: a guarded patch's refusals
// apart from the failures.
CheckVerdict refusal(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::WrongFile:
      return CheckVerdict::Refused;
    case RunOutcome::NotPatchedFile:
      return CheckVerdict::LooksPatched;
    default:
      return CheckVerdict::WouldFail;
  }
}

// A guarded patcher fails after End unless it made the file its record
// names.
void checkGuardedResult(const GuardRecord& guard, CheckReport* r) {
  if (r->patchedSize == guard.newSize &&
      std::memcmp(r->patchedDigest, guard.newDigest, kDigestSize) == 0) {
    return;
  }
  r->outcome = RunOutcome::ResultDiffers;
  r->verdict = CheckVerdict::WouldFail;
}

// What the engine left on a temporary copy, where the simulation would
// have needed too many pieces.
void judgeCopy(const CopyRun& run, CheckReport* r) {
  r->method = CheckMethod::TemporaryCopy;
  r->outcome = run.outcome;
  r->copiedBytes = run.copiedBytes;
  r->fileBytesRead += run.copiedBytes;
  if (run.outcome != RunOutcome::Patched &&
      run.outcome != RunOutcome::AlreadyPatched) {
    r->verdict = refusal(run.outcome);
    return;
  }
  r->patchedSize = run.size;
  r->resultHashed = true;
  std::memcpy(r->patchedDigest, run.digest, kDigestSize);
  if (run.outcome == RunOutcome::AlreadyPatched) {
    judgePatched(r);
  } else {
    compareResult(r);
  }
}

// The verdict on what patching the file gives.
void judge(const PatchFile& patch, const platform::Mapping& file,
           const StreamSurvey& survey, const Patching& patching,
           CheckReport* report) {
  CheckReport& r = *report;
  const Simulation& run = patching.run;
  const GuardRecord* guard = r.guarded ? &patch.location.guard : nullptr;
  r.differingRegion = run.detection.differing;
  r.fileBytesRead = run.detection.bytesRead + run.guardBytesRead;
  r.outcome = run.outcome;
  r.patchedSize = run.size;
  r.failedAt = containerOffset(run.stoppedAt);
  if (run.stoppedAt < patch.stream.size) {
    r.failedOp = patch.stream.bytes[run.stoppedAt];
  }
  if (run.outcome == RunOutcome::AlreadyPatched && guard != nullptr) {
    // The whole file is the one the guard names as patched.
    r.patchedSize = file.size;
    r.resultHashed = true;
    std::memcpy(r.patchedDigest, guard->newDigest, kDigestSize);
    r.verdict = CheckVerdict::AlreadyPatched;
  } else if (run.outcome == RunOutcome::AlreadyPatched) {
    // Its size tells first; only a file of the recorded size is read.
    r.patchedSize = file.size;
    if (r.hasResultDigest && file.size == r.resultSize) {
      hashFile(file, r.patchedDigest);
      r.resultHashed = true;
      r.fileBytesRead += file.size;
    }
    judgePatched(&r);
  } else if (patching.method == PatchingMethod::TemporaryCopy) {
    judgeCopy(patching.copy, &r);
  } else if (run.outcome != RunOutcome::Patched) {
    r.verdict = refusal(run.outcome);
  } else if (!survey.hasResultDigest && guard == nullptr) {
    r.verdict = CheckVerdict::CannotTell;
  } else if (guard == nullptr && run.size != survey.resultSize) {
    // The sizes differ: no need to read the file.
    r.verdict = CheckVerdict::WouldDiffer;
    r.method = CheckMethod::Simulated;
  } else {
    ResultDigest digest;
    digestResult(run, patch.stream, file, &digest);
    r.method = CheckMethod::Simulated;
    r.resultHashed = true;
    std::memcpy(r.patchedDigest, digest.digest, kDigestSize);
    std::memcpy(r.extents, digest.extents, sizeof r.extents);
    std::memcpy(r.extentBytes, digest.bytes, sizeof r.extentBytes);
    r.fileBytesRead += digest.bytesRead;
    r.tailStreamed = run.tail.used;
    r.heldExtents = run.result.held();
    r.streamedCommands = run.tail.placed;
    if (survey.hasResultDigest) {
      compareResult(&r);
    } else {
      r.verdict = CheckVerdict::MadeFor;  // the guard's record tells
    }
    if (guard != nullptr) checkGuardedResult(*guard, &r);
  }
}

}  // namespace

Status checkPatch(const CheckRequest& request, CheckReport* report) {
  *report = CheckReport{};
  CheckReport& r = *report;
  PatchFile patch;
  Status status = openPatchFile(request.patchPath, &patch);
  if (!status.ok()) return status;
  platform::Mapping file;
  std::string error;
  if (!platform::mapFile(request.filePath, &file, &error)) {
    closePatchFile(&patch);
    return ioError(error);
  }
  r.fileSize = file.size;
  r.containerSize = patch.location.end - patch.location.headerOffset;
  StreamSurvey survey = surveyStream(patch.stream);
  r.commands = survey.commands;
  r.checkRegions = survey.checkBlock;
  r.hasResultDigest = survey.hasResultDigest;
  r.resultSize = survey.resultSize;
  std::memcpy(r.resultDigest, survey.resultDigest, kDigestSize);

  r.version[0] = patch.header.versionMajor;
  r.version[1] = patch.header.versionMinor;
  r.version[2] = patch.header.versionPatch;
  if (packVersion(patch.header) > kMaxSupportedVersion) {
    r.outcome = RunOutcome::NewerVersion;
    r.verdict = CheckVerdict::WouldFail;
  } else {
    r.extentLimit = request.maxExtents != 0 ? request.maxExtents
                                            : kExtentLimit;
    r.guarded = patch.location.guarded;
    PatchSource source;
    source.stream = patch.stream;
    source.guard = r.guarded ? &patch.location.guard : nullptr;
    source.path = request.patchPath;
    PatchingRequest ask;
    ask.filePath = request.filePath;
    ask.tempDirectory = request.tempDirectory;
    ask.maxExtents = r.extentLimit;
    Patching patching;
    status = workOutPatching(source, file, ask, &patching);
    if (status.ok()) judge(patch, file, survey, patching, &r);
  }
  platform::unmapFile(&file);
  closePatchFile(&patch);
  return status;
}

bool checkPassed(CheckVerdict verdict) {
  return verdict == CheckVerdict::MadeFor ||
         verdict == CheckVerdict::AlreadyPatched;
}

std::string checkFailureReason(const CheckReport& r) {
  char text[160];
  unsigned long long at = r.failedAt;
  switch (r.outcome) {
    case RunOutcome::NewerVersion:
      std::snprintf(text, sizeof text,
                    "its container is version %u.%u.%u, newer than the "
                    "patcher reads",
                    r.version[0], r.version[1], r.version[2]);
      break;
    case RunOutcome::UnknownCommand:
      std::snprintf(text, sizeof text,
                    "unknown command %02X at container offset %llu",
                    r.failedOp, at);
      break;
    case RunOutcome::Truncated:
      std::snprintf(text, sizeof text,
                    "the command stream is cut short at container offset %llu",
                    at);
      break;
    case RunOutcome::WriteFailed:
      std::snprintf(text, sizeof text,
                    "the command at container offset %llu reaches past "
                    "16 TiB, where file systems end, or 2^63",
                    at);
      break;
    case RunOutcome::ResultDiffers:
      std::snprintf(text, sizeof text,
                    "its commands do not make the file its guard record "
                    "names");
      break;
    default:
      std::snprintf(text, sizeof text, "the run would not complete");
      break;
  }
  return text;
}

std::string checkSentence(const CheckReport& report, const std::string& patch,
                          const std::string& file) {
  switch (report.verdict) {
    case CheckVerdict::MadeFor:
      return file + " is the file " + patch +
             " was made for: patching it gives the recorded result";
    case CheckVerdict::AlreadyPatched:
      return file + " is patched already: " + patch + " leaves it as it is";
    case CheckVerdict::LooksPatched:
      return file + " looks patched but differs from the file " + patch +
             " makes: a run that stopped part way, or a file changed since" +
             (report.guarded ? "; the patch refuses it" : "");
    case CheckVerdict::Refused:
      return file + " is not the file " + patch +
             " was made for: the patch refuses it and leaves it as it is";
    case CheckVerdict::WouldDiffer:
      return file + " is not the file " + patch +
             " was made for: patching it would give another result";
    case CheckVerdict::WouldFail:
      return file + " cannot be patched with " + patch +
             ": the patcher would fail (" + checkFailureReason(report) + ")";
    case CheckVerdict::CannotTell:
      break;
  }
  return "cannot tell whether " + file + " is the file " + patch +
         " was made for: the patch carries no result digest, and the file "
         "is not patched already";
}
