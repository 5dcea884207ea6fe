// patchmaker: builds, inspects and verifies self-applying patches. main
// dispatches to the subcommands (tools/patchmaker/commands.h).
#include <clocale>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tools/common/stub.h"
#include "tools/patchmaker/cli.h"
#include "tools/patchmaker/commands.h"

namespace {

constexpr const char kVersion[] = PATCHER_VERSION;

const char kExitStatus[] =
    "Exit status: 0 success, 1 failure (check: FILE is not the one, looks\n"
    "patched but is not, or cannot tell), 2 usage error (check: also when it\n"
    "cannot be made).\n";

int showHelp() {
  printUsage();
  say("\n%s\n%s\n%s\n%s\n%s", createHelp().c_str(), inspectHelp().c_str(),
      checkHelp().c_str(), verifyHelp().c_str(), kExitStatus);
  return 0;
}

int showVersion() {
  say("patchmaker %s\n", kVersion);
  std::string looked;
  std::string stub = findStub(kWindowsStubName, &looked);
  if (stub.empty()) {
    say("default stub: none found (looked for %s)\n", looked.c_str());
  } else {
    say("default stub: %s\n", stub.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  // Ctrl+C, a closed console or a kill leave no half-written patch and no
  // copy of a file in the temporary folder behind.
  platform::removeTemporaryFilesOnInterrupt();
  std::vector<std::string> args = platform::processArguments(argc, argv);
  if (args.size() < 2) return usageError("no command given");
  std::string command = args[1];
  std::vector<std::string> rest(args.begin() + 2, args.end());
  if (command == "--help" || command == "-h" || command == "help") {
    return showHelp();
  }
  if (command == "--version") return showVersion();
  if (command == "create") return runCreate(rest);
  if (command == "inspect") return runInspect(rest);
  if (command == "check") return runCheck(rest);
  if (command == "verify") return runVerify(rest);
  return usageError("unknown command " + command);
}
