// patchmaker check and create --script as a user meets them: the real
// executables on real files (under wine, the Windows patchmaker and
// patcher; see testutil.h). check must tell the file a patch was made for
// from every other, never change it, and say when it cannot tell; a script
// must give a patch the real patcher applies, and a listing must give back
// the patch it was listed from.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tests/support/container_builder.h"
#include "testutil.h"

namespace {

// The vector is taken by value, so the caller's copy stays untouched and one source can yield
// several altered files.
Bytes withByte(Bytes b, size_t at, uint8_t value) {
  b[at] = value;
  return b;
}

Bytes joined(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Without verbose only the one-line verdict reaches stdout; with --verbose the tests also read the
// details on stderr.
RunResult check(const std::string& patch, const std::string& file, bool verbose = false) {
  const Tools& t = tools();
  std::vector<std::string> args = {"check", t.path(patch), t.path(file)};
  if (verbose) args.push_back("--verbose");
  return runPatchmaker(args);
}

// A patch of a stub and a hand-made container.
std::string patchOf(const TempDir& dir, const std::string& name, const Bytes& container) {
  // The container is appended straight after the stub's bytes, and the file is made executable so
  // runPatch can start it.
  std::string path = dir.file(tools().patchName(name));
  Bytes patch = readFile(tools().stub);
  patch.insert(patch.end(), container.begin(), container.end());
  writeFile(path, patch);
  chmod(path.c_str(), 0755);
  return path;
}

// The same file gets two expectations because the guarded patch can refuse a file that the plain
// one would simply patch into another result.
struct FileCase {
  const char* name;
  Bytes content;
  // What check says of a guarded patch (as create makes it) and of a plain
  // one (--plain).
  int guardedExit;
  const char* guardedSays;
  int plainExit;
  const char* plainSays;
};

TEST(CheckTool, TellsTheFileThePatchWasMadeForFromEveryOther) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::mt19937_64 rng(31);
  // NEW is OLD with 300 random bytes inserted at 20000 and one byte flipped at 40000, which is
  // OLD's byte 39700 moved by the insertion, so there are two separate edits.
  Bytes old = structuredBytes(rng, 60000);
  Bytes fresh(old.begin(), old.begin() + 20000);
  Bytes inserted = randomBytes(rng, 300);
  fresh.insert(fresh.end(), inserted.begin(), inserted.end());
  fresh.insert(fresh.end(), old.begin() + 20000, old.end());
  fresh[40000] ^= 0x5A;
  writeFile(dir.file("old.bin"), old);
  writeFile(dir.file("new.bin"), fresh);
  std::string guarded = dir.file(tools().patchName("patch"));
  std::string plain = dir.file(tools().patchName("plain"));
  // Both patches come from the same OLD and NEW; only the plain one gets --plain, so any
  // difference in verdict comes from the guard alone.
  for (const std::string& patch : {guarded, plain}) {
    std::vector<std::string> args = createArgs(dir.file("old.bin"), dir.file("new.bin"), patch);
    if (patch == plain) args.push_back("--plain");
    RunResult made = runPatchmaker(args);
    ASSERT_EQ(made.exitCode, 0) << made.err;
  }

  // Shared ending for every file the guarded patch turns away before patching.
  const char* kRefused = "was made for: the patch refuses it and leaves it as it is";
  const std::vector<FileCase> cases = {
      {"OLD", old, 0, "is the file", 0, "is the file"},
      {"NEW", fresh, 0, "is patched already", 0, "is patched already"},
      // A byte the patch neither writes nor checks: the result differs, and
      // a guarded patch refuses the file outright.
      {"OLD with one byte changed far from every edit", withByte(old, 5000, old[5000] ^ 1), 1,
       kRefused, 1, "would give another result"},
      // The check block cannot see a byte outside its regions; the result
      // digest can.
      {"NEW with one byte changed far from every edit", withByte(fresh, 1000, fresh[1000] ^ 1), 1,
       "looks patched but differs from the file", 1, "looks patched but differs from the file"},
      {"NEW with a byte more", joined(fresh, {0}), 1, "; the patch refuses it", 1,
       "looks patched but differs from the file"},
      {"OLD cut short", Bytes(old.begin(), old.begin() + 59000), 1, kRefused, 1,
       "would give another result"},
      {"an empty file", Bytes{}, 1, kRefused, 1, "would give another result"},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = dir.file("file.bin");
    writeFile(file, c.content);
    // Both contents and mtime are compared afterwards, because check must neither write the file
    // nor touch it.
    struct stat before;
    ASSERT_EQ(stat(file.c_str(), &before), 0);
    for (const std::string& patch : {guarded, plain}) {
      SCOPED_TRACE(patch);
      bool isGuarded = patch == guarded;
      RunResult r = check(patch, file, true);
      EXPECT_EQ(r.exitCode, isGuarded ? c.guardedExit : c.plainExit) << r.out << r.err;
      EXPECT_NE(r.out.find(isGuarded ? c.guardedSays : c.plainSays), std::string::npos) << r.out;
      // Exactly one line on stdout even with --verbose: the verdict alone, with every detail sent
      // to stderr.
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    }
    EXPECT_TRUE(readFile(file) == c.content) << "check changed the file";
    struct stat after;
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(before.st_mtime, after.st_mtime);
  }
  // NEW with a byte appended is 60301 bytes against a recorded 60300, so the size alone settles it
  // and nothing more has to be read.
  std::string patch = plain;
  // A file that holds the check block but is longer than the recorded
  // result needs no reading to tell.
  writeFile(dir.file("file.bin"), joined(fresh, {0}));
  RunResult longer = check(patch, dir.file("file.bin"), true);
  EXPECT_NE(longer.err.find("holds every region of the check block"), std::string::npos)
      << longer.err;
  EXPECT_NE(
      longer.err.find("has " + std::to_string(fresh.size() + 1) + " bytes, the recorded result " +
                      std::to_string(fresh.size()) + ": nothing more to read"),
      std::string::npos)
      << longer.err;
  // What it did: OLD's result was worked out, not written.
  writeFile(dir.file("file.bin"), old);
  // Checking OLD with the plain patch, where the verbose log must show that the result was
  // computed in memory and never written to disk.
  RunResult verbose = check(patch, dir.file("file.bin"), true);
  EXPECT_NE(verbose.err.find("without writing anything"), std::string::npos) << verbose.err;
  // The Writes after the Moves went into the hash, not into the pieces.
  EXPECT_NE(verbose.err.find("Writes and Fills after them streamed"), std::string::npos)
      << verbose.err;
  EXPECT_NE(verbose.err.find("the recorded result: " + std::to_string(fresh.size()) + " bytes"),
            std::string::npos)
      << verbose.err;
  // The listing shows only the files the test made: check leaves no temporary copy behind in the
  // folder.
  EXPECT_EQ(entriesOf(dir.path()),
            (std::vector<std::string>{"file.bin", "new.bin", "old.bin", tools().patchName("patch"),
                                      tools().patchName("plain")}));
}

// "check auto" with no --old gives a patch without a result digest, so check cannot tell on OLD;
// once the patch has actually run, the file is recognised as patched.
TEST(CheckTool, PatchWithoutResultDigestCannotTell) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::mt19937_64 rng(32);
  Bytes old = structuredBytes(rng, 4000);
  writeFile(dir.file("old.bin"), old);
  writeFile(dir.file("fix.txt"), bytesOf("check auto\nwrite 0x10 \"fixed!\"\n"));
  std::string patch = dir.file(tools().patchName("patch"));
  RunResult made = runPatchmaker(scriptArgs(dir.file("fix.txt"), patch));
  ASSERT_EQ(made.exitCode, 0) << made.err;
  // The creator warns about check auto without --old but still makes the patch, with exit 0.
  EXPECT_NE(made.err.find("check auto without --old"), std::string::npos) << made.err;

