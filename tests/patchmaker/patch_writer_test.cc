// The one writer of PATCH and the one answer to what patching a file gives,
// as both pipelines (a build from OLD and NEW, a script's assembly) and
// verify, check and scripts meet them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "builder/build.h"
#include "builder/inspect.h"
#include "builder/patchfile.h"
#include "builder/patching.h"
#include "builder/script/assemble.h"
#include "tests/support/container_builder.h"
#include "testutil.h"

namespace {

constexpr char kStub[] = "stub ";

// Both pipelines, asked for the same PATCH from the same stub.
Status buildFrom(const TempDir& dir, const std::string& stub, const std::string& output) {
  // buildFrom always reads OLD and NEW as the files named old and new in dir. It uses dir itself
  // as the temporary directory, so anything a run leaves behind shows up in entriesOf.
  BuildRequest request;
  request.oldPath = dir.file("old");
  request.newPath = dir.file("new");
  request.stubPath = stub;
  request.outputPath = output;
  request.tempDirectory = dir.path();
  // Only the Status is passed back; the report is dropped.
  BuildReport report;
  return buildPatch(request, &report);
}

// assembleFrom takes no NEW: the script file in dir gives the changes to apply to OLD.
Status assembleFrom(const TempDir& dir, const std::string& stub, const std::string& output) {
  ScriptRequest request;
  request.scriptPath = dir.file("script");
  request.oldPath = dir.file("old");
  request.stubPath = stub;
  request.outputPath = output;
  request.tempDirectory = dir.path();
  ScriptStats stats;
  return assembleScript(request, &stats);
}

TEST(PatchWriter, BothPipelinesCheckAndRefuseAlike) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // A fixed seed makes structuredBytes give the same OLD on every run.
  std::mt19937_64 rng(91);
  Bytes old = structuredBytes(rng, 5000);
  Bytes fresh = old;
  // NEW differs from OLD in the single byte at offset 100, so the build has exactly one change to
  // write.
  fresh[100] ^= 1;
  writeFile(dir.file("old"), old);
  writeFile(dir.file("new"), fresh);
  writeFile(dir.file("script"), bytesOf("check auto\nwrite 100 41\n"));
  writeFile(dir.file("stub"), bytesOf(kStub));
  // This real PATCH becomes the stub of the fourth case, a stub that already carries a patch.
  ASSERT_TRUE(buildFrom(dir, dir.file("stub"), dir.file("patch")).ok());
  // The last case needs a directory standing where PATCH would go, so mkdir must succeed here.
  ASSERT_EQ(mkdir(dir.file("occupied").c_str(), 0755), 0);
  // This listing is taken after every input exists; each refused run must leave the directory
  // exactly like this.
  const std::vector<std::string> inputs = entriesOf(dir.path());

