/*
 * Turns a parsed script into a container and writes it, behind the stub, as a patch file.
 * assembleScript parses the mapped script, lets chooseAutoRegions stand in for check auto, and
 * builds the container with assembleContainer. With OLD, resultOnOld runs that container on OLD to
 * get the result, and the container is then built again with the result digest appended. The guard
 * record comes from OLD and that result or from the script, PatchWriter's open, begin, finish and
 * commit are called in that order, and tryOnOld checks the finished temporary patch before commit.
 */
#include "builder/script/assemble.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "builder/inspect.h"
#include "builder/patchfile.h"
#include "builder/patching.h"
#include "builder/script/check_auto.h"
#include "builder/script/parser.h"
#include "builder/simulate.h"
#include "engine/sha256.h"
#include "platform/files.h"

void assembleContainer(const Script& script,
                       const std::vector<CheckRegion>& regions,
                       const ResultRecord* resultDigest,
                       std::vector<uint8_t>* container, CommandCounts* counts) {
  // Cleared first: assembleScript calls this twice on the same vector, and the second container
  // must replace the first, not follow it.
  container->clear();
  ContainerWriter writer;
  writer.beginInMemory(container);
  for (const ScriptCommand& sc : script.commands) {
    // check auto becomes one Check per region, in the order of regions; with no regions it emits
    // nothing.
    if (sc.checkAuto) {
      for (const CheckRegion& r : regions) {
        writer.check(r.offset, r.length, r.digest);
      }
      continue;
    }
    Command c = sc.command;
    // Non-Write commands, and Writes whose op the script gave, go out as parsed and in one piece.
    if (!isWriteOp(c.op) || sc.explicitOp) {
      writer.command(c);
      continue;
    }
    // Pieces of at most kWriteBufferSize bytes; those after the first
    // continue with relative step 0.
    uint64_t left = c.length;
    bool relative = (c.op & WriteRelative) != 0;
    // A Write of length 0 leaves the loop at once and emits no command; lineOfCommand likewise
    // counts it as 0 commands.
    while (left > 0) {
      uint32_t piece =
          static_cast<uint32_t>(std::min<uint64_t>(left, kWriteBufferSize));
      // The op is picked afresh for each piece from mode, offset and piece length, e.g.
      // 2*kWriteBufferSize+1 bytes give pieces of kWriteBufferSize, kWriteBufferSize and 1, the
      // last two relative.
      c.op = writeOp(relative, c.offset, piece);
      c.length = piece;
      writer.command(c);
      c.data += piece;
      // Each later piece starts where the previous one ended, hence relative step 0, while data
      // moves on by the piece.
      c.offset = 0;
      relative = true;
      left -= piece;
    }
  }
  if (resultDigest != nullptr) {
    writer.resultDigest(resultDigest->size, resultDigest->digest);
  }
  writer.finish();
  if (counts != nullptr) *counts = writer.counts();
}

namespace {

CommandStream streamOf(const std::vector<uint8_t>& container) {
  CommandStream s;
  // Expects a finished container with header and trailer, at least kHeaderSize + kTrailerSize
  // bytes.
  s.bytes = container.data() + kHeaderSize;
  s.size = container.size() - kHeaderSize - kTrailerSize;
  return s;
}

const char* failureText(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::UnknownCommand:
      return "it meets an unknown command";
    case RunOutcome::Truncated:
      return "the command stream is cut short";
    case RunOutcome::WriteFailed:
      return "a command reaches past 16 TiB, where file systems end, or 2^63";
    default:
      return "it fails";
  }
}

// The script line of the command-th command of the assembled stream (from
// 1): check auto stands for the regions, a long Write for its pieces.
uint64_t lineOfCommand(const Script& script, uint64_t autoRegions,
                       uint64_t command) {
  uint64_t counted = 0;
  for (const ScriptCommand& sc : script.commands) {
    const Command& c = sc.command;
    uint64_t n = 1;
    if (sc.checkAuto) {
      n = autoRegions;
    } else if (isWriteOp(c.op) && !sc.explicitOp) {
      n = (c.length + kWriteBufferSize - 1) / kWriteBufferSize;
    }
    counted += n;
    if (command <= counted) return sc.line;
  }
  // A number past every script command, such as the appended result digest, maps to the last line.
  return script.lines;
}

// Owns both mappings so that every return from assembleScript releases them.
struct Inputs {
  platform::Mapping script;
  platform::Mapping old;
  ~Inputs() {
    platform::unmapFile(&script);
    platform::unmapFile(&old);
  }
};

