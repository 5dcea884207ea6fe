// The patcher stub a patch starts with when the tools are not given one:
// where an installation or a build tree keeps it beside the tools.
#pragma once

#include <string>
#include <vector>

inline constexpr const char kWindowsStubName[] = "patcher.exe";

// The places a stub of that name is looked for, in order: beside the
// running program (a build tree, the Windows zip), then in share/patcher of
// the installation prefix.
std::vector<std::string> stubPlaces(const std::string& name);

// The first readable stub of that name; empty, with where it was looked for
// in looked ("A and B"), when there is none.
std::string findStub(const std::string& name, std::string* looked);
