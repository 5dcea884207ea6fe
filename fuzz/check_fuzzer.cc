// What check works out without writing, against the engine's run on a real
// file; and the listing of every container, assembled back.
//
// Input: the container fuzzer's (fuzz/container_fuzzer.cc), so that its
// corpus seeds this one: byte 0 holds flags (bit 0: the harness appends a
// trailer that fits the rest); bytes 1-2 the target's length L (u16, cut to
// what remains); then the L target bytes; the rest is the container file.
//
// What is checked for every input that carries a container:
// - the simulated run, with every command mapped and with the Writes after
//   the last Move streamed, ends as the engine's does (RunOutcome), and where it
//   completes, its result has the engine's size and SHA-256; runs that
//   grow the target past the file size limit below must fail in the engine
//   (the process runs under RLIMIT_FSIZE, as the container fuzzer does);
// - the extent tree the simulation runs on describes the same file as the
//   plain map of pieces after every operation of a list read from the
//   whole input (tests/support/extent_model.h);
// - the listing of the container parses (with --allow-unsafe exactly when
//   it says so) and, where it says it is exact, assembles back into the
//   same container byte for byte.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "builder/inspect.h"
#include "builder/script/assemble.h"
#include "builder/script/listing.h"
#include "builder/script/parser.h"
#include "builder/simulate.h"
#include "engine/patcher.h"
#include "engine/sha256.h"
#include "fuzz/harness.h"
#include "tests/support/extent_model.h"

namespace {

using harness::check;
using harness::fail;
using harness::readWhole;
using harness::widen;
using harness::writeWhole;

using harness::kFileSizeLimit;

std::string workDir;
std::string targetFile;
std::string engineFile;
std::string patchFile;

std::string outcomeName(RunOutcome o) { return std::to_string(static_cast<int>(o)); }

void compareWithEngine(const PatchFile& patch, const platform::Mapping& target, TailMode mode) {
  Simulation run;
  simulatePatch(patch.stream, target, kExtentLimit, &run, mode,
                patch.location.guarded ? &patch.location.guard : nullptr);
  if (run.tooFragmented || packVersion(patch.header) > kMaxSupportedVersion) return;
  // Positions and sizes alone, as check follows a run it gives up on.
  RunShape shape = traceRun(patch.stream, target.size, run.detection.position);
  bool ran = run.outcome == RunOutcome::Patched || run.outcome == RunOutcome::UnknownCommand ||
             run.outcome == RunOutcome::Truncated || run.outcome == RunOutcome::WriteFailed;
  check(!ran || (shape.outcome == run.outcome && shape.size == run.size &&
                 shape.peakSize == run.peakSize && shape.content == run.content &&
                 shape.stoppedAt == run.stoppedAt),
        "the run's shape is not the simulation's");
  writeWhole(engineFile, target.data, static_cast<size_t>(target.size));

  Patcher patcher;
  patcher.setTargetPath(widen(engineFile));
  patcher.setContainerPath(widen(patchFile));
  patcher.setMessageSink(discardMessages, nullptr);
  patcher.apply();
  RunOutcome ended = patcher.outcome();
  if (run.peakSize > kFileSizeLimit || run.pastLargestFile) {
    // The limit stands in for a disk that is full before the run ends. A
    // write it refuses may sit in the stream's buffer until a later
    // command ends the run for a reason of its own.
    check(ended == RunOutcome::WriteFailed || ended == RunOutcome::Truncated ||
              ended == RunOutcome::UnknownCommand,
          "a run past the size limit did not fail", outcomeName(ended));
    return;
  }
  // A guarded patch fails after End when it did not make the file its
  // record names.
  RunOutcome expected = run.outcome;
  if (patch.location.guarded && run.outcome == RunOutcome::Patched) {
    ResultDigest made;
    digestResult(run, patch.stream, target, &made);
    const GuardRecord& g = patch.location.guard;
    if (run.size != g.newSize || std::memcmp(made.digest, g.newDigest, kDigestSize) != 0) {
      expected = RunOutcome::ResultDiffers;
    }
  }
  check(ended == expected, "the simulated run ends otherwise than the engine's",
        outcomeName(expected) + " where the engine gives " + outcomeName(ended));
  if (ended != RunOutcome::Patched && ended != RunOutcome::AlreadyPatched) return;
  Bytes result = readWhole(engineFile);
  check(run.size == result.size(), "the simulated result's size is not the engine's");
  ResultDigest digest;
  digestResult(run, patch.stream, target, &digest);
  uint8_t want[kSha256Size];
  sha256(result.data(), result.size(), want);
  check(std::memcmp(digest.digest, want, kSha256Size) == 0,
        "the simulated result is not the engine's");
}

void collectLine(const std::string& line, void* context) {
  *static_cast<std::string*>(context) += line + "\n";
}

void listAndAssemble(const PatchFile& patch) {
  std::string text;
  ListingFacts facts;
  listPatch(patch, "patch", collectLine, &text, &facts);
  Script script;
  Status strict = parseScript(reinterpret_cast<const uint8_t*>(text.data()), text.size(), "listing",
                              false, &script);
  if (facts.exact) {
    check(strict.ok() == !facts.unsafe, "the listing asks for --allow-unsafe wrongly",
          strict.message);
  }
  Status allowed = parseScript(reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                               "listing", true, &script);
  if (!facts.exact) return;
  check(allowed.ok(), "an exact listing does not parse", allowed.message + "\n" + text);
  std::vector<uint8_t> container;
  assembleContainer(script, {}, nullptr, &container, nullptr);
  const uint8_t* original = patch.view.data + patch.location.headerOffset;
  uint64_t size = patch.location.end - patch.location.headerOffset;
  check(container.size() == size && std::memcmp(container.data(), original, size) == 0,
        "the listing does not assemble back into the container", text);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  workDir = harness::processWorkDir("check-fuzz");
  targetFile = workDir + "/target.bin";
  engineFile = workDir + "/engine.bin";
  patchFile = workDir + "/patch.bin";
  harness::limitFileSize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  signal(SIGXFSZ, SIG_IGN);
  std::string disagreement = extent_model::check(data, size);
  check(disagreement.empty(), "the extent tree differs from the plain map", disagreement);
  harness::ContainerInput input;
  if (!harness::splitContainerInput(data, size, &input)) return 0;
  if (mkdir(workDir.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot make the work directory");
  writeWhole(targetFile, input.target.data(), input.target.size());
  writeWhole(patchFile, input.file.data(), input.file.size());

  PatchFile patch;
  platform::Mapping view;
  std::string error;
  bool found = openPatchFile(patchFile, &patch).ok();
  // Where the container ends follows the rule of signed images, as for the
  // patcher.
  check(!found || (input.endsAnywhere && patch.location.end == input.end),
        "the container was found where no container may end");
  if (found) {
    if (!platform::mapFile(targetFile, &view, &error)) fail("cannot map the target", error);
    // Every command in the map, and the tail after the Moves streamed.
    compareWithEngine(patch, view, TailMode::Mapped);
    compareWithEngine(patch, view, TailMode::Streamed);
    listAndAssemble(patch);
    platform::unmapFile(&view);
    closePatchFile(&patch);
  }
  unlink(targetFile.c_str());
  unlink(engineFile.c_str());
  unlink(patchFile.c_str());
  rmdir(workDir.c_str());
  return 0;
}