  struct Case {
    const char* name;
    std::string stub;
    std::string output;
    StatusKind kind;
    std::string says;
  };
  // Each case gives a stub, an output, the expected kind and a substring of the message.
  // Overwriting an input and a bad stub are BadInput, while the directory in PATCH's place is Io.
  const Case cases[] = {
      {"PATCH names OLD", dir.file("stub"), dir.file("old"), StatusKind::BadInput,
       "the output " + dir.file("old") + " would overwrite an input"},
      {"PATCH names the stub", dir.file("stub"), dir.file("stub"), StatusKind::BadInput,
       "the output " + dir.file("stub") + " would overwrite an input"},
      {"the stub cannot be read", dir.file("missing"), dir.file("out"), StatusKind::BadInput,
       dir.file("missing")},
      {"the stub carries a patch", dir.file("patch"), dir.file("out"), StatusKind::BadInput,
       "the stub " + dir.file("patch") + " already carries a patch; use the plain patcher"},
      {"a directory stands where PATCH goes", dir.file("stub"), dir.file("occupied"),
       StatusKind::Io, dir.file("occupied")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case runs through both pipelines; the nested trace names the one that failed.
    for (bool fromScript : {false, true}) {
      SCOPED_TRACE(fromScript ? "script" : "build");
      Status status =
          fromScript ? assembleFrom(dir, c.stub, c.output) : buildFrom(dir, c.stub, c.output);
      EXPECT_EQ(status.kind, c.kind) << status.message;
      EXPECT_NE(status.message.find(c.says), std::string::npos) << status.message;
      // The whole listing is compared, so a partial or temporary output counts as a failure.
      EXPECT_EQ(entriesOf(dir.path()), inputs) << "a file was left behind";
    }
  }
  // Both write the same layout from the same stub: runnable, the stub first.
  for (bool fromScript : {false, true}) {
    // The two outputs get distinct names so that both can exist at once. They are each checked
    // against the stub, not against each other.
    std::string out = dir.file(fromScript ? "from-script" : "from-build");
    Status status = fromScript ? assembleFrom(dir, dir.file("stub"), out)
                               : buildFrom(dir, dir.file("stub"), out);
    ASSERT_TRUE(status.ok()) << status.message;
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // The owner-execute bit must be set on the written PATCH.
    EXPECT_NE(st.st_mode & S_IXUSR, 0u);
    Bytes patch = readFile(out);
    EXPECT_EQ(patch.size() % kPatchAlignment, 0u);
    // The first five bytes must equal kStub, which places the stub at the start of the file.
    EXPECT_EQ(Bytes(patch.begin(), patch.begin() + 5), bytesOf(kStub));
  }
}

TEST(PatchWriter, WhatIsNotCommittedLeavesNoFile) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  writeFile(dir.file("stub"), bytesOf(kStub));
  const std::vector<std::string> before = entriesOf(dir.path());
  {
    // This writer goes out of scope without commit. The check at 116 then requires that its
    // temporary file has been removed.
    PatchWriter patch;
    ASSERT_TRUE(patch.open(dir.file("patch"), dir.file("stub"), {dir.file("stub")}).ok());
    ASSERT_TRUE(patch.begin().ok());
    // begin creates one temporary file in dir, not the output itself.
    EXPECT_EQ(entriesOf(dir.path()).size(), before.size() + 1);  // the temporary file
  }
  EXPECT_EQ(entriesOf(dir.path()), before);
  PatchWriter patch;
  ASSERT_TRUE(patch.open(dir.file("patch"), dir.file("stub"), {dir.file("stub")}).ok());
  ASSERT_TRUE(patch.begin().ok());
  const Bytes container = ContainerBuilder().writeAbsolute(0, bytesOf("x")).end().build();
  // The caller writes the container bytes straight into the writer's stream, between begin and
  // finish.
  ASSERT_EQ(std::fwrite(container.data(), 1, container.size(), patch.stream()), container.size());
  PatchFileFacts facts;
  ASSERT_TRUE(patch.finish(container.size(), nullptr, &facts).ok());
  // Only commit makes the file named patch appear. The listing afterwards is before plus patch, so
  // no temporary file remains.
  ASSERT_TRUE(patch.commit().ok());
  std::vector<std::string> after = before;
  after.push_back("patch");
  // The names are sorted so that the comparison matches the order of entriesOf's listing.
  std::sort(after.begin(), after.end());
  EXPECT_EQ(entriesOf(dir.path()), after);
  EXPECT_EQ(facts.size, readFile(dir.file("patch")).size());
}

