// patchmaker check: whether a file is the one a patch was made for.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "builder/check.h"
#include "builder/inspect.h"
#include "platform/files.h"
#include "tools/patchmaker/cli.h"
#include "tools/patchmaker/commands.h"

namespace {

// Filled by the table's bindings in runCheck; paths takes every operand in order, and runCheck
// accepts exactly two of them.
struct CheckOptions {
  bool verbose = false;
  std::vector<std::string> paths;  // PATCH FILE
};

// The same bindings serve two callers: checkHelp passes a throwaway CheckOptions only to get the
// help text, and runCheck passes the one it then reads.
void describe(OptionTable* t, CheckOptions* o) {
  t->flag("-v,--verbose", "say what was done on standard error", &o->verbose);
  t->operands("PATCH FILE", "the patch and the file to check against it",
              &o->paths);
}

// The exit statuses this text names are the ones runCheck returns: 0 when checkPassed accepts the
// verdict, else kExitFailure.
const char kDescription[] =
    "tells whether FILE is the file PATCH was made for (patching it "
    "gives the recorded result) or is patched already: exit 0; or that "
    "patching it would give anything else, that it looks patched but is not "
    "the recorded result (a run that stopped, or a changed file), or that "
    "PATCH carries no result digest to tell by: exit 1. FILE is never "
    "changed: the result is worked out from FILE and the commands.";

// What check did, for --verbose.
void explainCheck(const CheckReport& r, const std::string& patch,
                  const std::string& file) {
  // Casts each count to unsigned long long so it matches %llu wherever uint64_t is a different
  // integer type.
  auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  // The string built from std::to_string lives until the end of this full expression, so its
  // c_str() is still valid while warn formats it.
  warn(
      "patchmaker: %s: a container of %llu bytes, %llu commands, %llu check "
      "region%s, %s\n",
      patch.c_str(), u(r.containerSize), u(r.commands), u(r.checkRegions),
      r.checkRegions == 1 ? "" : "s",
      r.hasResultDigest ? ("a result digest over " +
                           std::to_string(u(r.resultSize)) + " bytes")
                              .c_str()
                        : "no result digest");
  // For a NewerVersion outcome only the summary line above is printed.
  if (r.outcome == RunOutcome::NewerVersion) return;
  if (r.checkRegions == 0) {
    warn("patchmaker: no check block: every run applies the commands\n");
  } else if (r.verdict == CheckVerdict::AlreadyPatched ||
             r.verdict == CheckVerdict::LooksPatched) {
    warn("patchmaker: %s holds every region of the check block\n",
         file.c_str());
    // LooksPatched with no hash taken means the sizes already disagreed, so the two sizes are
    // given as the reason.
    if (r.verdict == CheckVerdict::LooksPatched && !r.resultHashed) {
      warn(
          "patchmaker: %s has %llu bytes, the recorded result %llu: nothing "
          "more to read\n",
          file.c_str(), u(r.fileSize), u(r.resultSize));
    }
  } else if (r.differingRegion > 0) {
    // A differingRegion of 0 prints nothing here; any other value is shown as "region N of M".
    warn("patchmaker: region %llu of %llu of the check block differs in %s\n",
         u(r.differingRegion), u(r.checkRegions), file.c_str());
  }
  switch (r.method) {
    case CheckMethod::CheckBlock:
      break;
    case CheckMethod::Simulated:
      // An unhashed Simulated result had only its size compared, so both sizes are printed and the
      // piece breakdown is skipped.
      if (!r.resultHashed) {
        warn(
            "patchmaker: patching %s gives %llu bytes, the recorded result "
            "has %llu: nothing more to read\n",
            file.c_str(), u(r.patchedSize), u(r.resultSize));
        break;
      }
      // The four extents are, in order, pieces from FILE, from the container, filled and zero; the
      // total is their sum, e.g. 5 + 2 + 1 + 0 gives 8 pieces.
      warn(
          "patchmaker: worked out the result from %s and the commands "
          "without writing anything: %llu pieces (%llu of %s, %llu from the "
          "container, %llu filled, %llu zero), %llu bytes; read %llu of %s's "
          "%llu bytes\n",
          file.c_str(),
          u(r.extents[0] + r.extents[1] + r.extents[2] + r.extents[3]),
          u(r.extents[0]), file.c_str(), u(r.extents[1]), u(r.extents[2]),
          u(r.extents[3]), u(r.patchedSize), u(r.fileBytesRead), file.c_str(),
          u(r.fileSize));
      if (r.tailStreamed) {
        warn(
            "patchmaker: %llu pieces from the Moves held, %llu Writes and "
            "Fills after them streamed\n",
            u(r.heldExtents), u(r.streamedCommands));
      }
      break;
    case CheckMethod::TemporaryCopy:
      warn(
          "patchmaker: working the result out would hold more than %llu "
          "pieces of %s: patched a temporary copy of its %llu bytes with the "
          "engine instead\n",
          u(r.extentLimit), file.c_str(), u(r.copiedBytes));
      break;
    case CheckMethod::Shape:
      warn(
          "patchmaker: followed the commands' positions and sizes only: "
          "patching %s gives %llu bytes; %s and the patch's data fill at "
          "most %llu\n",
          file.c_str(), u(r.patchedSize), file.c_str(), u(r.resultBound));
      break;
  }
  if (r.resultHashed) {
    warn("patchmaker: patching %s gives %llu bytes, sha256 %s\n", file.c_str(),
         u(r.patchedSize), hexText(r.patchedDigest, kDigestSize).c_str());
  }
  if (r.hasResultDigest) {
    warn("patchmaker: the recorded result: %llu bytes, sha256 %s\n",
         u(r.resultSize), hexText(r.resultDigest, kDigestSize).c_str());
  }
}

// On a terminal only, as create does: how far the step now running got.
void showProgress(uint64_t done, uint64_t total, void*) {
  // A total of 0 shows 0%; done 3 of total 8 gives 300 / 8 = 37%, and std::min keeps a done past
  // total at 100%.
  int percent = total > 0 ? static_cast<int>(done * 100 / total) : 0;
  // The leading \r returns to the start of the line, so each call overwrites the last.
  warn("\rpatchmaker: checking %3d%%", std::min(percent, 100));
}

}  // namespace

