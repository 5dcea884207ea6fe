// patchmaker verify: whether the patcher's own engine turns OLD into NEW.
#include <string>
#include <vector>

#include "builder/verify.h"
#include "platform/files.h"
#include "tools/patchmaker/cli.h"
#include "tools/patchmaker/commands.h"

namespace {

// Filled in operand order, so index 0 is the patch, 1 the old file, 2 the new file.
struct VerifyOptions {
  std::vector<std::string> paths;  // PATCH OLD NEW
};

void describe(OptionTable* t, VerifyOptions* o) {
  t->operands("PATCH OLD NEW",
              "the patch, the file it is for and the file it must make",
              &o->paths);
}

const char kDescription[] =
    "applies PATCH to a temporary copy of OLD with the patcher's own "
    "engine and compares the result with NEW.";

}  // namespace

std::string verifyHelp() {
  VerifyOptions ignored;
  OptionTable table("verify", kDescription);
  describe(&table, &ignored);
  return table.help();
}

int runVerify(const std::vector<std::string>& args) {
  VerifyOptions o;
  OptionTable table("verify", kDescription);
  describe(&table, &o);
  int exitStatus = 0;
  if (!table.read(args, &exitStatus)) return exitStatus;
  const std::vector<std::string>& paths = o.paths;
  // Anything but exactly three operands, including none, is a usage error rather than a failure.
  if (paths.size() != 3) return usageError("verify needs PATCH OLD NEW");
  std::string error;
  // The first unreadable path stops the run with its own error, before any work on a temporary
  // copy.
  for (const std::string& p : paths) {
    if (!platform::isReadableFile(p, &error)) return failure(error);
  }
  VerifyRequest request;
  request.patchPath = paths[0];
  request.oldPath = paths[1];
  request.newPath = paths[2];
  request.simulate = false;  // the engine itself, on a copy
  VerifyResult result;
  Status status = verifyPatch(request, &result);
  // A non-ok status means verification could not run at all, as opposed to running and finding a
  // mismatch.
  if (!status.ok()) return failure(status.message);
  // Both flags must hold, so a matching result from an engine that reported failure still fails.
  if (!result.reproduced || !result.engineSucceeded) {
    std::string message =
        paths[0] + " does not turn " + paths[1] + " into " + paths[2];
    if (!result.engineMessages.empty()) {
      message += "; the engine said: " + result.engineMessages;
      while (!message.empty() && message.back() == '\n') message.pop_back();
    }
    return failure(message);
  }
  // An already patched outcome still counts as success and only adds a note.
  say("%s turns %s into %s%s\n", paths[0].c_str(), paths[1].c_str(),
      paths[2].c_str(),
      result.outcome == RunOutcome::AlreadyPatched ? " (it was already patched)"
                                                   : "");
  return 0;
}
