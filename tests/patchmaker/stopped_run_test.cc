// A first run of a patch that stops part way, as a user meets it with the
// real executables: a disk that fills up (a file size limit), a fault after
// each command in turn (the command after it made unknown), Ctrl+C and a
// closed console (SIGINT and SIGKILL to the running patcher). Whatever the
// stopped run left, the second run never says the file was already
// patched, and patchmaker check never calls it patched; where check says
// patching it gives the recorded result, the second run does give NEW. A
// guarded patch (as create makes it) refuses the file outright, and check
// says so; a plain one (--plain) relies on its check block alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/stopped_runs.h"
#include "testutil.h"

namespace {

constexpr size_t kMiB = 1u << 20;

Bytes joined(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The parameter: whether the patches are plain.
class StoppedRun : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { ASSERT_FALSE(dir.path().empty()); }

  void makePatch(const Bytes& oldBytes, const Bytes& freshBytes) {
    old = oldBytes;
    fresh = freshBytes;
    writeFile(dir.file("old.bin"), old);
    writeFile(dir.file("new.bin"), fresh);
    std::vector<std::string> args = createArgs(dir.file("old.bin"), dir.file("new.bin"), patch);
    if (GetParam()) args.push_back("--plain");
    args.push_back("-f");  // one patch path for every case
    RunResult made = runPatchmaker(args);
    ASSERT_EQ(made.exitCode, 0) << made.err;
  }

  // The first run stopped and left target: neither check nor the second
  // run may take it for patched unless it is NEW.
  void expectNotTakenForPatched(const std::string& how) {
    SCOPED_TRACE(how);
    Bytes left = readFile(target);
    RunResult checked = runPatchmaker({"check", tools().path(patch), tools().path(target)});
    RunResult second = runPatch(patch, target);
    if (left == fresh) {  // stopped after its last byte landed
      EXPECT_NE(second.out.find("was already patched"), std::string::npos) << second.out;
      return;
    }
    if (left == old) {  // stopped before its first byte landed
      EXPECT_EQ(checked.exitCode, 0) << checked.out;
      EXPECT_EQ(second.exitCode, 0) << second.out;
      EXPECT_TRUE(readFile(target) == fresh);
      return;
    }
    ++stoppedShort;
    if (!GetParam()) {
      // Guarded: refused, and left as the stopped run left it.
      EXPECT_EQ(checked.exitCode, 1) << checked.out << checked.err;
      EXPECT_NE(checked.out.find("the patch refuses it"), std::string::npos) << checked.out;
      EXPECT_EQ(second.exitCode, 1) << second.out;
      EXPECT_TRUE(second.out.find("is not the file this patch was made for") != std::string::npos ||
                  second.out.find("looks patched but differs from the patched file") !=
                      std::string::npos)
          << second.out;
      EXPECT_TRUE(readFile(target) == left) << "a refused file was changed";
      return;
    }
    EXPECT_EQ(checked.out.find("patched already"), std::string::npos) << checked.out;
    EXPECT_EQ(second.out.find("was already patched"), std::string::npos) << second.out;
    // check passes only a file that patching turns into NEW.
    if (checked.exitCode == 0) {
      EXPECT_NE(checked.out.find("was made for"), std::string::npos) << checked.out;
      EXPECT_EQ(second.exitCode, 0) << second.out;
      EXPECT_TRUE(readFile(target) == fresh) << "check passed a file patching does not fix";
    } else {
      EXPECT_EQ(checked.exitCode, 1) << checked.out << checked.err;
    }
  }

  // The first run under a file size limit, as on a disk that fills up.
  void runLimited(uint64_t limit) {
    writeFile(target, old);
    std::vector<std::string> argv;
    if (!tools().patchRunner.empty()) argv.push_back(tools().patchRunner);
    argv.push_back(patch);
    argv.push_back(tools().path(target));
    ProcessOptions options;
    options.fileSizeLimit = limit;
    ProcessResult first = runProcess(argv, options);
    EXPECT_EQ(first.exitCode, 1) << first.out;
    EXPECT_NE(first.out.find("ERROR: write file"), std::string::npos) << first.out;
  }

  TempDir dir;
  std::string patch = dir.file(tools().patchName("patch"));
  std::string target = dir.file("target.bin");
  Bytes old;
  Bytes fresh;
  int stoppedShort = 0;
};

// The pair of the report: 16 bytes changed and 3 MiB appended, the disk
// full at several points of the appended part and of a large Move.
TEST_P(StoppedRun, DiskFullThenRunAgain) {
  if (tools().windows) GTEST_SKIP() << "no file size limit under the emulator";
  std::mt19937_64 rng(41);
  Bytes base = randomBytes(rng, kMiB);
  Bytes changed = base;
  for (size_t i = 0; i < 16; ++i) changed[(i * 65599 + 7) % changed.size()] ^= 0x5A;
  const struct {
    const char* name;
    Bytes old;
    Bytes fresh;
    std::vector<uint64_t> limits;
  } cases[] = {
      {"16 bytes changed, 3 MiB appended",
       base,
       joined(changed, randomBytes(rng, 3 * kMiB)),
       {kMiB + 100000, 2 * kMiB, 3993600, 4 * kMiB - 1}},
      // A Move of 2 MiB upward, in pieces from the top: the limit cuts the
      // first one, or leaves out only its last byte.
      {"64 KiB inserted before 2 MiB",
       joined(base, base),
       joined(randomBytes(rng, 64 << 10), joined(base, base)),
       {2 * kMiB + 5000, 2 * kMiB + (64 << 10) - 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(makePatch(c.old, c.fresh));
    for (uint64_t limit : c.limits) {
      runLimited(limit);
      expectNotTakenForPatched("limit " + std::to_string(limit));
    }
  }
  EXPECT_GT(stoppedShort, 0);
}

// A fault after the k-th command for every k: the command after it made
// unknown, the run ends there with the commands before it applied.
TEST_P(StoppedRun, FaultAfterEveryCommand) {
  std::mt19937_64 rng(43);
  Bytes base = structuredBytes(rng, 200000);
  Bytes edited = base;
  edited.erase(edited.begin() + 10000, edited.begin() + 30000);  // a block deleted
  std::swap_ranges(edited.begin() + 50000, edited.begin() + 58000,
                   edited.begin() + 120000);  // two blocks swapped
  for (size_t i = 40000; i < 170000; i += 9973) edited[i] ^= 0x33;
  edited.resize(170000);  // the end cut off
  ASSERT_NO_FATAL_FAILURE(makePatch(base, edited));
  Bytes patchBytes = readFile(patch);
  std::vector<uint64_t> commands = stops::commandOffsets(patchBytes, readFile(tools().stub).size());
  ASSERT_GE(commands.size(), 5u) << "a patch of Moves, Writes and a Resize";
  std::string faulty = dir.file(tools().patchName("faulty"));
  for (size_t k = 0; k + 1 < commands.size(); ++k) {
    Bytes broken = patchBytes;
    broken[commands[k]] = 0x7F;  // unknown: the run stops after k commands
    writeFile(faulty, broken);
    chmod(faulty.c_str(), 0755);
    writeFile(target, old);
    RunResult first = runPatch(faulty, target);
    EXPECT_EQ(first.exitCode, 1) << first.out;
    EXPECT_NE(first.out.find("unknown patch command 7F"), std::string::npos) << first.out;
    expectNotTakenForPatched("after " + std::to_string(k) + " commands");
  }
  EXPECT_GT(stoppedShort, 0);
}

// Ctrl+C (SIGINT) and a closed console (SIGKILL stands in for it) while the
// patcher runs: the signal comes late, once the target has grown through
// most of a long Fill, where the patch is nearly done.
TEST_P(StoppedRun, InterruptedProcess) {
  if (tools().windows) GTEST_SKIP() << "signals go to the native patcher";
  std::mt19937_64 rng(47);
  Bytes base = randomBytes(rng, kMiB);
  Bytes changed = base;
  for (size_t i = 0; i < 16; ++i) changed[(i * 65599 + 7) % changed.size()] ^= 0x5A;
  // A Fill of 128 MiB takes long enough to be interrupted.
  ASSERT_NO_FATAL_FAILURE(
      makePatch(base, joined(joined(changed, Bytes(128 * kMiB, 0x5A)), randomBytes(rng, 64))));
  for (int signal : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGKILL");
    bool interrupted = false;
    // The signal must arrive before the run ends: earlier each time it came
    // too late.
    for (uint64_t grown : {124 * kMiB, 120 * kMiB, 112 * kMiB, 96 * kMiB, 64 * kMiB, 16 * kMiB}) {
      if (interrupted) break;
      writeFile(target, old);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        setsid();
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execl(patch.c_str(), patch.c_str(), target.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      auto start = std::chrono::steady_clock::now();
      int status = 0;
      bool ended = false;
      struct stat st;
      while (!ended && stat(target.c_str(), &st) == 0 &&
             static_cast<uint64_t>(st.st_size) < grown &&
             std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      if (!ended) {
        kill(pid, signal);
        waitpid(pid, &status, 0);
      }
      interrupted = WIFSIGNALED(status) && WTERMSIG(status) == signal;
    }
    ASSERT_TRUE(interrupted) << "the run always ended before the signal";
    expectNotTakenForPatched("interrupted");
  }
  EXPECT_GT(stoppedShort, 0);
}

INSTANTIATE_TEST_SUITE_P(Patches, StoppedRun, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? std::string("Plain") : std::string("Guarded");
                         });

}  // namespace
