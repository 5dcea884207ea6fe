// One patch build per input, applied with the engine on real files.
//
// Input: byte 0 holds the knobs: bits 0-1 the index (automatic, 32-bit
// suffix array, 64-bit suffix array, block fingerprints), bits 2-3 the
// memory limit (the default, 1 byte, 64 KiB, 1 MiB: the small ones put the
// replay on a file, and with the automatic index choose the fingerprints),
// bit 4 skips the builder's own verification, bit 5 makes a plain patch
// (no guard record); bytes 1-2 the length L of OLD
// (u16, cut to what remains); then the L bytes of OLD; the rest is NEW.
//
// What is checked for every input:
// - the build succeeds, and says OLD = NEW exactly when it is so;
// - the patch is the stub with a container appended that follows every rule
//   a written container must (tests/support/container_rules.h, which reads
//   the bytes without the engine's codec);
// - wherever a run of the patch on OLD stops (before or after any command,
//   or inside one after any byte it put in the target), the check block
//   takes what it left for patched only when that is NEW
//   (tests/support/stopped_runs.h);
// - check takes OLD for the file the patch was made for and NEW for
//   patched;
// - applied to OLD, it reports patched (already patched when OLD = NEW) and
//   leaves NEW byte for byte; applied again, it reports already patched
//   (a plain patch: patched again, harmlessly, when NEW is a prefix of OLD
//   and no check block can tell them apart) and leaves NEW;
// - a guarded patch refuses OLD with one byte changed, leaving it as it is;
// - nothing is left behind: no temporary file, no open descriptor.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "builder/build.h"
#include "builder/check.h"
#include "engine/patcher.h"
#include "fuzz/harness.h"
#include "tests/support/container_rules.h"
#include "tests/support/stopped_runs.h"

namespace {

using harness::Bytes;
using harness::check;
using harness::fail;
using harness::readWhole;
using harness::widen;
using harness::writeWhole;

const IndexChoice kIndexes[] = {IndexChoice::Automatic, IndexChoice::SuffixArray32,
                                IndexChoice::SuffixArray64, IndexChoice::Blocks};
const uint64_t kMemoryLimits[] = {kDefaultMemoryLimit, 1, 64 << 10, 1 << 20};
// Not a patcher, and carries no container: the engine runs in this process.
const char kStub[] = "stub: the patcher executable stands here\n";

std::string workDir;

std::string file(const char* name) { return workDir + "/" + name; }

std::vector<std::string> directoryEntries(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  if (d == nullptr) fail("cannot list a directory", path);
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

int openDescriptors() { return static_cast<int>(directoryEntries("/proc/self/fd").size()); }

RunOutcome applyPatch(const std::string& target, const std::string& patch, bool* done) {
  Patcher patcher;
  patcher.setTargetPath(widen(target));
  patcher.setContainerPath(widen(patch));
  patcher.setMessageSink(discardMessages, nullptr);
  *done = patcher.apply();
  return patcher.outcome();
}

void removeWorkDir() {
  for (const std::string& name : directoryEntries(workDir)) unlink(file(name.c_str()).c_str());
  rmdir(workDir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  workDir = harness::processWorkDir("builder-fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  uint8_t knobs = data[0];
  size_t oldSize = std::min<size_t>(data[1] | (size_t{data[2]} << 8), size - 3);
  Bytes old(data + 3, data + 3 + oldSize);
  Bytes fresh(data + 3 + oldSize, data + size);

  if (mkdir(workDir.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot make the work directory");
  writeWhole(file("old"), old.data(), old.size());
  writeWhole(file("new"), fresh.data(), fresh.size());
  writeWhole(file("stub"), reinterpret_cast<const uint8_t*>(kStub), sizeof kStub - 1);
  const std::vector<std::string> inputs = directoryEntries(workDir);
  int descriptors = openDescriptors();

  BuildRequest request;
  request.oldPath = file("old");
  request.newPath = file("new");
  request.stubPath = file("stub");
  request.outputPath = file("patch");
  request.tempDirectory = workDir;
  request.index = kIndexes[knobs & 3];
  request.memoryLimit = kMemoryLimits[(knobs >> 2) & 3];
  request.verify = (knobs & 0x10) == 0;
  request.guard = (knobs & 0x20) == 0;
  BuildReport report;
  Status status = buildPatch(request, &report);
  check(status.ok(), "the build failed", status.message);
  check(openDescriptors() == descriptors, "the build left a descriptor open");
  std::vector<std::string> expected = inputs;
  expected.push_back("patch");
  std::sort(expected.begin(), expected.end());
  check(directoryEntries(workDir) == expected, "the build left a file behind");
  check(report.plan.identical == (old == fresh), "the build misjudged whether OLD = NEW");

  Bytes patch = readWhole(file("patch"));
  std::string broken = rules::check(patch, sizeof kStub - 1, old, fresh, request.guard);
  check(broken.empty(), "the container breaks a rule", broken);
  stops::Findings stopped = stops::findFalseFinish(patch, sizeof kStub - 1, old, fresh);
  check(stopped.falseFinish.empty(), "a stopped run is taken for patched", stopped.falseFinish);

  bool newIsPrefix =
      fresh.size() <= old.size() && std::equal(fresh.begin(), fresh.end(), old.begin());
  // check knows OLD by its result and NEW as patched (where no check block
  // tells NEW from OLD, by its result too).
  CheckRequest ask;
  ask.patchPath = file("patch");
  ask.tempDirectory = workDir;
  CheckReport verdict;
  ask.filePath = file("old");
  status = checkPatch(ask, &verdict);
  check(status.ok(), "check could not be made", status.message);
  check(verdict.verdict == (old == fresh ? CheckVerdict::AlreadyPatched : CheckVerdict::MadeFor),
        "check does not know OLD");
  ask.filePath = file("new");
  status = checkPatch(ask, &verdict);
  check(status.ok(), "check could not be made", status.message);
  // A guarded patch knows NEW by its whole digest, also where no check
  // block can.
  check(verdict.verdict == (!request.guard && newIsPrefix && old != fresh
                                ? CheckVerdict::MadeFor
                                : CheckVerdict::AlreadyPatched),
        "check does not know NEW");
  writeWhole(file("target"), old.data(), old.size());
  bool done = false;
  RunOutcome first = applyPatch(file("target"), file("patch"), &done);
  check(done, "applying the patch to OLD failed");
  check(first == (old == fresh ? RunOutcome::AlreadyPatched : RunOutcome::Patched),
        "applying the patch to OLD ended otherwise than expected");
  check(readWhole(file("target")) == fresh, "the patched file is not NEW");

  RunOutcome second = applyPatch(file("target"), file("patch"), &done);
  check(done, "applying the patch again failed");
  check(second == RunOutcome::AlreadyPatched ||
            (!request.guard && newIsPrefix && old != fresh && second == RunOutcome::Patched),
        "a patched file is not recognised as patched");
  check(readWhole(file("target")) == fresh, "applying the patch again changed the file");

  if (request.guard && !old.empty()) {
    Bytes other = old;
    other[other.size() / 2] ^= 0x01;
    if (other != fresh) {
      writeWhole(file("target"), other.data(), other.size());
      RunOutcome third = applyPatch(file("target"), file("patch"), &done);
      check(!done && (third == RunOutcome::WrongFile || third == RunOutcome::NotPatchedFile),
            "a guarded patch did not refuse another file");
      check(readWhole(file("target")) == other, "a guarded patch changed another file");
    }
  }
  check(openDescriptors() == descriptors, "applying left a descriptor open");

  removeWorkDir();
  return 0;
}