// What patching OLD with the assembled container gives: its result digest,
// after the checks that the patch must pass on OLD.
Status resultOnOld(const ScriptRequest& request, const Script& script,
                   const std::vector<CheckRegion>& regions,
                   const std::vector<uint8_t>& container,
                   const platform::Mapping& old, ResultRecord* result,
                   ScriptStats* stats) {
  // The stream comes from the in-memory container, so OLD is run before any patch file exists.
  CommandStream stream = streamOf(container);
  PatchSource source;
  source.stream = stream;
  // Without a guard: the result it would record is what this finds.
  source.container = &container;
  PatchingRequest ask;
  ask.filePath = request.oldPath;
  ask.tempDirectory = request.tempDirectory;
  Patching patching;
  Status status = workOutPatching(source, old, ask, &patching);
  if (!status.ok()) return status;
  RunOutcome outcome = patching.run.outcome;
  // A check block OLD already satisfies would make the patch skip OLD, so the script is refused.
  if (outcome == RunOutcome::AlreadyPatched) {
    return badInput(request.oldPath +
                    " holds every region of the script's check block: the "
                    "patch would take it for patched");
  }
  // Through a temporary copy, the copy's outcome and result stand; otherwise the digest is worked
  // out from the run over OLD, and only when the run reported Patched.
  if (patching.method == PatchingMethod::TemporaryCopy) {
    outcome = patching.copy.outcome;
    result->size = patching.copy.size;
    std::memcpy(result->digest, patching.copy.digest, kDigestSize);
  } else if (outcome == RunOutcome::Patched) {
    ResultDigest digest;
    digestResult(patching.run, stream, old, &digest);
    result->size = patching.run.size;
    std::memcpy(result->digest, digest.digest, kDigestSize);
  }
  // Also covers a run that neither patched nor used a copy, whose result was left unset.
  if (outcome != RunOutcome::Patched) {
    return badInput("patching " + request.oldPath +
                    " would fail: " + failureText(outcome));
  }
  EarlyMatch early;
  // Command numbers count the assembled stream, so lineOfCommand maps them back through check auto
  // and split Writes.
  findEarlyMatch(stream, old, kExtentLimit, &early);
  stats->stopPointsFollowed = early.followed;
  if (early.found) {
    uint64_t line = lineOfCommand(script, regions.size(), early.command);
    if (!request.allowUnsafe) {
      return badInput(
          request.scriptPath + ":" + std::to_string(line) +
          ": a run that stops in or after this command leaves " +
          request.oldPath +
          " holding every region of the check block while bytes are still "
          "to come, which the next run takes for patched: let a region "
          "watch the byte written last (check auto does where a Write or "
          "Fill ends the script)");
    }
    // With unsafe scripts allowed the line is only reported, not refused.
    stats->earlyMatchLine = line;
  }
  // The script's own result digest is its last command, holding the size in length; it must equal
  // what patching OLD gives.
  if (script.hasResultDigest) {
    const Command& own = script.commands.back().command;
    if (own.length != result->size ||
        std::memcmp(own.digest, result->digest, kDigestSize) != 0) {
      char text[96];
      std::snprintf(text, sizeof text, ":%u: the result digest is not that of ",
                    script.commands.back().line);
      return badInput(request.scriptPath + text + request.oldPath + " patched");
    }
  }
  return okStatus();
}

// The engine applies the finished patch to a copy of OLD: it must give the
// result digest.
Status tryOnOld(const ScriptRequest& request, const std::string& patchPath,
                const platform::Mapping& old, const ResultRecord& result) {
  PatchSource source;
  source.path = patchPath;
  PatchingRequest ask;
  ask.filePath = request.oldPath;
  ask.tempDirectory = request.tempDirectory;
  // Here the source is the patch file written so far, so the check covers what was actually
  // written, not the in-memory container.
  ask.engineOnly = true;
  Patching patching;
  Status status = workOutPatching(source, old, ask, &patching);
  if (!status.ok()) return status;
  const CopyRun& copy = patching.copy;
  // Patched alone is not enough: size and digest must both match what resultOnOld found.
  if (copy.outcome == RunOutcome::Patched && copy.size == result.size &&
      std::memcmp(copy.digest, result.digest, kDigestSize) == 0) {
    return okStatus();
  }
  std::string message = "internal error: the engine's result on a copy of " +
                        request.oldPath + " is not the result digest";
  if (!copy.engineMessages.empty()) {
    message += "; the engine said: " + copy.engineMessages;
  }
  return internalError(message);
}

}  // namespace

