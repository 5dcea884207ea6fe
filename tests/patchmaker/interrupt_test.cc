// patchmaker interrupted while it holds a temporary file (the patch being
// written beside its output, the copy verify patches in the temporary
// folder, the copy check patches where it cannot work the result out):
// Ctrl+C, SIGTERM and a hang-up leave no file behind, and the exit status
// says the run was interrupted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "tests/support/container_builder.h"
#include "testutil.h"

namespace {

// Whether directory holds a file whose name starts with prefix.
bool holds(const std::string& directory, const std::string& prefix) {
  for (const std::string& name : entriesOf(directory)) {
    if (name.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

struct Interrupted {
  bool sawTemporary = false;
  bool signalled = false;  // the signal arrived before the run ended
  int exitCode = -1;
};

// Runs argv with TMPDIR set to tmp, sends signal as soon as watched holds a
// file starting with prefix, and waits for the process.
Interrupted interruptWhenTemporaryAppears(const std::vector<std::string>& argv,
                                          const std::string& tmp, const std::string& watched,
                                          const std::string& prefix, int signal) {
  Interrupted out;
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    setenv("TMPDIR", tmp.c_str(), 1);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  bool ended = false;
  auto start = std::chrono::steady_clock::now();
  while (!ended && std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    if (holds(watched, prefix)) {
      out.sawTemporary = true;
      kill(pid, signal);
      break;
    }
    ended = waitpid(pid, &status, WNOHANG) == pid;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (!ended) waitpid(pid, &status, 0);
  out.signalled = out.sawTemporary && WIFEXITED(status) && WEXITSTATUS(status) != 0;
  if (WIFEXITED(status)) out.exitCode = WEXITSTATUS(status);
  return out;
}

class Interrupt : public ::testing::Test {
 protected:
  void SetUp() override {
    if (tools().windows) GTEST_SKIP() << "signals go to the native patchmaker";
    ASSERT_FALSE(dir.path().empty());
    ASSERT_EQ(mkdir(dir.file("tmp").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir.file("out").c_str(), 0700), 0);
    // Large enough that the build and the copy take a while.
    std::mt19937_64 rng(61);
    Bytes old = structuredBytes(rng, 48u << 20);
    Bytes fresh = old;
    for (size_t i = 0; i < fresh.size(); i += 4099) fresh[i] ^= 0x21;
    writeFile(dir.file("old.bin"), old);
    writeFile(dir.file("new.bin"), fresh);
  }

  TempDir dir;
};

TEST_F(Interrupt, NoTemporaryFileSurvivesASignal) {
  const struct {
    const char* name;
    int signal;
  } signals[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
  std::string patch = dir.file("out/fix");
  for (const auto& s : signals) {
    SCOPED_TRACE(s.name);
    // create: the patch is written beside its output under a hidden name.
    Interrupted created =
        interruptWhenTemporaryAppears({tools().patchmaker, "create", dir.file("old.bin"),
                                       dir.file("new.bin"), "-o", patch, "--stub", tools().stub},
                                      dir.file("tmp"), dir.file("out"), ".patchmaker", s.signal);
    ASSERT_TRUE(created.sawTemporary);
    EXPECT_EQ(created.exitCode, 128 + s.signal);
    EXPECT_EQ(entriesOf(dir.file("out")), std::vector<std::string>{});
  }
  RunResult made = runPatchmaker(createArgs(dir.file("old.bin"), dir.file("new.bin"), patch));
  ASSERT_EQ(made.exitCode, 0) << made.err;
  // Writes held before a Move take the simulation past its memory: check
  // patches a copy of the file instead.
  ContainerBuilder held;
  for (int i = 0; i < 400000; ++i)
    held.writeRelative(i == 0 ? 0 : 1, Bytes{static_cast<uint8_t>(i)});
  Bytes many = readFile(tools().stub);
  Bytes container = held.move(0, 0, 1).check(0, 48u << 20, Bytes(32, 0xCD)).end().build();
  many.insert(many.end(), container.begin(), container.end());
  writeFile(dir.file("many"), many);
  // Both patch a copy of OLD in the temporary folder.
  const struct {
    const char* name;
    std::vector<std::string> argv;
  } copies[] = {
      {"verify", {tools().patchmaker, "verify", patch, dir.file("old.bin"), dir.file("new.bin")}},
      {"check", {tools().patchmaker, "check", dir.file("many"), dir.file("old.bin")}},
  };
  for (const auto& c : copies) {
    SCOPED_TRACE(c.name);
    Interrupted copied = interruptWhenTemporaryAppears(c.argv, dir.file("tmp"), dir.file("tmp"),
                                                       ".patchmaker-verify", SIGINT);
    ASSERT_TRUE(copied.sawTemporary);
    EXPECT_EQ(copied.exitCode, 130);
    EXPECT_EQ(entriesOf(dir.file("tmp")), std::vector<std::string>{});
  }
}

}  // namespace
