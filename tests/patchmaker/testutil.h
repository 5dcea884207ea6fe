// Helpers for the patchmaker tests: the real executables run as child
// processes, and inputs that look a little like programs.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/program.h"

// The outcome of a program run as a child process.
using RunResult = ProcessResult;

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// How the tests reach patchmaker and the patches it makes: the programs
// under test (tests/support/program.h). By default the native build's
// programs, run directly. With PATCHMAKER_EXE set, the Windows patchmaker
// run through PATCHMAKER_RUNNER (wine), appending to the stub PATCHER_STUB,
// whose patches run through PATCHER_RUNNER; paths are then handed over as
// Windows paths on wine's Z: drive.
struct Tools {
  ProgramUnderTest maker;
  std::string patchmaker;  // maker.path
  std::string stub;
  std::string patchmakerRunner;
  std::string patchRunner;
  bool windows = false;

  // A path of this side as the tools take it.
  std::string path(const std::string& local) const { return maker.argument(local); }
  // The file name a patch gets: Windows runs programs by their extension.
  std::string patchName(const std::string& stem) const { return windows ? stem + ".exe" : stem; }
};

inline const Tools& tools() {
  static const Tools t = [] {
    Tools out;
    out.maker = programUnderTest("PATCHMAKER_EXE", "PATCHMAKER_RUNNER", PATCHMAKER_PATH);
    out.patchmaker = out.maker.path;
    out.windows = out.maker.windows;
    out.patchmakerRunner = out.maker.runner.empty() ? "" : out.maker.runner[0];
    if (!out.windows) {
      out.stub = PATCHER_PATH;
      return out;
    }
    ProgramUnderTest patcher = programUnderTest("PATCHER_STUB", "PATCHER_RUNNER", "");
    out.stub = patcher.path;
    out.patchRunner = patcher.runner.empty() ? "" : patcher.runner[0];
    return out;
  }();
  return t;
}

// patchmaker with arguments whose paths went through tools().path().
inline RunResult runPatchmaker(const std::vector<std::string>& args) {
  return tools().maker.run(args);
}

// A patch run on target, both paths of this side.
inline RunResult runPatch(const std::string& patch, const std::string& target) {
  std::vector<std::string> argv;
  if (!tools().patchRunner.empty()) argv.push_back(tools().patchRunner);
  argv.push_back(patch);
  argv.push_back(tools().path(target));
  return runProcess(argv);
}

// The arguments of a create that appends to the tests' stub.
inline std::vector<std::string> createArgs(const std::string& oldPath, const std::string& newPath,
                                           const std::string& patchPath) {
  const Tools& t = tools();
  return {"create",          t.path(oldPath), t.path(newPath), "-o",
          t.path(patchPath), "--stub",        t.path(t.stub)};
}

// The arguments of a create --script that appends to the tests' stub.
inline std::vector<std::string> scriptArgs(const std::string& scriptPath,
                                           const std::string& patchPath) {
  const Tools& t = tools();
  return {"create",          "--script", t.path(scriptPath), "-o",
          t.path(patchPath), "--stub",   t.path(t.stub)};
}

// The names in directory.
inline std::vector<std::string> entriesOf(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* d = opendir(directory.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") {
        names.push_back(name);
      }
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Bytes that look a little like a program: runs of text, small integers and
// noise, so that matching has structure to find.
inline Bytes structuredBytes(std::mt19937_64& rng, size_t n) {
  Bytes out;
  out.reserve(n);
  static const char kWords[][8] = {"mov", "call", "ret", "push", "pop",
                                   "jmp", "lea",  "add", "xor",  "cmp"};
  while (out.size() < n) {
    switch (rng() % 4) {
      case 0: {
        const char* w = kWords[rng() % 10];
        for (const char* p = w; *p; ++p) out.push_back(static_cast<uint8_t>(*p));
        break;
      }
      case 1: {
        uint32_t v = static_cast<uint32_t>(rng() % 4096);
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
        break;
      }
      default:
        for (int i = 0; i < 6; ++i) out.push_back(static_cast<uint8_t>(rng()));
        break;
    }
  }
  out.resize(n);
  return out;
}

// OLD, structured bytes of size from seed, and NEW, OLD with every step-th
// byte from first changed by mask, written to dir's "old" and "new";
// OLD's bytes are returned.
inline Bytes writeEditedPair(const TempDir& dir, uint64_t seed, size_t size, size_t first,
                             size_t step, uint8_t mask) {
  std::mt19937_64 rng(seed);
  Bytes old = structuredBytes(rng, size);
  Bytes fresh = old;
  for (size_t i = first; i < fresh.size(); i += step) fresh[i] ^= mask;
  writeFile(dir.file("old"), old);
  writeFile(dir.file("new"), fresh);
  return old;
}

inline Bytes randomBytes(std::mt19937_64& rng, size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}
