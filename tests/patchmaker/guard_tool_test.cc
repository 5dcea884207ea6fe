// Guarded patches as people meet them: made by patchmaker (guarded by
// default), run by the real patcher (under wine, the Windows patchmaker and
// patcher; see testutil.h) on the file they were made for, the patched file
// and files that are neither, which they refuse without writing a byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/container_builder.h"
#include "testutil.h"

namespace {

class GuardTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    std::mt19937_64 rng(53);
    old = structuredBytes(rng, 80000);
    fresh = Bytes(old.begin(), old.begin() + 30000);
    Bytes inserted = randomBytes(rng, 500);
    fresh.insert(fresh.end(), inserted.begin(), inserted.end());
    fresh.insert(fresh.end(), old.begin() + 30000, old.end());
    fresh[60000] ^= 0x5A;
    writeFile(dir.file("old.bin"), old);
    writeFile(dir.file("new.bin"), fresh);
  }

  // create OLD NEW with extra options; the patch's path.
  std::string create(const std::string& name, const std::vector<std::string>& extra = {}) {
    std::string patch = dir.file(tools().patchName(name));
    std::vector<std::string> args = createArgs(dir.file("old.bin"), dir.file("new.bin"), patch);
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult made = runPatchmaker(args);
    EXPECT_EQ(made.exitCode, 0) << made.err;
    return patch;
  }

  RunResult run(const std::string& patch, const Bytes& target) {
    writeFile(dir.file("target.bin"), target);
    return runPatch(patch, dir.file("target.bin"));
  }

  TempDir dir;
  Bytes old;
  Bytes fresh;
};

Bytes withByte(Bytes b, size_t at) {
  b[at] ^= 0x01;
  return b;
}

TEST_F(GuardTool, AGuardedPatchRefusesEveryOtherFileAndLeavesItAsItWas) {
  std::string patch = create("fix");
  const struct {
    const char* name;
    Bytes target;
    int exitCode;
    const char* says;  // on standard output; empty: nothing
    bool becomesNew;
  } cases[] = {
      {"the file it was made for", old, 0, "", true},
      {"the patched file", fresh, 0, "was already patched", true},
      {"one byte changed", withByte(old, 100), 1, "is not the file this patch was made for", false},
      {"one byte shorter", Bytes(old.begin(), old.end() - 1), 1,
       "is not the file this patch was made for", false},
      {"one byte longer",
       [&] {
         Bytes b = old;
         b.push_back(7);
         return b;
       }(),
       1, "is not the file this patch was made for", false},
      {"empty", Bytes{}, 1, "is not the file this patch was made for", false},
      // Far from the edits, where no check region looks.
      {"the patched file with one byte changed", withByte(fresh, 5), 1,
       "looks patched but differs from the patched file", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run(patch, c.target);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
    if (*c.says == '\0') {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    }
    EXPECT_TRUE(readFile(dir.file("target.bin")) == (c.becomesNew ? fresh : c.target))
        << "the target is not what the run must leave";
  }
}

// The form without a guard patches whatever its check block does not take
// for patched, as it always did.
TEST_F(GuardTool, APlainPatchPatchesAnotherFileAsBefore) {
  std::string patch = create("plain", {"--plain"});
  RunResult r = run(patch, withByte(old, 100));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(readFile(dir.file("target.bin")), withByte(fresh, 100));
  const Tools& t = tools();
  RunResult shown = runPatchmaker({"inspect", t.path(patch)});
  EXPECT_NE(shown.out.find("guard record: none"), std::string::npos) << shown.out;
}

// inspect shows the record; its listing carries it as a guard line, and
// assembles back into the same patch file, record and all.
TEST_F(GuardTool, TheListingGivesBackTheGuardedPatch) {
  std::string patch = create("fix");
  const Tools& t = tools();
  RunResult shown = runPatchmaker({"inspect", t.path(patch)});
  ASSERT_EQ(shown.exitCode, 0);
  EXPECT_NE(shown.out.find("guard record: 96 bytes: refuses every file but one of " +
                           std::to_string(old.size()) + " bytes"),
            std::string::npos)
      << shown.out;
  RunResult listed = runPatchmaker({"inspect", t.path(patch), "--list"});
  ASSERT_EQ(listed.exitCode, 0);
  EXPECT_NE(listed.out.find("\nguard " + std::to_string(old.size()) + " "), std::string::npos)
      << listed.out;
  writeFile(dir.file("fix.txt"), Bytes(listed.out.begin(), listed.out.end()));
  std::string again = dir.file(tools().patchName("again"));
  RunResult made = runPatchmaker(scriptArgs(dir.file("fix.txt"), again));
  ASSERT_EQ(made.exitCode, 0) << made.err;
  EXPECT_TRUE(readFile(again) == readFile(patch)) << "the listing gave another patch";
}

// A script's patch takes a guard of the file it is for with --guard; a guard
// line that names other files than --old is refused.
TEST_F(GuardTool, AScriptsPatchIsGuardedWithGuard) {
  const Tools& t = tools();
  writeFile(dir.file("fix.txt"), bytesOf("check auto\nwrite 0x10 \"GUARDED\"\n"));
  std::string patch = dir.file(tools().patchName("scripted"));
  std::vector<std::string> args = scriptArgs(dir.file("fix.txt"), patch);
  args.insert(args.end(), {"--old", t.path(dir.file("old.bin")), "--guard"});
  RunResult made = runPatchmaker(args);
  ASSERT_EQ(made.exitCode, 0) << made.err;
  RunResult refused = run(patch, withByte(old, 200));
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.out.find("is not the file this patch was made for"), std::string::npos)
      << refused.out;
  RunResult patched = run(patch, old);
  EXPECT_EQ(patched.exitCode, 0) << patched.out;
  Bytes want = old;
  const char kText[] = "GUARDED";
  std::copy(kText, kText + 7, want.begin() + 0x10);
  EXPECT_EQ(readFile(dir.file("target.bin")), want);

  // The same script with the guard line of another file.
  std::string listing = "guard 5 " + std::string(64, 'a') + " 5 " + std::string(64, 'b') + "\n" +
                        "check auto\nwrite 0x10 \"GUARDED\"\n";
  writeFile(dir.file("other.txt"), Bytes(listing.begin(), listing.end()));
  args = scriptArgs(dir.file("other.txt"), dir.file(tools().patchName("other")));
  args.insert(args.end(), {"--old", t.path(dir.file("old.bin")), "--guard"});
  RunResult wrong = runPatchmaker(args);
  EXPECT_EQ(wrong.exitCode, 1);
  EXPECT_NE(wrong.err.find(":1: the guard is not that of"), std::string::npos) << wrong.err;
}

}  // namespace
