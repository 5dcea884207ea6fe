// patchmaker as a user meets it: names in any script and with blanks, the
// stub it finds by itself, and a PATCH it must not or cannot write. Run on
// the native build and, under wine, on the Windows build (see testutil.h).
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/pe_image.h"
#include "testutil.h"

namespace {

// Lines of text, whatever line ends the program used.
size_t lineCount(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

Bytes editedCopy(const Bytes& old) {
  Bytes fresh(old.begin(), old.begin() + 5000);
  Bytes inserted = {'n', 'e', 'u', ' ', 0xE4, 0xB8, 0xAD};
  fresh.insert(fresh.end(), inserted.begin(), inserted.end());
  fresh.insert(fresh.end(), old.begin() + 5000, old.end());
  fresh[20000] ^= 0x55;
  return fresh;
}

TEST(ToolPaths, NamesInAnyScriptAndWithBlanksInEveryPath) {
  TempDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  std::string dir = scratch.file("补丁 工作 Ünïcødé");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  std::string stubDir = dir + "/存根 目录";
  ASSERT_EQ(mkdir(stubDir.c_str(), 0755), 0);
  const Tools& t = tools();
  std::string stub = stubDir + "/修补 程序" + (t.windows ? ".exe" : "");
  writeFile(stub, readFile(t.stub));
  chmod(stub.c_str(), 0755);

  std::mt19937_64 rng(77);
  Bytes old = structuredBytes(rng, 60000);
  Bytes fresh = editedCopy(old);
  std::string oldPath = dir + "/旧 文件.bin";
  std::string newPath = dir + "/新 文件.bin";
  std::string patchPath = dir + "/" + t.patchName("补丁 🙂");
  std::string target = dir + "/目标 文件.bin";
  writeFile(oldPath, old);
  writeFile(newPath, fresh);
  writeFile(target, old);

  RunResult made = runPatchmaker({"create", t.path(oldPath), t.path(newPath), "-o",
                                  t.path(patchPath), "--stub", t.path(stub)});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  Bytes patch = readFile(patchPath);
  Bytes stubBytes = readFile(stub);
  ASSERT_GT(patch.size(), stubBytes.size());
  EXPECT_EQ(patchStartsWithStub(stubBytes, patch), "");

  RunResult inspected = runPatchmaker({"inspect", t.path(patchPath)});
  EXPECT_EQ(inspected.exitCode, 0) << inspected.err;
  // The name comes back as given, not in a code page that lacks its letters.
  EXPECT_NE(inspected.out.find("补丁 🙂"), std::string::npos) << inspected.out;

  RunResult verified =
      runPatchmaker({"verify", t.path(patchPath), t.path(oldPath), t.path(newPath)});
  EXPECT_EQ(verified.exitCode, 0) << verified.err;

  RunResult checked = runPatchmaker({"check", t.path(patchPath), t.path(target)});
  EXPECT_EQ(checked.exitCode, 0) << checked.err;
  EXPECT_NE(checked.out.find("目标 文件.bin is the file"), std::string::npos) << checked.out;
  // A script and its patch by such names: the listing made into a patch.
  RunResult listed = runPatchmaker({"inspect", t.path(patchPath), "--list"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  std::string script = dir + "/脚本 列表.txt";
  std::string remade = dir + "/" + t.patchName("再 补丁");
  writeFile(script, Bytes(listed.out.begin(), listed.out.end()));
  RunResult assembled = runPatchmaker(
      {"create", "--script", t.path(script), "-o", t.path(remade), "--stub", t.path(stub)});
  EXPECT_EQ(assembled.exitCode, 0) << assembled.err;
  EXPECT_TRUE(readFile(remade) == patch);

  RunResult first = runPatch(patchPath, target);
  EXPECT_EQ(first.exitCode, 0) << first.out;
  EXPECT_TRUE(readFile(target) == fresh) << "the patched file differs from NEW";
  RunResult second = runPatch(patchPath, target);
  EXPECT_EQ(second.exitCode, 0) << second.out;
  EXPECT_NE(second.out.find("was already patched"), std::string::npos) << second.out;
  EXPECT_TRUE(readFile(target) == fresh);
}

// A patch whose name holds line breaks: its listing names it in a comment
// that ends with its line, so the listing adds no command and assembles
// back into the same patch.
TEST(ToolPaths, ListingOfAPatchNamedWithLineBreaksAssemblesBack) {
  const Tools& t = tools();
  if (t.windows) GTEST_SKIP() << "Windows names hold no line breaks";
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::mt19937_64 rng(82);
  Bytes old = structuredBytes(rng, 30000);
  writeFile(dir.file("old.bin"), old);
  writeFile(dir.file("new.bin"), editedCopy(old));
  std::string patchPath = dir.file("x\nwrite 0 \"EVIL\"\n#");
  RunResult made = runPatchmaker(createArgs(dir.file("old.bin"), dir.file("new.bin"), patchPath));
  ASSERT_EQ(made.exitCode, 0) << made.err;
  RunResult listed = runPatchmaker({"inspect", t.path(patchPath), "--list"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  EXPECT_EQ(listed.out.find("\nwrite 0 \"EVIL\""), std::string::npos) << listed.out;
  std::string script = dir.file("listing.txt");
  writeFile(script, Bytes(listed.out.begin(), listed.out.end()));
  std::string remade = dir.file("remade");
  RunResult assembled = runPatchmaker(scriptArgs(script, remade));
  ASSERT_EQ(assembled.exitCode, 0) << assembled.err;
  EXPECT_TRUE(readFile(remade) == readFile(patchPath)) << listed.out;
}

// patchmaker with its temporary folder set to folder: TMPDIR here; TMP and
// TEMP on Windows, which wine sets from its registry, so they are set by
// the command interpreter that starts it (no blanks in these paths).
RunResult runWithTemporaryFolder(const std::string& folder, const std::vector<std::string>& args) {
  const Tools& t = tools();
  if (!t.windows) {
    ProcessOptions options;
    options.environment = {"TMPDIR=" + folder};
    return t.maker.run(args, options);
  }
  std::string where = t.path(folder);
  std::string line = "set TMP=" + where + "&& set TEMP=" + where + "&& " + t.path(t.patchmaker);
  for (const std::string& a : args) line += " " + a;
  std::vector<std::string> argv = t.maker.runner;
  argv.insert(argv.end(), {"cmd", "/c", line});
  return runProcess(argv);
}

// Paths of 260 characters or more, past Windows' MAX_PATH, for every file
// a command opens: the inputs, the patch, the copy verify and create
// --script --old patch in the temporary folder, and that folder itself.
// One that is missing is named, never replaced by the current folder.
TEST(ToolPaths, PathsPastMaxPathForEveryCommand) {
  const Tools& t = tools();
  TempDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  std::string dir = scratch.path();
  std::string temp = scratch.file("temp");
  ASSERT_EQ(mkdir(temp.c_str(), 0755), 0);
  for (int level = 0; t.path(dir).size() < 300 || t.path(temp).size() < 300; ++level) {
    std::string part = "/" + std::string(40, static_cast<char>('a' + level));
    dir += part;
    temp += part;
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(temp.c_str(), 0755), 0);
  }
  std::mt19937_64 rng(83);
  Bytes old = structuredBytes(rng, 40000);
  Bytes fresh = editedCopy(old);
  std::string oldPath = dir + "/old.bin";
  std::string newPath = dir + "/new.bin";
  std::string patchPath = dir + "/" + t.patchName("patch");
  writeFile(oldPath, old);
  writeFile(newPath, fresh);
  ASSERT_GE(t.path(oldPath).size(), 300u);

  RunResult made = runWithTemporaryFolder(temp, createArgs(oldPath, newPath, patchPath));
  ASSERT_EQ(made.exitCode, 0) << made.err;
  RunResult verified =
      runWithTemporaryFolder(temp, {"verify", t.path(patchPath), t.path(oldPath), t.path(newPath)});
  EXPECT_EQ(verified.exitCode, 0) << verified.err;
  EXPECT_NE(verified.out.find(" turns "), std::string::npos) << verified.out;
  RunResult checked = runWithTemporaryFolder(temp, {"check", t.path(patchPath), t.path(oldPath)});
  EXPECT_EQ(checked.exitCode, 0) << checked.err;
  EXPECT_NE(checked.out.find("old.bin is the file"), std::string::npos) << checked.out;

  RunResult listed = runPatchmaker({"inspect", t.path(patchPath), "--list"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  std::string script = dir + "/listing.txt";
  writeFile(script, Bytes(listed.out.begin(), listed.out.end()));
  std::string remade = dir + "/" + t.patchName("remade");
  std::vector<std::string> assemble = scriptArgs(script, remade);
  assemble.insert(assemble.end(), {"--old", t.path(oldPath)});
  RunResult assembled = runWithTemporaryFolder(temp, assemble);
  EXPECT_EQ(assembled.exitCode, 0) << assembled.err;
  EXPECT_TRUE(readFile(remade) == readFile(patchPath));
  EXPECT_TRUE(entriesOf(temp).empty()) << "a temporary file was left behind";

  std::string missing = temp + "/missing";
  RunResult unplaced = runWithTemporaryFolder(
      missing, {"verify", t.path(patchPath), t.path(oldPath), t.path(newPath)});
  EXPECT_EQ(unplaced.exitCode, 1) << unplaced.out;
  EXPECT_NE(unplaced.err.find("cannot create a file in " + t.path(missing) + ": "),
            std::string::npos)
      << unplaced.err;
}

// A PATCH that names an input, however it is spelled, would destroy it.
TEST(ToolPaths, PatchThatNamesAnInputIsRefused) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const Tools& t = tools();
  std::mt19937_64 rng(78);
  Bytes old = structuredBytes(rng, 20000);
  Bytes fresh = editedCopy(old);
  std::string oldPath = dir.file("old.bin");
  std::string newPath = dir.file("new.bin");
  std::string stub = dir.file(t.patchName("stub"));
  writeFile(oldPath, old);
  writeFile(newPath, fresh);
  writeFile(stub, readFile(t.stub));
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string output;
  };
  const Case cases[] = {
      {"OLD", oldPath},
      {"NEW", newPath},
      {"the stub", stub},
      {"OLD by another spelling", dir.file("sub/../old.bin")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult made = runPatchmaker({"create", t.path(oldPath), t.path(newPath), "-o",
                                    t.path(c.output), "--stub", t.path(stub)});
    EXPECT_EQ(made.exitCode, 1) << made.err;
    EXPECT_NE(made.err.find("would overwrite an input"), std::string::npos) << made.err;
    EXPECT_EQ(lineCount(made.err), 1u) << made.err;
    EXPECT_TRUE(readFile(oldPath) == old);
    EXPECT_TRUE(readFile(newPath) == fresh);
  }
}

// PATCH is written beside itself and moved into place at the end: when it
// cannot be put there, one line says so and nothing is left behind.
TEST(ToolPaths, PatchThatCannotBeWrittenLeavesNothingBehind) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::mt19937_64 rng(79);
  Bytes old = structuredBytes(rng, 20000);
  writeFile(dir.file("old.bin"), old);
  writeFile(dir.file("new.bin"), editedCopy(old));
  struct Case {
    const char* name;
    std::string output;
    std::string watched;  // the directory that must not keep a file
  };
  std::string occupied = dir.file("occupied");
  ASSERT_EQ(mkdir(occupied.c_str(), 0755), 0);
  writeFile(occupied + "/inside", Bytes{1});
  const Case cases[] = {
      {"a directory stands where PATCH goes", occupied, dir.path()},
      {"PATCH's directory does not exist", dir.file("missing/patch.exe"), dir.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> before = entriesOf(c.watched);
    RunResult made = runPatchmaker(createArgs(dir.file("old.bin"), dir.file("new.bin"), c.output));
    EXPECT_EQ(made.exitCode, 1) << made.err;
    EXPECT_EQ(lineCount(made.err), 1u) << made.err;
    EXPECT_EQ(made.err.rfind("patchmaker: ", 0), 0u) << made.err;
    EXPECT_EQ(entriesOf(c.watched), before) << "a file was left behind";
  }
  EXPECT_EQ(entriesOf(occupied), std::vector<std::string>{"inside"});
}

// Whether anyone opens one of a few FIFOs for reading while this watches:
// a reader's open waits for a writer, which this gives it at once, so a run
// that opens an input cannot hide it, nor hang on it.
class FifoWatch {
 public:
  explicit FifoWatch(std::vector<std::string> paths)
      : paths_(std::move(paths)), thread_([this] { watch(); }) {}
  ~FifoWatch() { stop(); }
  // Stops watching; whether a reader opened a FIFO.
  bool stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    return opened_;
  }

 private:
  void watch() {
    while (!stopping_) {
      for (const std::string& path : paths_) {
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
          opened_ = true;
          close(fd);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::vector<std::string> paths_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> opened_{false};
  std::thread thread_;
};

// create refuses a PATCH whose folder is missing or no folder before it
// opens an input: OLD, NEW, a script and --old FILE are FIFOs here that no
// one writes to, so opening one would show.
TEST(ToolPaths, PatchFolderIsCheckedBeforeAnyInputIsOpened) {
  const Tools& t = tools();
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // Wine opens no FIFO: there the inputs are plain files, and only the
  // message and the status are checked.
  std::vector<std::string> inputs = {dir.file("old.bin"), dir.file("new.bin"),
                                     dir.file("script.txt")};
  for (const std::string& input : inputs) {
    if (t.windows) {
      writeFile(input, bytesOf("write 0 01\n"));
    } else {
      ASSERT_EQ(mkfifo(input.c_str(), 0600), 0) << input;
    }
  }
  writeFile(dir.file("a file"), Bytes{1});
  struct Case {
    const char* name;
    std::string folder;
    const char* cause;
  };
  const Case cases[] = {
      {"a missing folder", dir.file("nowhere"), t.windows ? "" : "No such file or directory"},
      {"a file for a folder", dir.file("a file"), "not a folder"},
  };
  for (const Case& c : cases) {
    std::string output = c.folder + "/" + t.patchName("x");
    const std::vector<std::string> runs[] = {
        createArgs(inputs[0], inputs[1], output),
        {"create", "--script", t.path(inputs[2]), "--old", t.path(inputs[0]), "-o", t.path(output),
         "--stub", t.path(t.stub)},
    };
    for (const std::vector<std::string>& args : runs) {
      SCOPED_TRACE(std::string(c.name) + ": " + args[1]);
      FifoWatch watch(t.windows ? std::vector<std::string>{} : inputs);
      RunResult made = runPatchmaker(args);
      EXPECT_FALSE(watch.stop()) << "an input was opened";
      EXPECT_EQ(made.exitCode, 1) << made.err;
      EXPECT_EQ(lineCount(made.err), 1u) << made.err;
      EXPECT_NE(made.err.find("cannot write into "), std::string::npos) << made.err;
      EXPECT_NE(made.err.find(t.path(c.folder) + ": "), std::string::npos) << made.err;
      EXPECT_NE(made.err.find(c.cause), std::string::npos) << made.err;
    }
  }
}

// Another Windows program holds a file open, without sharing, for as long as
// this lives (PATCHER_HOLD_FILE, run through the patchmaker runner).
class HeldFile {
 public:
  explicit HeldFile(const std::string& path) {
    int toChild[2];
    int fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      close(toChild[1]);
      close(fromChild[0]);
      const char* holder = std::getenv("PATCHER_HOLD_FILE");
      std::string runner = tools().patchmakerRunner;
      std::string where = tools().path(path);
      execl(runner.c_str(), runner.c_str(), holder, where.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    input_ = toChild[1];
    FILE* said = fdopen(fromChild[0], "r");
    char line[64] = {};
    held_ = said != nullptr && std::fgets(line, sizeof line, said) != nullptr &&
            std::string(line).rfind("held", 0) == 0;
    if (said != nullptr) std::fclose(said);
  }
  ~HeldFile() {
    if (input_ >= 0) close(input_);  // the holder lets go and ends
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  bool held_ = false;
};

// A PATCH that another program has open cannot be replaced on Windows:
// create fails with one line, and both that file and the folder stay as
// they were.
TEST(ToolPaths, PatchHeldOpenByAnotherProgramIsNotReplaced) {
  if (!tools().windows || std::getenv("PATCHER_HOLD_FILE") == nullptr) {
    GTEST_SKIP() << "only Windows keeps an open file from being replaced";
  }
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::mt19937_64 rng(81);
  Bytes old = structuredBytes(rng, 20000);
  writeFile(dir.file("old.bin"), old);
  writeFile(dir.file("new.bin"), editedCopy(old));
  std::string patch = dir.file("patch.exe");
  Bytes previous = {'o', 'l', 'd', ' ', 'p', 'a', 't', 'c', 'h'};
  writeFile(patch, previous);
  std::vector<std::string> before = entriesOf(dir.path());
  RunResult made;
  {
    HeldFile holder(patch);
    ASSERT_TRUE(holder.held());
    std::vector<std::string> args = createArgs(dir.file("old.bin"), dir.file("new.bin"), patch);
    args.push_back("-f");  // the old patch is to be replaced
    made = runPatchmaker(args);
  }
  EXPECT_EQ(made.exitCode, 1) << made.err;
  EXPECT_EQ(lineCount(made.err), 1u) << made.err;
  EXPECT_NE(made.err.find("cannot replace"), std::string::npos) << made.err;
  EXPECT_TRUE(readFile(patch) == previous);
  EXPECT_EQ(entriesOf(dir.path()), before) << "a file was left behind";
}

// Without --stub the Windows patcher is taken: beside patchmaker (a build
// tree, the Windows zip) or in share/patcher of its installation prefix.
TEST(ToolPaths, DefaultStubIsFoundBesideOrInTheInstallationPrefix) {
  const Tools& t = tools();
  std::string programName = t.windows ? "patchmaker.exe" : "patchmaker";
  struct Layout {
    const char* name;
    std::string program;  // relative to the scratch directory
    std::string stub;
  };
  const Layout layouts[] = {
      {"beside", "zip/" + programName, "zip/patcher.exe"},
      {"installed", "usr/bin/" + programName, "usr/share/patcher/patcher.exe"},
  };
  std::mt19937_64 rng(80);
  Bytes old = structuredBytes(rng, 20000);
  Bytes fresh = editedCopy(old);
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    for (const char* sub : {"zip", "usr", "usr/bin", "usr/share", "usr/share/patcher"}) {
      mkdir(dir.file(sub).c_str(), 0755);
    }
    std::string program = dir.file(layout.program);
    writeFile(program, readFile(t.patchmaker));
    chmod(program.c_str(), 0755);
    // Any stub will do; the patch must begin with this one.
    Bytes stub = readFile(t.stub);
    writeFile(dir.file(layout.stub), stub);
    writeFile(dir.file("old.bin"), old);
    writeFile(dir.file("new.bin"), fresh);

    std::vector<std::string> version;
    if (!t.patchmakerRunner.empty()) version.push_back(t.patchmakerRunner);
    version.insert(version.end(), {program, "--version"});
    RunResult shown = runProcess(version);
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    EXPECT_NE(shown.out.find("default stub: "), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("patcher.exe"), std::string::npos) << shown.out;

    std::vector<std::string> create = version;
    create.pop_back();
    std::string patch = dir.file(t.patchName("made"));
    create.insert(create.end(), {"create", t.path(dir.file("old.bin")), t.path(dir.file("new.bin")),
                                 "-o", t.path(patch), "--no-verify"});
    RunResult made = runProcess(create);
    ASSERT_EQ(made.exitCode, 0) << made.err;
    Bytes patchBytes = readFile(patch);
    ASSERT_GT(patchBytes.size(), stub.size());
    EXPECT_EQ(patchStartsWithStub(stub, patchBytes), "");

    // Without one, create says where it looked.
    unlink(dir.file(layout.stub).c_str());
    made = runProcess(create);
    EXPECT_EQ(made.exitCode, 1);
    EXPECT_NE(made.err.find("--stub"), std::string::npos) << made.err;
  }
}

}  // namespace