Status assembleScript(const ScriptRequest& request, ScriptStats* stats) {
  *stats = ScriptStats{};
  // An empty oldPath means no OLD: no computed result digest, no guard from OLD and no
  // verification.
  bool haveOld = !request.oldPath.empty();
  PatchWriter patch;
  std::vector<std::string> inputs = {request.scriptPath, request.stubPath};
  if (haveOld) inputs.push_back(request.oldPath);
  // Opened before anything is read; every later failure returns before commit, so no PATCH is
  // left.
  Status status = patch.open(request.outputPath, request.stubPath, inputs);
  if (!status.ok()) return status;
  Inputs in;
  std::string error;
  if (!platform::mapFile(request.scriptPath, &in.script, &error) ||
      (haveOld && !platform::mapFile(request.oldPath, &in.old, &error))) {
    return ioError(error);
  }
  Script script;
  status = parseScript(in.script.data, in.script.size, request.scriptPath,
                       request.allowUnsafe, &script);
  if (!status.ok()) return status;
  stats->lines = script.lines;
  std::vector<CheckRegion> regions;
  if (script.hasCheckAuto) {
    status =
        chooseAutoRegions(script, in.old.data, in.old.size, haveOld, &regions);
    if (!status.ok()) return status;
  }
  stats->autoRegions = regions.size();
  std::vector<uint8_t> container;
  // First assembly, without a result digest: this is what resultOnOld runs on OLD.
  assembleContainer(script, regions, nullptr, &container, &stats->commands);

  ResultRecord result;
  if (haveOld) {
    status = resultOnOld(request, script, regions, container, in.old, &result,
                         stats);
    if (!status.ok()) return status;
    if (!script.hasResultDigest) {
      // Rebuilt with the result appended only where the script has no result digest of its own;
      // this also replaces the counts.
      assembleContainer(script, regions, &result, &container, &stats->commands);
    }
  }
  stats->resultDigest = script.hasResultDigest || haveOld;
  if (script.hasResultDigest) {
    // resultOnOld has already checked this length against result.size when OLD is given.
    stats->resultSize = script.commands.back().command.length;
  } else if (haveOld) {
    stats->resultSize = result.size;
  }
  stats->containerSize = container.size();

  // The guard: asked for, of OLD and its result; or the script's own, which
  // must be that one when OLD is known.
  GuardRecord guard;
  // With OLD the guard is computed even when it is not to be written, so that a script's own guard
  // line can be checked against it.
  if (haveOld) {
    guard.oldSize = in.old.size;
    sha256(in.old.data, static_cast<size_t>(in.old.size), guard.oldDigest);
    guard.newSize = result.size;
    std::memcpy(guard.newDigest, result.digest, kDigestSize);
    const GuardRecord& own = script.guard;
    if (script.hasGuard &&
        (own.oldSize != guard.oldSize || own.newSize != guard.newSize ||
         std::memcmp(own.oldDigest, guard.oldDigest, kDigestSize) != 0 ||
         std::memcmp(own.newDigest, guard.newDigest, kDigestSize) != 0)) {
      char text[96];
      std::snprintf(text, sizeof text, ":%u: the guard is not that of ",
                    script.guardLine);
      return badInput(request.scriptPath + text + request.oldPath + " and " +
                      request.oldPath + " patched");
    }
  } else {
    guard = script.guard;
  }
  // request.guard without OLD has no effect: guarding then depends on the script's guard line
  // alone.
  bool guarded = script.hasGuard || (haveOld && request.guard);
  status = patch.begin();
  if (!status.ok()) return status;
  // The container goes straight into the writer's stream after begin; finish is then told its
  // size.
  if (std::fwrite(container.data(), 1, container.size(), patch.stream()) !=
      container.size()) {
    return ioError("cannot write " + patch.temporaryPath());
  }
  status =
      patch.finish(container.size(), guarded ? &guard : nullptr, &stats->file);
  if (!status.ok()) return status;
  // Verification runs on the temporary file before commit, so a wrong engine result leaves no
  // PATCH.
  if (haveOld && request.verify) {
    status = tryOnOld(request, patch.temporaryPath(), in.old, result);
    if (!status.ok()) return status;
    stats->verified = true;
  }
  return patch.commit();
}
