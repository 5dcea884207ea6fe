/*
 * Builds a patch by appending container bytes to a copy of the stub image, then runs it as a
 * process whose argument list is the runner command, the patch path and the given arguments.
 */
#include "tests/e2e/stub_runner.h"

#include <sys/stat.h>

StubRunner::StubRunner()
    : stub_(programUnderTest("PATCHER_STUB", "PATCHER_RUNNER", PATCHER_PATH, "PATCHER_WINDOWS")) {}

void StubRunner::makePatch(const std::string& patch, const Bytes& container) const {
  Bytes image = readFile(stub_.path);
  image.insert(image.end(), container.begin(), container.end());
  writeFile(patch, image);
  chmod(patch.c_str(), 0755);
}

ProcessResult StubRunner::run(const std::string& patch, const std::vector<std::string>& args,
                              ProcessOptions options) const {
  // Runner words come first, then the patch, then the arguments: runner {"r"} with args {"t"}
  // gives r, patch, t.
  std::vector<std::string> argv = stub_.runner;
  argv.push_back(patch);
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv, options);
}

std::string StubRunner::argument(const std::string& path) const { return stub_.argument(path); }

// The patcher shows its own path with '/' kept.
std::string StubRunner::shownContainerPath(const std::string& path) const {
  // A Windows stub shows an absolute POSIX path with a Z: drive, so "/tmp/p" becomes "Z:/tmp/p";
  // any other path stays as given.
  return stub_.windows && !path.empty() && path[0] == '/' ? "Z:" + path : path;
}

std::string StubRunner::output(const std::string& text) const { return stub_.output(text); }
