/*
 * Checks whether patching a given file with a patch would give the patch's recorded result,
 * without changing the file. checkPatch opens the patch, maps the file and surveys the command
 * stream for a recorded result size and digest. Unless the container is newer than supported, it
 * asks workOutPatching to simulate the run or patch a temporary copy. judge then turns that
 * Patching into a CheckVerdict, reading the file again only where a digest must be worked out. One
 * Progress value serves every read step; startStep resets it before each. checkPassed,
 * checkFailureReason and checkSentence turn the finished report into a yes/no and text.
 */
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

// MadeFor needs both the size and the digest to match the recorded result, so the caller must have
// filled patchedSize and, when sizes can match, patchedDigest; a size mismatch alone gives
// WouldDiffer.
void compareResult(CheckReport* r) {
  r->verdict =
      r->patchedSize == r->resultSize &&
              std::memcmp(r->patchedDigest, r->resultDigest, kDigestSize) == 0
          ? CheckVerdict::MadeFor
          : CheckVerdict::WouldDiffer;
}

// The SHA-256 of the whole file, its pages dropped behind; false when
// progress asks to stop.
bool hashFile(const platform::Mapping& file, uint8_t digest[kDigestSize],
              Progress* progress) {
  // The file is hashed in 16 MiB pieces, so a 40 MiB file takes pieces of 16, 16 and 8 MiB; each
  // piece's pages are released once hashed so the mapping does not stay resident.
  constexpr uint64_t kPiece = uint64_t{1} << 24;
  Sha256 hash;
  for (uint64_t at = 0; at < file.size; at += kPiece) {
    uint64_t n = std::min(file.size - at, kPiece);
    hash.update(file.data + at, static_cast<size_t>(n));
    platform::releasePages(file, at, n);
    // Stopping is looked at only after a whole piece; the digest is then left unfinished and must
    // not be used.
    if (!progress->advance(n)) return false;
  }
  hash.finish(digest);
  return true;
}

// Starts a step of total bytes.
void startStep(Progress* progress, uint64_t total) {
  // Clearing done and reported makes advance count this step alone, against its own total.
  progress->done = 0;
  progress->reported = 0;
  progress->total = total;
}

// Only Patched and AlreadyPatched count as a completed run; every other outcome, ResultDiffers
// included, is a failure.
bool isFailure(RunOutcome outcome) {
  return outcome != RunOutcome::Patched &&
         outcome != RunOutcome::AlreadyPatched;
}

// Where the check block holds, the patcher leaves the file as it is: it is
// the patched file only when it is the recorded result, where the patch
// records one.
void judgePatched(CheckReport* r) {
  // Without a recorded digest the patcher's own check decides and AlreadyPatched stands; with one,
  // a match keeps it and a mismatch becomes LooksPatched.
  r->verdict = CheckVerdict::AlreadyPatched;
  if (!r->hasResultDigest) return;
  compareResult(r);
  r->verdict = r->verdict == CheckVerdict::MadeFor
                   ? CheckVerdict::AlreadyPatched
                   : CheckVerdict::LooksPatched;
}

// How a run that does not complete is told: a guarded patch's refusals
// apart from the failures.
CheckVerdict refusal(RunOutcome outcome) {
  // A guard's WrongFile becomes Refused and NotPatchedFile becomes LooksPatched, since the patcher
  // leaves the file alone in both; every other outcome would fail.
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
  // This runs last and overrides any verdict, MadeFor included, when the size or digest differs
  // from the guard's.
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
  // Making the copy read the whole file, so its bytes count as read.
  r->fileBytesRead += run.copiedBytes;
  if (isFailure(run.outcome)) {
    r->verdict = refusal(run.outcome);
    return;
  }
  r->patchedSize = run.size;
  r->resultHashed = true;
  std::memcpy(r->patchedDigest, run.digest, kDigestSize);
  if (run.outcome == RunOutcome::AlreadyPatched) {
    judgePatched(r);
  } else if (!r->hasResultDigest && !r->guarded) {
    r->verdict = CheckVerdict::CannotTell;
  } else {
    compareResult(r);
  }
}

// The size a completed run must give: the guard's or the recorded result's.
bool expectedSize(const CheckReport& r, const GuardRecord* guard,
                  uint64_t* size) {
  // The guard's size takes precedence over the recorded one; false only when neither exists.
  if (guard != nullptr) {
    *size = guard->newSize;
    return true;
  }
  *size = r.resultSize;
  return r.hasResultDigest;
}