// verify, check and scripts take the simulation where it can be had and a
// copy patched with the engine where it cannot: both say the same, for a
// patch on disk and for a container in memory.
TEST(Patching, TheSimulationAndACopyPatchedWithTheEngineAgree) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::mt19937_64 rng(92);
  Bytes old = structuredBytes(rng, 1 << 16);
  // NEW drops OLD's first 4096 bytes and inserts OLD's first 3000 bytes at offset 1000. It also
  // changes every 97th byte from 20000 up to 30000, so the patch needs both Moves and Writes.
  Bytes fresh(old.begin() + 4096, old.end());
  fresh.insert(fresh.begin() + 1000, old.begin(), old.begin() + 3000);
  for (size_t at = 20000; at < 30000; at += 97) fresh[at] ^= 0x5A;
  // other differs from OLD only at byte 70. The guarded patch refuses it.
  Bytes other = old;
  other[70] ^= 1;
  writeFile(dir.file("old"), old);
  writeFile(dir.file("new"), fresh);
  writeFile(dir.file("other"), other);
  writeFile(dir.file("stub"), bytesOf(kStub));
  ASSERT_TRUE(buildFrom(dir, dir.file("stub"), dir.file("patch")).ok());
  PatchFile patch;
  ASSERT_TRUE(openPatchFile(dir.file("patch"), &patch).ok());
  // The container spans from the header offset to the end of the patch, leaving the stub out.
  const std::vector<uint8_t> container(patch.view.data + patch.location.headerOffset,
                                       patch.view.data + patch.location.end);

  for (const char* name : {"old", "new", "other"}) {
    SCOPED_TRACE(name);
    platform::Mapping file;
    std::string error;
    ASSERT_TRUE(platform::mapFile(dir.file(name), &file, &error)) << error;
    // Each file is asked twice: once through the patch file with its guard, and once through the
    // container in memory.
    for (bool inMemory : {false, true}) {
      SCOPED_TRACE(inMemory ? "the container in memory" : "the patch file");
      PatchSource source;
      source.stream = patch.stream;
      if (inMemory) {
        source.container = &container;  // without its guard record
      } else {
        source.path = dir.file("patch");
        source.guard = &patch.location.guard;
      }
      PatchingRequest ask;
      ask.filePath = dir.file(name);
      ask.tempDirectory = dir.path();
      Patching simulated;
      ASSERT_TRUE(workOutPatching(source, file, ask, &simulated).ok());
      ASSERT_EQ(simulated.method, PatchingMethod::Simulated);
      // The simulated outcome is the reference that the fragmented and copied answers must match.
      RunOutcome outcome = simulated.run.outcome;
      // Where the commands run, too few extents for them mean a copy; a
      // file found patched or refused needs none.
      ask.maxExtents = 1;
      Patching fragmented;
      ASSERT_TRUE(workOutPatching(source, file, ask, &fragmented).ok());
      EXPECT_EQ(fragmented.method, outcome == RunOutcome::Patched ? PatchingMethod::TemporaryCopy
                                                                  : PatchingMethod::Simulated);
      // engineOnly forces a temporary copy even where the simulation could answer.
      ask.engineOnly = true;
      Patching copied;
      ASSERT_TRUE(workOutPatching(source, file, ask, &copied).ok());
      ASSERT_EQ(copied.method, PatchingMethod::TemporaryCopy);
      // The copy must cover the whole file, so copiedBytes equals the mapped size.
      EXPECT_EQ(copied.copy.copiedBytes, file.size);
      // The guarded patch refuses the other file; without the record it
      // is patched like OLD.
      EXPECT_EQ(outcome, std::string(name) == "old"   ? RunOutcome::Patched
                         : std::string(name) == "new" ? RunOutcome::AlreadyPatched
                         : inMemory                   ? RunOutcome::Patched
                                                      : RunOutcome::WrongFile);
      // The engine's own outcome must match the simulated one; its messages are printed on a
      // mismatch.
      EXPECT_EQ(copied.copy.outcome, outcome) << copied.copy.engineMessages;
      // Results are compared only for Patched and AlreadyPatched, the outcomes that yield a file
      // to digest.
      if (outcome != RunOutcome::Patched && outcome != RunOutcome::AlreadyPatched) continue;
      ResultDigest digest;
      // digestResult hashes the simulated result from the run, the stream and the mapped file,
      // without writing that result.
      digestResult(simulated.run, patch.stream, file, &digest);
      EXPECT_EQ(copied.copy.size, simulated.run.size);
      EXPECT_EQ(std::memcmp(copied.copy.digest, digest.digest, kDigestSize), 0);
      // The fragmented request made a copy only when the outcome was Patched; only then does it
      // have a digest to compare.
      if (fragmented.method == PatchingMethod::TemporaryCopy) {
        EXPECT_EQ(std::memcmp(fragmented.copy.digest, digest.digest, kDigestSize), 0);
      }
    }
    // Each file is unmapped before the next one is mapped. The patch stays open until all three
    // files are done.
    platform::unmapFile(&file);
  }
  closePatchFile(&patch);
}

}  // namespace
