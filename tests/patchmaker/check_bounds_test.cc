// patchmaker check on patches whose work is out of proportion to their
// size, and on machines that fail it: the real executables on real files.
// A patch of a few bytes that grows the target from nothing gets "cannot
// tell" at once, a patch whose Moves carry many pieces is worked out in
// time, a legitimately large result still gets its answer, and a temporary
// folder that cannot take the copy is "the check cannot be made" (exit 2),
// never a verdict about the file. ctest gives these tests a timeout that
// the old quadratic and unbounded work overran.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "engine/sha256.h"
#include "tests/support/container_builder.h"
#include "testutil.h"

namespace {

// A patch of a stub and a hand-made container.
std::string patchOf(const TempDir& dir, const std::string& name, const Bytes& container) {
  std::string path = dir.file(tools().patchName(name));
  Bytes patch = readFile(tools().stub);
  patch.insert(patch.end(), container.begin(), container.end());
  writeFile(path, patch);
  chmod(path.c_str(), 0755);
  return path;
}

RunResult check(const std::string& patch, const std::string& file,
                const ProcessOptions& options = {}) {
  const Tools& t = tools();
  return t.maker.run({"check", t.path(patch), t.path(file), "--verbose"}, options);
}

Bytes digestOf(const Bytes& head, uint64_t fillLength, uint8_t value) {
  Sha256 hash;
  hash.update(head.data(), head.size());
  Bytes run(1 << 20, value);
  for (uint64_t left = fillLength; left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, run.size()));
    hash.update(run.data(), n);
    left -= n;
  }
  Bytes digest(kSha256Size);
  hash.finish(digest.data());
  return digest;
}

// 20,000 one-byte Writes, then 2,000 Moves of 1 MiB back and forth: each
// Move carries some 20,000 pieces.
ContainerBuilder movesOfManyWrites() {
  ContainerBuilder b;
  for (int i = 0; i < 20000; ++i) b.writeRelative(i == 0 ? 0 : 1, Bytes{static_cast<uint8_t>(i)});
  for (int i = 0; i < 2000; ++i) {
    if (i % 2 == 0) {
      b.move(0, 1 << 20, 1 << 20);
    } else {
      b.move(1 << 20, 0, 1 << 20);
    }
  }
  return b;
}

struct BoundCase {
  const char* name;
  std::function<Bytes(const Bytes& file, const TempDir& dir)> container;
  int exitCode;
  const char* says;
};

TEST(CheckBounds, AnswersWithinTheWorkTheFileAndThePatchCarry) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::mt19937_64 rng(26);
  Bytes file = randomBytes(rng, 3 << 20);
  const uint64_t kTiB16 = uint64_t{1} << 44;
  const uint64_t kOverGiB = (uint64_t{1} << 30) + (1 << 20);
  // The result the real patcher leaves, for a patch that records it.
  auto recorded = [&](ContainerBuilder commands, const std::string& name) {
    std::string target = dir.file(name + ".target");
    writeFile(target, file);
    ContainerBuilder without = commands;
    std::string plain = patchOf(dir, name + "-plain", without.end().build());
    EXPECT_EQ(runPatch(plain, target).exitCode, 0);
    Bytes result = readFile(target);
    return commands.check(0, result.size(), sha256Of(result)).end().build();
  };
  const BoundCase cases[] = {
      {"a Move of nothing, a Resize to 16 TiB and a digest over it",
       [&](const Bytes&, const TempDir&) {
         return ContainerBuilder()
             .move(0, 0, 0)
             .resize(kTiB16)
             .check(0, kTiB16, Bytes(32, 0xAB))
             .end()
             .build();
       },
       1, "mostly zeros beyond the"},
      {"a Resize past the file by a GiB of zeros from nothing",
       [&](const Bytes& f, const TempDir&) {
         uint64_t size = f.size() + kOverGiB;
         return ContainerBuilder()
             .resize(size)
             .check(0, size, digestOf(f, kOverGiB, 0))
             .end()
             .build();
       },
       1, "cannot tell whether"},
      {"a Fill of a GiB after the file, which the patch itself brings",
       [&](const Bytes& f, const TempDir&) {
         uint64_t size = f.size() + kOverGiB;
         return ContainerBuilder()
             .fill(f.size(), kOverGiB, 0x5A)
             .check(0, size, digestOf(f, kOverGiB, 0x5A))
             .end()
             .build();
       },
       0, "is the file"},
      {"20,000 Writes moved 2,000 times",
       [&](const Bytes&, const TempDir&) { return recorded(movesOfManyWrites(), "moves"); }, 0,
       "is the file"},
  };
  std::string target = dir.file("file.bin");
  writeFile(target, file);
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string patch = patchOf(dir, "patch", c.container(file, dir));
    RunResult r = check(patch, target);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_TRUE(fileSize(target) == file.size() && readFile(target) == file);
  }
}