std::string checkHelp() {
  CheckOptions ignored;
  OptionTable table("check", kDescription);
  describe(&table, &ignored);
  return table.help();
}

int runCheck(const std::vector<std::string>& args) {
  CheckOptions o;
  OptionTable table("check", kDescription);
  describe(&table, &o);
  int exitStatus = 0;
  // False means help or a usage error was printed already; exitStatus is then 0 or kExitUsage.
  if (!table.read(args, &exitStatus)) return exitStatus;
  const std::vector<std::string>& paths = o.paths;
  bool verbose = o.verbose;
  // The count is checked here because operands accepts any number of arguments.
  if (paths.size() != 2) return usageError("check needs PATCH and FILE");
  CheckRequest request;
  request.patchPath = paths[0];
  request.filePath = paths[1];
  std::string error;
  CheckReport r;
  Status status;
  // The error text comes from the first file that fails; the second is not looked at once the
  // first does.
  if (!platform::isReadableFile(request.patchPath, &error) ||
      !platform::isReadableFile(request.filePath, &error)) {
    status = badInput(error);
  } else {
    // Progress is drawn only on a terminal, so a redirected standard error never gets the \r
    // lines.
    bool terminal = platform::isTerminal(platform::StandardStream::Error);
    if (terminal) request.progress = showProgress;
    status = checkPatch(request, &r);
    // Thirty blanks between two carriage returns wipe the progress line before any other output.
    if (terminal) warn("\r%30s\r", "");
  }
  // Any failure to run the check, unreadable inputs included, exits kExitUsage, which keeps exit 1
  // for a file that fails the check.
  if (!status.ok()) {
    warn("patchmaker: %s\n", status.message.c_str());
    return kExitUsage;
  }
  if (verbose) explainCheck(r, request.patchPath, request.filePath);
  say("%s\n", checkSentence(r, request.patchPath, request.filePath).c_str());
  return checkPassed(r.verdict) ? 0 : kExitFailure;
}