// A completed run's size against what it must be: the verdict when they
// differ, without reading anything.
bool judgeSize(const GuardRecord* guard, uint64_t size, CheckReport* r) {
  // Returns true when the verdict is settled here: CannotTell without an expected size, or a
  // verdict for a mismatch; false only when the sizes agree.
  uint64_t expected = 0;
  if (!expectedSize(*r, guard, &expected)) {
    r->verdict = CheckVerdict::CannotTell;
    return true;
  }
  if (size == expected) return false;
  // Under a guard a wrong size makes the patcher fail after End; without one it just gives another
  // result.
  if (guard != nullptr) {
    r->outcome = RunOutcome::ResultDiffers;
    r->verdict = CheckVerdict::WouldFail;
  } else {
    r->verdict = CheckVerdict::WouldDiffer;
  }
  return true;
}

// Where no copy was made: how the run ends and its size tell what they
// can; a result of the right size is too large to work out.
void judgeShape(const RunShape& shape, const CommandStream& stream,
                const GuardRecord* guard, CheckReport* r) {
  r->method = CheckMethod::Shape;
  r->outcome = shape.outcome;
  r->patchedSize = shape.size;
  r->failedAt = containerOffset(shape.stoppedAt);
  // The failing command byte is taken only when the stop lies inside the stream; otherwise it is
  // 0.
  r->failedOp =
      shape.stoppedAt < stream.size ? stream.bytes[shape.stoppedAt] : 0;
  if (isFailure(shape.outcome)) {
    r->verdict = CheckVerdict::WouldFail;
    return;
  }
  if (judgeSize(guard, shape.size, r)) return;
  // The size is right but the content was not worked out, so only the bound is reported.
  r->verdict = CheckVerdict::CannotTell;
  r->tooLarge = true;
  r->resultBound = resultBound(shape.content);
}

