/*
 * Resolves the program a suite runs from environment variables, and adapts paths and expected
 * output for a Windows program run through a runner.
 */
#include "tests/support/program.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace {

std::string variableOr(const char* name, const std::string& otherwise) {
  const char* value = name != nullptr ? std::getenv(name) : nullptr;
  // An unset variable, a null name and an empty value all fall back to otherwise.
  return value != nullptr && *value != '\0' ? value : otherwise;
}

}  // namespace

std::string ProgramUnderTest::argument(const std::string& localPath) const {
  // Only absolute paths are converted; relative ones pass unchanged.
  if (!windows || localPath.empty() || localPath[0] != '/') return localPath;
  return windowsPath(localPath);
}

std::string ProgramUnderTest::output(const std::string& text) const {
  return windows ? crlf(text) : text;
}

std::vector<std::string> ProgramUnderTest::command(const std::vector<std::string>& args) const {
  std::vector<std::string> out = runner;
  out.push_back(path);
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

ProcessResult ProgramUnderTest::run(const std::vector<std::string>& args,
                                    const ProcessOptions& options) const {
  return runProcess(command(args), options);
}

ProgramUnderTest programUnderTest(const char* variable, const char* runnerVariable,
                                  const std::string& fallback, const char* windowsVariable) {
  ProgramUnderTest p;
  std::string named = variableOr(variable, "");
  p.path = named.empty() ? fallback : named;
  if (p.path.empty()) throw std::runtime_error(std::string(variable) + " is not set");
  std::istringstream words(variableOr(runnerVariable, ""));
  for (std::string w; words >> w;) p.runner.push_back(w);
  // Without a windowsVariable, a program named by variable counts as Windows and the fallback does
  // not.
  p.windows = windowsVariable != nullptr ? variableOr(windowsVariable, "") == "1" : !named.empty();
  return p;
}

std::string windowsPath(const std::string& path) {
  // For example, /tmp/a becomes Z:\tmp\a.
  std::string out = "Z:" + path;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Each newline gets a carriage return before it, so "a\nb" becomes "a\r\nb".
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}
