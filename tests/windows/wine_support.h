// What the wine suites share: the programs under test, named by the
// environment (tests/support/program.h), and a child process that keeps
// running while a test looks at its window.
//   PATCHER_STUB         build/windows/patcher.exe
//   PATCHER_RUNNER       the command that runs a Windows program (wine-run.sh)
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/container_builder.h"
#include "tests/support/process.h"
#include "tests/support/program.h"

struct WinePrograms {
  std::string stub;
  std::string runner;
};
// Throws when a variable is missing.
const WinePrograms& winePrograms();
// A program that only some suites use, named by its variable; throws when
// the variable is missing:
//   PATCHER_DIALOG_TEXT          the dialog_text.exe helper
//   PATCHER_LOCALE_OUTPUT        the locale_output.exe helper
//   PATCHER_EXHAUSTED_HEAP_STUB  the patcher whose heap runs out at its
//                                first transfer buffer
std::string wineProgram(const char* variable);

// The path as the patcher shows its own container path: '/' kept. Paths as
// a user passes them and CRLF line ends: tests/support/program.h.
std::string shownSelfPath(const std::string& path);

// PATCH = stub (the patcher under test unless given) + container.
void makePatch(const std::string& patch, const Bytes& container,
               const std::string& stub = winePrograms().stub);

// Runs a Windows program through the runner with standard output on a pipe.
ProcessResult runWindows(const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment = {});
// The same with standard output redirected to the file outPath, as a shell
// would; the result's out is that file's content.
ProcessResult runWindowsToFile(const std::vector<std::string>& argv, const std::string& outPath,
                               const std::vector<std::string>& environment = {});

// A Windows program started through the runner and left running, its
// standard output on a file or on a pseudo-terminal, its standard input at
// its end or, with Input::Pipe, open until closeInput.
class WineChild {
 public:
  enum class Output { File, Terminal };
  enum class Input { None, Pipe };
  WineChild(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            Output output, const std::string& outPath, Input input = Input::None);
  ~WineChild();  // kills the child if it still runs
  WineChild(const WineChild&) = delete;
  WineChild& operator=(const WineChild&) = delete;

  // Ends the child's standard input.
  void closeInput();

  bool running();
  // Waits up to seconds for the end; the exit code, or -1 if it still runs.
  int waitFor(double seconds);
  // What the child wrote to its terminal so far.
  const std::string& terminal();

 private:
  void drainTerminal();

  pid_t pid_ = -1;
  int master_ = -1;
  int input_ = -1;
  int exitCode_ = -1;
  bool ended_ = false;
  std::string terminal_;
};

// An X server of its own (Xvfb, 1280x1024, where the patchmaker window fits
// at 144 DPI) for the programs that show windows, with wine's server
// started afresh on it: wine's desktop process keeps the display it started
// with. Wine's server is stopped again at the end, and the X server with
// it.
class VirtualDisplay {
 public:
  VirtualDisplay();  // throws when Xvfb does not start
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":N", for DISPLAY and PATCHER_WINE_DISPLAY.
  const std::string& name() const { return name_; }
  // The X window of a visible top-level window whose class is the
  // program's file name, once there is one; empty after seconds.
  std::string waitForWindow(const std::string& program, double seconds) const;
  // xdotool with the arguments on this display; its output.
  std::string xdotool(const std::vector<std::string>& args) const;
  // A PNG of the X window (or "root": the whole screen).
  void screenshot(const std::string& window, const std::string& path) const;

 private:
  pid_t server_ = -1;
  std::string name_;
};

// Runs a program on this side and returns its standard output; throws when
// it cannot run or exits with another code than 0.
std::string capture(const std::vector<std::string>& argv,
                    const std::vector<std::string>& environment = {});
