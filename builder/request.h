// What the tools do before they build a patch: find the patcher stub a patch
// starts with when they are not given one, and check the files a request
// names.
#pragma once

#include <string>
#include <vector>

#include "builder/build.h"

inline constexpr const char kWindowsStubName[] = "patcher.exe";

// The places a stub of that name is looked for, in order: beside the
// running program (a build tree, the Windows zip), then in share/patcher of
// the installation prefix.
std::vector<std::string> stubPlaces(const std::string& name);

// The first readable stub of that name; empty, with where it was looked for
// in looked ("A and B"), when there is none.
std::string findStub(const std::string& name, std::string* looked);

// OLD, NEW and the stub are readable files and PATCH is none of them; false
// with one message otherwise.
bool checkBuildInputs(const BuildRequest& request, std::string* error);
