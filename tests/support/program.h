// The program under test, named one way for every suite: an environment
// variable names the executable (else the build's own, compiled in), a
// second one the command that runs it (an emulator: scripts/wine-run.sh),
// and a Windows program sees this side's paths on wine's Z: drive and
// writes CRLF line ends.
//
//   PATCHER_STUB, PATCHER_RUNNER, PATCHER_WINDOWS=1   the patcher
//   PATCHMAKER_EXE, PATCHMAKER_RUNNER                 patchmaker (Windows)
#pragma once

#include <string>
#include <vector>

#include "tests/support/process.h"

struct ProgramUnderTest {
  std::string path;                 // the executable
  std::vector<std::string> runner;  // the command line that runs it
  bool windows = false;             // a Windows program, run under wine

  // A path of this side as the program takes it.
  std::string argument(const std::string& localPath) const;
  // The line ends the program writes to a file or pipe.
  std::string output(const std::string& text) const;
  // The runner, the program and args.
  std::vector<std::string> command(const std::vector<std::string>& args) const;
  ProcessResult run(const std::vector<std::string>& args, const ProcessOptions& options = {}) const;
};

// The program variable names, or fallback (the build's own) when it is not
// set; runnerVariable holds the runner's command line, split at blanks. A
// program is a Windows one when windowsVariable is "1", or, without one,
// when variable names it.
ProgramUnderTest programUnderTest(const char* variable, const char* runnerVariable,
                                  const std::string& fallback,
                                  const char* windowsVariable = nullptr);

// The path on wine's Z: drive with backslashes, as a user would pass it.
std::string windowsPath(const std::string& path);
// Each "\n" as a Windows console program writes it to a file or pipe.
std::string crlf(const std::string& text);