  RunResult r = check(patch, dir.file("old.bin"));
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.out.find("cannot tell"), std::string::npos) << r.out;

  writeFile(dir.file("target.bin"), old);
  RunResult applied = runPatch(patch, dir.file("target.bin"));
  ASSERT_EQ(applied.exitCode, 0) << applied.out;
  r = check(patch, dir.file("target.bin"));
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("is patched already"), std::string::npos) << r.out;
}

// The container is kept as a builder and built inside the loop, so each case can end its command
// stream however it needs.
struct FailCase {
  const char* name;
  ContainerBuilder container;
  const char* says;
};

TEST(CheckTool, RunsThatWouldFailAndUsageErrors) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string file = dir.file("file.bin");
  writeFile(file, Bytes(100, 7));
  const Bytes digest(32, 0);
  // By these expectations the first command sits at container offset 16 and a one-byte Write ends
  // at 20; a Move of 2^62 bytes to 2^62 reaches exactly 2^63.
  std::vector<FailCase> cases = {
      {"an unknown command", ContainerBuilder().writeAbsolute(0, Bytes{1}).raw(Bytes{0x05}),
       "would fail (unknown command 05 at container offset 20)"},
      {"a Move to 2^63",
       ContainerBuilder().move(0, uint64_t{1} << 62, uint64_t{1} << 62).check(0, 100, digest).end(),
       "would fail (the command at container offset 16 reaches past 16 TiB"},
      {"a Resize past 16 TiB",
       ContainerBuilder().resize(uint64_t{1} << 45).check(0, 0, digest).end(),
       "would fail (the command at container offset 16 reaches past 16 TiB"},
      {"a stream cut short", ContainerBuilder().writeAbsolute(0, Bytes{1}).raw(Bytes{0x10, 0x00}),
       "would fail (the command stream is cut short at container offset 20)"},
      {"a newer version", ContainerBuilder().version(1, 1, 0).end(),
       "would fail (its container is version 1.1.0"},
  };
  // Every run that would fail is a verdict about the file: exit 1 with the reason on stdout, not a
  // usage error.
  for (FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string patch = patchOf(dir, "failing", c.container.build());
    RunResult r = check(patch, file);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
  }

  std::string patch = patchOf(dir, "good", ContainerBuilder().end().build());
  const Tools& t = tools();
  struct Usage {
    std::vector<std::string> args;
    const char* says;
  };
  // Wrong argument counts, an unknown option, a missing file and a file with no patch in it all
  // count as usage errors.
  const std::vector<Usage> usages = {
      {{"check", t.path(patch)}, "check needs PATCH and FILE"},
      {{"check", t.path(patch), t.path(file), t.path(file)}, "check needs PATCH and FILE"},
      {{"check", "--quiet", t.path(patch), t.path(file)}, "unknown option --quiet"},
      {{"check", t.path(patch), t.path(dir.file("missing.bin"))}, "missing.bin"},
      {{"check", t.path(file), t.path(file)}, "carries no patch"},
  };
  // Each usage error exits 2, writes its message to stderr and leaves stdout empty.
  for (const Usage& u : usages) {
    SCOPED_TRACE(u.says);
    RunResult r = runPatchmaker(u.args);
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(u.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// Moves that copy pieces onto each other multiply them; the simulation
// shares them and works the result out without a copy (one past its
// memory is patched on a copy: check_bounds_test.cc).
TEST(CheckTool, MovesThatMultiplyPiecesAreWorkedOutWithoutACopy) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  ContainerBuilder commands;
  // Sixteen one-byte Writes at the even offsets 0 to 30, each byte different, so every piece can
  // be told apart.
  for (int i = 0; i < 16; ++i) commands.writeAbsolute(2 * i, Bytes{static_cast<uint8_t>(i + 1)});
  uint64_t span = 32;
  // Each Move copies [0, span) onto span and doubles the span: 32, 64 and so on, until after nine
  // Moves the result is 32 * 2^9 = 16384 bytes, the figure the log must report.
  for (int i = 0; i < 9; ++i, span *= 2) commands.move(0, span, span);
  // Copied before the check is added, so the plain patch carries the same commands with no digest
  // and can run to produce the reference result.
  ContainerBuilder without = commands;
  std::string file = dir.file("file.bin");
  writeFile(file, Bytes(32, 0xEE));
  // The result, from the real patcher.
  std::string target = dir.file("target.bin");
  writeFile(target, Bytes(32, 0xEE));
  std::string plain = patchOf(dir, "plain", without.end().build());
  ASSERT_EQ(runPatch(plain, target).exitCode, 0);
  Bytes result = readFile(target);
  ASSERT_EQ(result.size(), span);
  // The guarded patch records the digest of what the real patcher produced, so "is the file" means
  // the simulation matched it.
  std::string patch =
      patchOf(dir, "patch", commands.check(0, result.size(), sha256Of(result)).end().build());

  RunResult r = check(patch, file, true);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("is the file"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("worked out the result from"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("16384 bytes"), std::string::npos) << r.err;
  // The file is unchanged and no temporary file is left, which shows the result was computed
  // without patching a copy.
  EXPECT_TRUE(readFile(file) == Bytes(32, 0xEE));
  EXPECT_EQ(entriesOf(dir.path()),
            (std::vector<std::string>{"file.bin", tools().patchName("patch"),
                                      tools().patchName("plain"), "target.bin"}));
}

// The bytes a script's commands leave in old: Writes, a Fill, a Resize.
Bytes scripted(Bytes b) {
  // Puts the text at 0x100 to 0x109 and its terminating 00 at 0x10A; "+4" counts from 0x10B, so EB
  // 05 land at 0x10F and 0x110.
  const std::string text = "fixed text";
  std::copy(text.begin(), text.end(), b.begin() + 0x100);
  b[0x100 + text.size()] = 0;
  b[0x100 + text.size() + 1 + 4] = 0xEB;
  b[0x100 + text.size() + 1 + 5] = 0x05;
  // 64 bytes of 0x90 from 0x800 up to 0x840.
  std::fill(b.begin() + 0x800, b.begin() + 0x840, 0x90);
  // OLD is 4096 bytes, so growing to 5000 appends zeros, and the result digest covers all 5000
  // bytes.
  b.resize(5000, 0);
  return b;
}

// The Resize first: the Fill, last, ends on the byte a region of check auto
// watches.
const char kScript[] =
    "# a hand-made fix\n"
    "check auto\n"
    "resize 5000\n"
    "write 0x100 \"fixed text\" 00   # the message\n"
    "write +4 EB 05                 # the jump\n"
    "fill 0x800 64 0x90\n";

TEST(ScriptTool, ScriptPatchTurnsOldIntoItsResultAndListsBack) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const Tools& t = tools();
  std::mt19937_64 rng(33);
  Bytes old = structuredBytes(rng, 4096);
  writeFile(dir.file("old.bin"), old);
  writeFile(dir.file("fix.txt"), bytesOf(kScript));
  std::string patch = dir.file(t.patchName("patch"));
  std::vector<std::string> args = scriptArgs(dir.file("fix.txt"), patch);
  // --stats makes create report the result digest's span and whether the patch was verified
  // against OLD.
  args.insert(args.end(), {"--old", t.path(dir.file("old.bin")), "--stats"});
  RunResult made = runPatchmaker(args);
  ASSERT_EQ(made.exitCode, 0) << made.err;
  EXPECT_NE(made.err.find("result digest: over 5000 bytes"), std::string::npos) << made.err;
  EXPECT_NE(made.err.find("verified: yes"), std::string::npos) << made.err;

  RunResult r = check(patch, dir.file("old.bin"));
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("is the file"), std::string::npos) << r.out;

  std::string target = dir.file("target.bin");
  writeFile(target, old);
  // Run twice: the first run must leave exactly the script's bytes, and the second must see the
  // file as patched already and succeed.
  RunResult first = runPatch(patch, target);
  EXPECT_EQ(first.exitCode, 0) << first.out;
  EXPECT_TRUE(readFile(target) == scripted(old)) << "the patched file is not the script's";
  RunResult second = runPatch(patch, target);
  EXPECT_EQ(second.exitCode, 0);
  EXPECT_NE(second.out.find("was already patched"), std::string::npos) << second.out;

  // The listing gives back the same patch, without --old: its check block
  // and result digest are lines of their own now.
  RunResult listed = runPatchmaker({"inspect", t.path(patch), "--list"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find("write 0x100 \"fixed text\" 00"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("# result digest"), std::string::npos) << listed.out;
  // Feeding the listing back in as a script, with no --old, must give the patch back byte for
  // byte.
  writeFile(dir.file("listed.txt"), bytesOf(listed.out));
  std::string again = dir.file(t.patchName("again"));
  RunResult remade = runPatchmaker(scriptArgs(dir.file("listed.txt"), again));
  ASSERT_EQ(remade.exitCode, 0) << remade.err;
  EXPECT_TRUE(readFile(again) == readFile(patch)) << "the listing does not give the patch back";
}

struct ScriptFailure {
  const char* name;
  std::string script;
  std::vector<std::string> extra;
  const char* says;
};

TEST(ScriptTool, RefusedScriptsLeaveNoPatch) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const Tools& t = tools();
  std::mt19937_64 rng(34);
  Bytes old = structuredBytes(rng, 3000);
  writeFile(dir.file("old.bin"), old);
  // Lowercase hex SHA-256 of OLD's bytes 16 to 47, so "check 16 32" names a region OLD already
  // matches.
  Bytes region(old.begin() + 16, old.begin() + 48);
  std::string oldDigest;
  for (uint8_t b : sha256Of(region)) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", b);
    oldDigest += pair;
  }
  char firstByte[3];
  // OLD's own first byte in uppercase hex, so "write 0" changes nothing in OLD.
  std::snprintf(firstByte, sizeof firstByte, "%02X", old[0]);
  // A byte OLD does not hold at 0x10, and the digest of it alone.
  char other[3];
  // OLD's byte at 0x10 with every bit flipped, so it is sure to differ, along with the digest of
  // that single byte.
  std::snprintf(other, sizeof other, "%02X", static_cast<uint8_t>(old[0x10] ^ 0xFF));
  std::string otherDigest;
  for (uint8_t b : sha256Of(Bytes{static_cast<uint8_t>(old[0x10] ^ 0xFF)})) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", b);
    otherDigest += pair;
  }
  // The region covers only the first of two Writes, so a run that stopped between them would
  // already match it.
  const std::string regionOnFirstWrite =
      "check 0x10 1 " + otherDigest + "\nwrite 0x10 " + other + "\nwrite 0x20 01 02\n";
  const std::string moveAfterWrite = "write 0x10 AA\nwrite +1 BB\nmove 0 0x100 16\n";
  const std::vector<ScriptFailure> cases = {
      {"a Move after a Write",
       moveAfterWrite,
       {},
       "fix.txt:3:1: a Move after a Write: expected every Move before the first Write"},
      {"a syntax error",
       "write 0x10 AA\nwrite 0x20 \"open\n",
       {},
       "fix.txt:2:12: expected a closing \""},
      {"a check block OLD already matches",
       "check 16 32 " + oldDigest + "\nwrite 16 01\n",
       {"--old", t.path(dir.file("old.bin"))},
       "would take it for patched"},
      {"a result digest that is not OLD's",
       "write 0 01\ncheck 0 3000 " + std::string(64, '0') + "\n",
       {"--old", t.path(dir.file("old.bin"))},
       "fix.txt:2: the result digest is not that of"},
      {"check auto where OLD holds every byte",
       "check auto\nwrite 0 " + std::string(firstByte) + "\n",
       {"--old", t.path(dir.file("old.bin"))},
       "already holds every byte"},
      // A run stopped after the first Write, or before the Resize, would be
      // taken for patched.
      {"a region on a Write before the last",
       regionOnFirstWrite,
       {"--old", t.path(dir.file("old.bin"))},
       "fix.txt:2: a run that stops in or after this command leaves"},
      {"a Resize that grows after every Write",
       "check auto\nwrite 0x10 " + std::string(other) + "\nresize 5000\n",
       {"--old", t.path(dir.file("old.bin"))},
       "fix.txt:2: a run that stops in or after this command leaves"},
      {"a patch that would fail on OLD",
       "write 0x7FFFFFFFFFFFFFFF 01 02\n",
       {"--old", t.path(dir.file("old.bin")), "--allow-unsafe"},
       "would fail: a command reaches past 16 TiB, where file systems end, or 2^63"},
      {"a result no file system holds",
       "write 0x7FFFFFFFFFFFFFF0 01\n",
       {"--old", t.path(dir.file("old.bin"))},
       "would fail: a command reaches past 16 TiB"},
  };
  // Each refused script exits 1 with its reason on stderr, and the folder holds only fix.txt and
  // old.bin, so no patch file is left behind.
  for (const ScriptFailure& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir.file("fix.txt"), bytesOf(c.script));
    std::vector<std::string> args = scriptArgs(dir.file("fix.txt"), dir.file(t.patchName("patch")));
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    RunResult r = runPatchmaker(args);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"fix.txt", "old.bin"}));
  }
  // Unsafe commands pass when asked for.
  writeFile(dir.file("fix.txt"), bytesOf(moveAfterWrite));
  std::vector<std::string> args = scriptArgs(dir.file("fix.txt"), dir.file(t.patchName("patch")));
  // --allow-unsafe lets the Move after a Write through.
  args.push_back("--allow-unsafe");
  RunResult allowed = runPatchmaker(args);
  EXPECT_EQ(allowed.exitCode, 0) << allowed.err;
  // So does a check block that a stopped run would hold, with a warning.
  writeFile(dir.file("fix.txt"), bytesOf(regionOnFirstWrite));
  // args still carries --allow-unsafe; adding --old and --force lets the region over the first
  // Write through, but only with the warning.
  args.insert(args.end(), {"--old", t.path(dir.file("old.bin")), "--force"});
  RunResult warned = runPatchmaker(args);
  EXPECT_EQ(warned.exitCode, 0) << warned.err;
  EXPECT_NE(warned.err.find("fix.txt:2: a run that stops in or after this command leaves"),
            std::string::npos)
      << warned.err;
  // The same fix with its region on the byte written last passes as it is.
  writeFile(dir.file("fix.txt"),
            bytesOf("check auto\nwrite 0x10 " + std::string(other) + "\nwrite 0x20 01 02\n"));
  // With the region on the byte written last there is nothing to warn about, so stderr must be
  // empty.
  std::vector<std::string> safe = scriptArgs(dir.file("fix.txt"), dir.file(t.patchName("patch")));
  safe.insert(safe.end(), {"--old", t.path(dir.file("old.bin")), "-f"});
  RunResult passed = runPatchmaker(safe);
  EXPECT_EQ(passed.exitCode, 0) << passed.err;
  EXPECT_EQ(passed.err, "");
  // Options that do not go together.
  RunResult mixed =
      runPatchmaker({"create", t.path(dir.file("old.bin")), "--script", t.path(dir.file("fix.txt")),
                     "-o", t.path(dir.file(t.patchName("other")))});
  // OLD given alongside --script is a usage error, exit 2.
  EXPECT_EQ(mixed.exitCode, 2) << mixed.err;
}

}  // namespace
