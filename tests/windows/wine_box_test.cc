// The outcome box under wine in a real X server (Xvfb): it stays up, and the
// process with it, until it is dismissed; its text is read back from the
// dialog by a helper that runs under wine beside it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/container_builder.h"
#include "tests/support/files.h"
#include "tests/windows/wine_support.h"

namespace {

const std::string kDone = "\xE5\xAE\x8C\xE6\x88\x90";    // 完成
const std::string kFailed = "\xE5\xA4\xB1\xE8\xB4\xA5";  // 失败

struct BoxCase {
  friend void PrintTo(const BoxCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  Bytes container;
  bool withTarget;
  WineChild::Output output;
  std::string text;  // of the box, UTF-8
  int exitCode;
  std::string message;  // what the run prints, without CRLF; {target} stands
                        // for the target's path
  Bytes targetAfter;
  bool exhaustedHeap = false;  // run the patcher whose heap runs out
};

class WineBoxTest : public ::testing::TestWithParam<BoxCase> {
 protected:
  static void SetUpTestSuite() { display = new VirtualDisplay; }
  static void TearDownTestSuite() {
    delete display;
    display = nullptr;
  }

  static VirtualDisplay* display;
};

VirtualDisplay* WineBoxTest::display = nullptr;

TEST_P(WineBoxTest, BoxShowsTheOutcomeUntilDismissed) {
  const BoxCase& c = GetParam();
  TempDir dir;
  std::string program = std::string("box-") + c.name + ".exe";
  std::string patch = dir.file(program);
  std::string target = dir.file("target.bin");
  std::string out = dir.file("out.txt");
  writeFile(target, bytesOf("original"));
  makePatch(patch, c.container,
            c.exhaustedHeap ? wineProgram("PATCHER_EXHAUSTED_HEAP_STUB") : winePrograms().stub);
  std::vector<std::string> argv = {patch};
  if (c.withTarget) argv.push_back(windowsPath(target));
  std::vector<std::string> environment = {"LC_ALL=en_US.UTF-8",
                                          "PATCHER_WINE_DISPLAY=" + display->name()};

  std::string message = c.message;
  std::string::size_type at = message.find("{target}");
  if (at != std::string::npos) message.replace(at, 8, windowsPath(target));

  WineChild child(argv, environment, c.output, out);
  std::string window = display->waitForWindow(program, 60);
  ASSERT_FALSE(window.empty()) << "no box appeared";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(child.running()) << "the process ended with its box still up";

  // The caption is empty, and the only text is the outcome.
  EXPECT_EQ(display->xdotool({"getwindowname", window}), "\n");
  ProcessResult shown =
      runWindows({wineProgram("PATCHER_DIALOG_TEXT")}, {"PATCHER_WINE_DISPLAY=" + display->name()});
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_EQ(shown.out, "\t" + c.text + "\n");

  if (c.output == WineChild::Output::File) {
    // A file receives standard output only when the process ends.
    EXPECT_EQ(readFile(out), Bytes());
  } else {
    // A console shows each message before the box.
    EXPECT_NE(child.terminal().find(message), std::string::npos) << child.terminal();
  }

  display->xdotool({"key", "--window", window, "Return"});
  EXPECT_EQ(child.waitFor(60), c.exitCode);
  if (c.output == WineChild::Output::File) {
    Bytes written = readFile(out);
    EXPECT_EQ(std::string(written.begin(), written.end()), crlf(message));
  }
  EXPECT_EQ(readFile(target), c.targetAfter);
}

const Bytes kPatchX = ContainerBuilder().writeAbsolute(0, bytesOf("X")).end().build();

INSTANTIATE_TEST_SUITE_P(
    Outcomes, WineBoxTest,
    ::testing::Values(
        BoxCase{"done", kPatchX, true, WineChild::Output::File, kDone, 0, "", bytesOf("Xriginal")},
        BoxCase{"already",
                ContainerBuilder()
                    .checkContent(0, bytesOf("orig"))
                    .writeAbsolute(0, bytesOf("X"))
                    .end()
                    .build(),
                true, WineChild::Output::File, kDone, 0, "ERROR: {target} was already patched\n\n",
                bytesOf("original")},
        BoxCase{"unknown", ContainerBuilder().raw({0x7F}).end().build(), true,
                WineChild::Output::File, kFailed, 1, "ERROR: unknown patch command 7F\n\n",
                bytesOf("original")},
        BoxCase{"noargument", kPatchX, false, WineChild::Output::File, kFailed, 1, "",
                bytesOf("original")},
        BoxCase{"console", ContainerBuilder().raw({0x7F}).end().build(), true,
                WineChild::Output::Terminal, kFailed, 1, "ERROR: unknown patch command 7F",
                bytesOf("original")},
        // No heap left: the line and the box all the same.
        BoxCase{"exhaustedheap",
                ContainerBuilder().writeAbsolute(0, bytesOf("X")).fill(2, 4, 'f').end().build(),
                true, WineChild::Output::Terminal, kFailed, 1, "ERROR: out of memory",
                bytesOf("Xriginal"), true}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