// Writes to every other byte of the file's first 2 * count bytes: held
// before a Move, they outgrow the memory the simulation may take, and
// check patches a temporary copy with the engine instead.
ContainerBuilder manyHeldWrites(int count) {
  ContainerBuilder b;
  for (int i = 0; i < count; ++i) b.writeRelative(i == 0 ? 0 : 1, Bytes{static_cast<uint8_t>(i)});
  b.move(0, 0, 1);
  return b;
}

// A folder for temporary files that holds room bytes: a tmpfs of that
// size where this process may mount one, else an ordinary folder with the
// file size limit at room.
class SmallFolder {
 public:
  SmallFolder(const std::string& path, uint64_t room) : path_(path) {
    mkdir(path.c_str(), 0700);
    std::string size = "size=" + std::to_string(room);
    mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, size.c_str()) == 0;
    if (!mounted_) options_.fileSizeLimit = room;
    options_.environment = {"TMPDIR=" + path};
  }
  ~SmallFolder() {
    if (mounted_) umount(path_.c_str());
  }
  const ProcessOptions& options() const { return options_; }
  const char* kind() const { return mounted_ ? "a full tmpfs" : "a file size limit"; }

 private:
  std::string path_;
  bool mounted_ = false;
  ProcessOptions options_;
};

struct MachineCase {
  const char* name;
  std::vector<std::string> args;
  int exitCode;
};

// The copy of the file fits in the temporary folder, the patched copy does
// not: no verdict about the file, and no file left there.
TEST(CheckBounds, ATemporaryFolderThatCannotTakeTheCopyIsNoVerdict) {
  if (tools().windows) GTEST_SKIP() << "no tmpfs nor file size limit for the Windows tools";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::mt19937_64 rng(2026);
  const uint64_t kGrowth = 4 << 20;
  Bytes old = randomBytes(rng, 1 << 20);
  writeFile(dir.file("old.bin"), old);
  Bytes fresh = old;
  fresh.resize(old.size() + kGrowth, 0x33);
  writeFile(dir.file("new.bin"), fresh);
  ContainerBuilder held = manyHeldWrites(400000);
  std::string big = patchOf(
      dir, "big",
      held.fill(old.size(), kGrowth, 0x33).check(0, fresh.size(), Bytes(32, 0xCD)).end().build());
  writeFile(dir.file("grow.txt"), bytesOf("fill 0x100000 0x400000 0x33\n"));
  std::string grown = dir.file("grow");
  ASSERT_EQ(runPatchmaker(scriptArgs(dir.file("grow.txt"), grown)).exitCode, 0);
  std::vector<std::string> script = scriptArgs(dir.file("grow.txt"), dir.file("out"));
  script.insert(script.end(), {"--old", dir.file("old.bin")});

  SmallFolder tmp(dir.file("tmp"), old.size() + (512 << 10));
  const MachineCase cases[] = {
      {"check, on a copy", {"check", big, dir.file("old.bin")}, 2},
      {"create --script --old, on a copy", script, 1},
      {"verify, on a copy", {"verify", grown, dir.file("old.bin"), dir.file("new.bin")}, 1},
  };
  for (const MachineCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + tmp.kind());
    RunResult r = tools().maker.run(c.args, tmp.options());
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_NE(r.err.find("cannot patch a temporary copy of " + dir.file("old.bin") + " in " +
                         dir.file("tmp")),
              std::string::npos)
        << r.err;
    for (const char* verdict : {"16 TiB", "does not turn", "is not the file", "internal error"}) {
      EXPECT_EQ((r.out + r.err).find(verdict), std::string::npos) << r.out << r.err;
    }
    EXPECT_EQ(entriesOf(dir.file("tmp")), std::vector<std::string>{});
  }
  EXPECT_TRUE(readFile(dir.file("old.bin")) == old);
}

// Without a result digest there is nothing to compare a result with: the
// copy check would patch is not even made, and the answer is the
// simulation's.
TEST(CheckBounds, APatchWithoutAResultDigestCannotTellOnEveryPath) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::mt19937_64 rng(27);
  Bytes file = randomBytes(rng, 1 << 20);
  writeFile(dir.file("file.bin"), file);
  const struct {
    const char* name;
    Bytes container;
  } cases[] = {
      {"worked out", ContainerBuilder().writeAbsolute(10, Bytes{1, 2, 3}).end().build()},
      {"too many pieces to work out", manyHeldWrites(400000).end().build()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string patch = patchOf(dir, "patch", c.container);
    RunResult r = check(patch, dir.file("file.bin"));
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("cannot tell whether"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("carries no result digest"), std::string::npos) << r.out;
  }
}

}  // namespace
