// patchmaker's subcommands, one file each: each reads its arguments by its
// own option table (tools/patchmaker/cli.h) and returns the exit status;
// each help is the text its --help prints.
#pragma once

#include <string>
#include <vector>

int runCreate(const std::vector<std::string>& args);
int runInspect(const std::vector<std::string>& args);
int runCheck(const std::vector<std::string>& args);
int runVerify(const std::vector<std::string>& args);

std::string createHelp();
std::string inspectHelp();
std::string checkHelp();
std::string verifyHelp();