// The verdict on what patching the file gives.
Status judge(const PatchFile& patch, const platform::Mapping& file,
             const Patching& patching, Progress* progress,
             CheckReport* report) {
  CheckReport& r = *report;
  const Simulation& run = patching.run;
  // The guard is used only when checkPatch found the patch guarded.
  const GuardRecord* guard = r.guarded ? &patch.location.guard : nullptr;
  r.differingRegion = run.detection.differing;
  // Bytes already read by the simulation: the check block's detection plus the guard's own check.
  r.fileBytesRead = run.detection.bytesRead + run.guardBytesRead;
  r.outcome = run.outcome;
  r.patchedSize = run.size;
  r.failedAt = containerOffset(run.stoppedAt);
  if (run.stoppedAt < patch.stream.size) {
    r.failedOp = patch.stream.bytes[run.stoppedAt];
  }
  // Under a guard, AlreadyPatched means the file matched the guard's digest, so that digest is
  // copied and the file is not read again.
  if (run.outcome == RunOutcome::AlreadyPatched && guard != nullptr) {
    // The whole file is the one the guard names as patched.
    r.patchedSize = file.size;
    r.resultHashed = true;
    std::memcpy(r.patchedDigest, guard->newDigest, kDigestSize);
    r.verdict = CheckVerdict::AlreadyPatched;
  } else if (run.outcome == RunOutcome::AlreadyPatched) {
    // Its size tells first; only a file of the recorded size is read.
    r.patchedSize = file.size;
    // For example, with a recorded result of 1000 bytes and a file of 999, nothing is hashed and
    // judgePatched finds LooksPatched from the size alone.
    if (r.hasResultDigest && file.size == r.resultSize) {
      startStep(progress, file.size);
      if (!hashFile(file, r.patchedDigest, progress)) return cancelledStatus();
      r.resultHashed = true;
      r.fileBytesRead += file.size;
    }
    judgePatched(&r);
  } else if (patching.method == PatchingMethod::TemporaryCopy) {
    judgeCopy(patching.copy, &r);
  } else if (patching.method == PatchingMethod::NotWorkedOut) {
    judgeShape(patching.shape, patch.stream, guard, &r);
  } else if (run.outcome != RunOutcome::Patched) {
    // A simulated run that did not complete.
    r.verdict = refusal(run.outcome);
  } else if (judgeSize(guard, run.size, &r)) {
    // The sizes differ (no need to read the file), or there is no digest.
    if (r.verdict != CheckVerdict::CannotTell)
      r.method = CheckMethod::Simulated;
  } else if (run.size > resultBound(run.content)) {
    r.method = CheckMethod::Shape;
    r.verdict = CheckVerdict::CannotTell;
    r.tooLarge = true;
    r.resultBound = resultBound(run.content);
  } else {
    ResultDigest digest;
    startStep(progress, run.size);
    // digestResult hashes the simulated result as it reads the file; false means the run was asked
    // to stop.
    if (!digestResult(run, patch.stream, file, &digest, progress)) {
      return cancelledStatus();
    }
    r.method = CheckMethod::Simulated;
    r.resultHashed = true;
    std::memcpy(r.patchedDigest, digest.digest, kDigestSize);
    std::memcpy(r.extents, digest.extents, sizeof r.extents);
    std::memcpy(r.extentBytes, digest.bytes, sizeof r.extentBytes);
    r.fileBytesRead += digest.bytesRead;
    r.tailStreamed = run.tail.used;
    r.heldExtents = run.result.held();
    r.streamedCommands = run.tail.placed;
    if (r.hasResultDigest) {
      compareResult(&r);
    } else {
      r.verdict = CheckVerdict::MadeFor;  // the guard's record tells
    }
    if (guard != nullptr) checkGuardedResult(*guard, &r);
  }
  return okStatus();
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
  // The container spans from its header to its end within the patch.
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
  // A newer container is not simulated at all; the version goes into the report for
  // checkFailureReason.
  if (packVersion(patch.header) > kMaxSupportedVersion) {
    r.outcome = RunOutcome::NewerVersion;
    r.verdict = CheckVerdict::WouldFail;
  } else {
    // A maxExtents of 0 selects the default limit.
    r.extentLimit = request.maxExtents != 0 ? request.maxExtents : kExtentLimit;
    r.guarded = patch.location.guarded;
    PatchSource source;
    source.stream = patch.stream;
    source.guard = r.guarded ? &patch.location.guard : nullptr;
    source.path = request.patchPath;
    Progress progress;
    progress.report = request.progress;
    progress.context = request.progressContext;
    progress.cancel = request.cancel;
    // The first step is the guard's check, which reads the whole file; an unguarded patch reports
    // a total of 0.
    startStep(&progress, r.guarded ? file.size : 0);
    PatchingRequest ask;
    ask.filePath = request.filePath;
    ask.tempDirectory = request.tempDirectory;
    ask.maxExtents = r.extentLimit;
    ask.progress = &progress;
    // A copy only where there is something to compare it with, and only of
    // a result worth hashing.
    ask.copy = r.hasResultDigest || r.guarded ? CopyRule::WithinBound
                                              : CopyRule::Never;
    Patching patching;
    status = workOutPatching(source, file, ask, &patching);
    if (status.ok()) status = judge(patch, file, patching, &progress, &r);
  }
  // Reached on every path once the file is mapped, so both mappings are always released.
  platform::unmapFile(&file);
  closePatchFile(&patch);
  return status;
}

// LooksPatched, Refused and CannotTell do not pass.
bool checkPassed(CheckVerdict verdict) {
  return verdict == CheckVerdict::MadeFor ||
         verdict == CheckVerdict::AlreadyPatched;
}

std::string checkFailureReason(const CheckReport& r) {
  // snprintf truncates any reason longer than the buffer rather than overrunning it.
  char text[160];
  // Widened so that %llu matches it whatever failedAt's own type is.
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
                    "unknown command %02X at container offset %llu", r.failedOp,
                    at);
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
    // Outcomes without a reason of their own, such as a refusal, fall back to this text.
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
  // CannotTell has two causes: a result too large to work out, or no result digest on a file that
  // is not patched already.
  if (report.tooLarge) {
    return "cannot tell whether " + file + " is the file " + patch +
           " was made for: patching it would give " +
           std::to_string(report.patchedSize) +
           " bytes, mostly zeros beyond the " +
           std::to_string(report.resultBound) + " that " + file +
           " and the patch's data can fill, and so large a result is not "
           "worked out";
  }
  return "cannot tell whether " + file + " is the file " + patch +
         " was made for: the patch carries no result digest, and the file "
         "is not patched already";
}
