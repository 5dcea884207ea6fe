// patchmaker create: a patch from OLD and NEW, or from a script.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "builder/build.h"
#include "builder/script/assemble.h"
#include "builder/script/grammar.h"
#include "platform/files.h"
#include "tools/common/stub.h"
#include "tools/patchmaker/cli.h"
#include "tools/patchmaker/commands.h"

namespace {

// The string options stay empty unless given; --memory, --index, --stub and --output are tested
// with table.given where that matters.
struct CreateOptions {
  std::string output;
  std::string stub;
  bool noVerify = false;
  bool plain = false;
  std::string memory;
  std::string index;
  bool stats = false;
  std::string script;
  std::string old;
  bool guard = false;
  bool allowUnsafe = false;
  bool force = false;
  std::vector<std::string> inputs;  // OLD and NEW
};

// The options of create, which --help prints.
void describe(OptionTable* t, CreateOptions* o) {
  // The fourth argument of each option is the usage error that read prints when the option's value
  // is missing.
  t->option("-o,--output", "PATCH", "the patch to write (required)",
            "-o needs a file name", &o->output);
  t->flag("-f,--force", "replace PATCH when it exists already", &o->force);
  t->option("--stub", "STUB",
            "the patcher to append to: a file, or native for the patcher of "
            "this machine; default the Windows patcher (patcher.exe beside "
            "this program or in ../share/patcher)",
            "--stub needs a file name", &o->stub);
  t->flag("--no-verify",
          "skip working out what the patch makes of OLD and comparing it "
          "with NEW first",
          &o->noVerify);
  // runCreate turns this into request.guard = !plain.
  t->flag("--plain",
          "no guard record: the patch then patches any file its check block "
          "does not take for patched (by default it refuses every file but "
          "OLD before writing, and checks that it made NEW)",
          &o->plain);
  t->option("--memory", "LIMIT",
            "memory to use, e.g. 512M or 4G (default 2G); above what a "
            "suffix array needs, a block index is used",
            "--memory needs a size such as 512M or 4G", &o->memory);
  t->option("--index", "KIND", "force the index: sa32, sa64 or blocks",
            "--index takes sa32, sa64 or blocks", &o->index);
  t->flag("--stats", "print what was built on standard error", &o->stats);
  t->option("--script", "SCRIPT",
            "assemble the container from a script instead (below)",
            "--script needs a file name", &o->script);
  t->option("--old", "FILE",
            "with --script: the file the patch is for; check auto keeps to "
            "bytes where FILE differs, the result digest of FILE patched is "
            "added, and the patch is tried on a copy of FILE (unless "
            "--no-verify)",
            "--old needs a file name", &o->old);
  t->flag("--guard",
          "with --script and --old: a guard record of FILE and FILE patched",
          &o->guard);
  t->flag("--allow-unsafe",
          "with --script: accept commands that break a writing rule, and "
          "(with --old) a check block that a run on FILE stopped part way "
          "would leave holding",
          &o->allowUnsafe);
  t->operands("OLD NEW",
              "the file the patch is for and the file it makes (not with "
              "--script)",
              &o->inputs);
}

const char kDescription[] =
    "writes PATCH: the patcher stub with a container appended that "
    "turns OLD into NEW in place, ending with the digest of NEW (the result "
    "digest). PATCH is written through a temporary file beside it and "
    "verified before it is renamed.";

// Reads decimal digits with an optional K, M, G or T in either case, each a power of two from 2^10
// to 2^40; an optional i and B may follow the suffix. So "512M" gives 512 << 20 = 536870912 and
// "4GiB" gives 4 << 30, while "512B" is refused because B alone is no suffix.
bool parseSize(const char* text, uint64_t* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  // strtoull sets errno when the value is out of range, leaves end at text when there are no
  // digits, and negates a leading '-' instead of refusing it, hence the last test.
  if (errno != 0 || end == text || text[0] == '-') return false;
  unsigned shift = 0;
  switch (*end) {
    case '\0':
      break;
    case 'k':
    case 'K':
      shift = 10;
      ++end;
      break;
    case 'm':
    case 'M':
      shift = 20;
      ++end;
      break;
    case 'g':
    case 'G':
      shift = 30;
      ++end;
      break;
    case 't':
    case 'T':
      shift = 40;
      ++end;
      break;
    default:
      return false;
  }
  if (*end == 'i' || *end == 'B') ++end;
  if (*end == 'B') ++end;
  // The value must be at most UINT64_MAX >> shift, so the shift cannot overflow, and zero is
  // refused; out is written only on success.
  if (*end != '\0' || value > (UINT64_MAX >> shift) || value == 0) return false;
  *out = static_cast<uint64_t>(value) << shift;
  return true;
}

// out is left untouched for an unknown kind.
bool parseIndex(const std::string& kind, IndexChoice* out) {
  if (kind == "sa32") {
    *out = IndexChoice::SuffixArray32;
  } else if (kind == "sa64") {
    *out = IndexChoice::SuffixArray64;
  } else if (kind == "blocks") {
    *out = IndexChoice::Blocks;
  } else {
    return false;
  }
  return true;
}

void showProgress(BuildPhase phase, uint64_t done, uint64_t total, void*) {
  int percent = total > 0 ? static_cast<int>(done * 100 / total) : 0;
  // The phase name is padded to 11 columns so the percentages line up; unlike check's progress, it
  // is not capped at 100.
  warn("\rpatchmaker: %-11s %3d%%", phaseName(phase), percent);
}

// Blanks instead of a terminal's erase sequence, which a Windows console
// would print as it is.
void clearProgress() { warn("\r%30s\r", ""); }

void printStats(const BuildReport& report) {
  const BuildPlan& p = report.plan;
  const BuildStats& s = report.stats;
  const CommandCounts& c = s.commands;
  warn("index: %s", p.identical ? "none (OLD = NEW)" : indexName(p.index));
  // A block size is printed only for a block index.
  if (!p.identical && p.index.kind == IndexKind::Blocks) {
    warn(", blocks of %llu bytes",
         static_cast<unsigned long long>(p.index.blockSize));
  }
  // The share is in units of 1/65536: 13107 prints as 20.00%, and a value of 65536 or more leaves
  // this part out.
  if (s.estimatedShare < 65536) {
    warn("; sampled difference %.2f%%, %.1f%% of the windows equal",
         static_cast<double>(s.estimatedShare) * 100.0 / 65536.0,
         static_cast<double>(s.equalWindows) * 100.0 / 65536.0);
  }
  warn(
      "\ncopies: %llu covering %llu bytes\n"
      "copy-order graph: %llu edges, %llu cuts in %llu rounds, "
      "%llu bytes turned literal, %llu through scratch space\n"
      "replay: %llu pieces\n"
      "check regions: %llu\n"
      "moves: %llu (%llu bytes)  fills: %llu (%llu bytes)  "
      "resizes: %llu\n"
      "writes: %llu (%llu relative), %llu data bytes, %llu bytes "
      "encoded\n"
      "stub: %llu bytes  container: %llu bytes\n",
      static_cast<unsigned long long>(s.copies),
      static_cast<unsigned long long>(s.copiedBytes),
      static_cast<unsigned long long>(s.order.edges),
      static_cast<unsigned long long>(s.order.cuts),
      static_cast<unsigned long long>(s.order.rounds),
      static_cast<unsigned long long>(s.order.literalBytes),
      static_cast<unsigned long long>(s.order.scratchBytes),
      static_cast<unsigned long long>(s.replayPieces),
      static_cast<unsigned long long>(s.checkRegions),
      static_cast<unsigned long long>(c.moves),
      static_cast<unsigned long long>(c.movedBytes),
      static_cast<unsigned long long>(c.fills),
      static_cast<unsigned long long>(c.filledBytes),
      static_cast<unsigned long long>(c.resizes),
      static_cast<unsigned long long>(c.writes),
      static_cast<unsigned long long>(c.relativeWrites),
      static_cast<unsigned long long>(c.writtenBytes),
      static_cast<unsigned long long>(c.writeBytes),
      static_cast<unsigned long long>(s.stubSize),
      static_cast<unsigned long long>(s.containerSize));
  // How a run that stopped part way is told from a finished one.
  switch (p.finish.mark) {
    // deferred and cutMove only add phrases to the one finish line.
    case FinishMark::LastByte:
      warn("finish: a region watches byte %llu, written last%s%s\n",
           static_cast<unsigned long long>(p.finish.lastByte),
           p.finish.deferred ? ", after Writes above it" : "",
           p.finish.cutMove ? ", which a Move left out" : "");
      break;
    case FinishMark::GrowLast:
      warn(
          "finish: a region reaches NEW's end, which the last command, a "
          "Resize, gives%s\n",
          p.finish.movesDropped ? "; the Moves were dropped: NEW is OLD "
                                  "followed by zeros"
                                : "");
      break;
    case FinishMark::None:
      // With identical inputs nothing is printed here, since the index line already said OLD =
      // NEW.
      if (!p.identical) {
        warn("finish: nothing tells: NEW is OLD cut short%s\n",
             p.finish.movesDropped ? "; the Moves were dropped" : "");
      }
      break;
  }
  if (s.verified) {
    warn("verified: %s\n", s.verifiedBy == VerifyMethod::TemporaryCopy
                               ? "on a copy of OLD patched with the engine"
                               : "the result worked out from OLD and the "
                                 "commands equals NEW");
  }
  warn("seconds:");
  for (int i = 0; i < kBuildPhaseCount; ++i) {
    // The first phase gets one leading blank, each later one two.
    warn("%s%s %.2f", i == 0 ? " " : "  ",
         phaseName(static_cast<BuildPhase>(i)), s.seconds[i]);
  }
  warn("\n");
}

// The stub a patch starts with: the one given, or the default one looked
// for beside this program. Empty (after printing why) when there is none.
std::string chooseStub(bool haveStub, const std::string& given, int* status) {
  // A --stub other than "native" is used as a path when it is readable. "native", or no --stub at
  // all, searches by name: the native stub name for "native", the Windows one otherwise. status is
  // set only when an empty string is returned.
  if (haveStub && given != "native") {
    std::string error;
    if (platform::isReadableFile(given, &error)) return given;
    *status = failure("the stub given with --stub cannot be used: " + error);
    return std::string();
  }
  std::string looked;
  const char* name = haveStub ? platform::kNativeStubName : kWindowsStubName;
  std::string stub = findStub(name, &looked);
  if (stub.empty()) {
    *status = failure(std::string("no ") +
                      (haveStub ? "native patcher" : "Windows patcher") +
                      " to append to: none at " + looked +
                      "; give one with --stub PATCH_STUB");
  }
  return stub;
}

// Whether the name ends in .exe, in any case.
bool hasExeEnding(const std::string& path) {
  // Compares the last four characters in lower case, so "A.EXE" matches; a name shorter than four
  // characters never does.
  if (path.size() < 4) return false;
  std::string end = path.substr(path.size() - 4);
  for (char& c : end)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return end == ".exe";
}

// A PE patch of 4 GiB or more cannot take a signature: say so once it is
// made.
void noteUnsignable(const PatchFileFacts& file) {
  // Warns only for a PE image of kLargestSignableFile bytes or more.
  if (file.peImage && file.size >= kLargestSignableFile) {
    warn(
        "patchmaker: the patch is 4 GiB or larger, so it cannot be signed "
        "(a PE image's certificate table must begin below 4 GiB)\n");
  }
}

// The line create ends with: what was written and what it will do, and
// the warnings about the patch as a file.
void reportWritten(const std::string& path, const PatchFileFacts& file,
                   bool verified, const std::string& verifiedOn,
                   const std::string& oldPath) {
  // A script's guard line may name no file at hand.
  std::string guard =
      !file.guarded     ? "not guarded: it patches any file it does not take "
                          "for patched"
      : oldPath.empty() ? "guarded: it patches only the file its guard "
                          "record describes"
                        : "guarded: it patches " + oldPath + " only";
  // The string built from "verified" + verifiedOn lives to the end of this full expression, so its
  // c_str() stays valid for say.
  say("wrote %s (%llu bytes): %s, %s\n", path.c_str(),
      static_cast<unsigned long long>(file.size),
      verified ? ("verified" + verifiedOn).c_str() : "not verified",
      guard.c_str());
  noteUnsignable(file);
  if (file.peImage && !hasExeEnding(path)) {
    warn(
        "patchmaker: %s does not end in .exe: Windows runs a patch, and "
        "takes a file dropped on it, only by such a name\n",
        path.c_str());
  }
}

// The patch is already written when the warnings below are printed. They do not change the exit
// status, which is 0, or kExitFailure when assembleScript fails.
int runScript(ScriptRequest request, bool stats) {
  ScriptStats result;
  Status status = assembleScript(request, &result);
  if (!status.ok()) return failure(status.message);
  reportWritten(request.outputPath, result.file, result.verified,
                request.oldPath.empty() ? "" : " on " + request.oldPath,
                request.oldPath);
  if (result.commands.checks == 0) {
    warn(
        "patchmaker: the script has no check block, so the patch cannot "
        "recognise a patched file\n");
  } else if (result.autoRegions > 0 && request.oldPath.empty()) {
    warn(
        "patchmaker: check auto without --old cannot know whether the file "
        "to patch holds those bytes already\n");
  }
  // earlyMatchLine is a line of the script, and 0 means no such command. The stop-point warning is
  // given only when there is no early match and a check block was run against --old.
  if (result.earlyMatchLine > 0) {
    warn(
        "patchmaker: %s:%llu: a run that stops in or after this command "
        "leaves %s taken for patched while bytes are still to come\n",
        request.scriptPath.c_str(),
        static_cast<unsigned long long>(result.earlyMatchLine),
        request.oldPath.c_str());
  } else if (!request.oldPath.empty() && result.commands.checks > 0 &&
             !result.stopPointsFollowed) {
    warn(
        "patchmaker: the run on %s takes too many pieces to follow to every "
        "stop point: a run that stops part way may be taken for patched\n",
        request.oldPath.c_str());
  }
  if (stats) {
    const CommandCounts& c = result.commands;
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    warn(
        "script: %llu lines\ncheck regions from check auto: %llu\n"
        "moves: %llu (%llu bytes)  fills: %llu (%llu bytes)  resizes: %llu\n"
        "writes: %llu (%llu relative), %llu data bytes, %llu bytes encoded\n"
        "result digest: %s\ncontainer: %llu bytes\nverified: %s\n",
        u(result.lines), u(result.autoRegions), u(c.moves), u(c.movedBytes),
        u(c.fills), u(c.filledBytes), u(c.resizes), u(c.writes),
        u(c.relativeWrites), u(c.writtenBytes), u(c.writeBytes),
        result.resultDigest
            ? ("over " + std::to_string(u(result.resultSize)) + " bytes")
                  .c_str()
            : "none",
        u(result.containerSize), result.verified ? "yes" : "no");
  }
  return 0;
}

// What is wrong with the options taken together; empty when nothing is.
std::string misuseOf(const CreateOptions& o, const OptionTable& table) {
  // Options that only making from OLD and NEW takes.
  bool buildOnly = table.given("--memory") || table.given("--index");
  if (!o.script.empty()) {
    if (!o.inputs.empty()) {
      return "create --script takes no OLD and NEW (--old FILE names the "
             "file to patch)";
    }
    if (buildOnly) return "--memory and --index need OLD and NEW";
    if (o.plain) {
      return "--plain goes with OLD and NEW (a script's patch has a guard "
             "only with --guard or a guard line)";
    }
    if (o.guard && o.old.empty()) {
      return "--guard needs --old FILE: the file the patch is for";
    }
  } else {
    if (!o.old.empty() || o.allowUnsafe || o.guard) {
      return "--old, --guard and --allow-unsafe go with --script";
    }
    if (o.inputs.size() != 2) return "create needs OLD and NEW";
  }
  // Both tests are needed, since -o "" is given yet names no file.
  if (!table.given("--output") || o.output.empty()) {
    return "create needs -o PATCH";
  }
  return std::string();
}

// Whether writing PATCH would replace a file that is not one of the
// inputs (those are refused whatever -f says).
bool replacesUnnamedFile(const CreateOptions& o, const std::string& stub) {
  int64_t ignored;
  if (!platform::lastWriteTime(o.output, &ignored)) return false;
  std::vector<std::string> inputs = o.inputs;
  // The stub, the script and --old are compared as well, each only when non-empty.
  for (const std::string* in : {&stub, &o.script, &o.old}) {
    if (!in->empty()) inputs.push_back(*in);
  }
  for (const std::string& in : inputs) {
    if (in == o.output || platform::sameFile(in, o.output)) return false;
  }
  return true;
}

int runBuild(BuildRequest request, bool stats) {
  bool terminal = platform::isTerminal(platform::StandardStream::Error);
  if (terminal) request.progress = showProgress;
  BuildReport result;
  Status built = buildPatch(request, &result);
  // The progress line is cleared before any failure message, so the message starts on a clean
  // line.
  if (terminal) clearProgress();
  if (!built.ok()) return failure(built.message);
  reportWritten(request.outputPath, result.stats.file, result.stats.verified,
                "", request.oldPath);
  // Identical inputs are told first. Otherwise zero check regions gets the prefix warning.
  if (result.plan.identical) {
    warn(
        "patchmaker: OLD and NEW are identical; the patch reports the file "
        "as already patched\n");
  } else if (result.stats.checkRegions == 0) {
    warn(
        "patchmaker: NEW is a prefix of OLD, so the patch cannot recognise "
        "a patched file; running it again does no harm\n");
  }
  if (stats) printStats(result);
  return 0;
}

}  // namespace

// The footer adds the script grammar to the help text.
std::string createHelp() {
  CreateOptions ignored;
  OptionTable table("create", kDescription, kScriptGrammar);
  describe(&table, &ignored);
  return table.help();
}

// Steps run in this order: read, parse --memory and --index, check the options together, choose
// the stub, refuse an existing output without -f, then make the patch. An unparsable --memory is
// reported even with --script, because it is parsed before misuseOf runs. The stub is chosen
// before the overwrite test because its path is one of the files compared there.
int runCreate(const std::vector<std::string>& args) {
  CreateOptions o;
  OptionTable table("create", kDescription, kScriptGrammar);
  describe(&table, &o);
  int status = 0;
  if (!table.read(args, &status)) return status;
  BuildRequest request;
  // When --memory is absent, memoryLimit keeps the value BuildRequest starts with.
  if (table.given("--memory") &&
      !parseSize(o.memory.c_str(), &request.memoryLimit)) {
    return usageError("--memory needs a size such as 512M or 4G");
  }
  if (table.given("--index") && !parseIndex(o.index, &request.index)) {
    return usageError("--index takes sa32, sa64 or blocks");
  }
  std::string misuse = misuseOf(o, table);
  if (!misuse.empty()) return usageError(misuse);
  std::string stub = chooseStub(table.given("--stub"), o.stub, &status);
  // chooseStub has printed why and set status.
  if (stub.empty()) return status;
  if (!o.force && replacesUnnamedFile(o, stub)) {
    return failure(o.output + " exists; give -f (--force) to replace it");
  }
  // The memory and index settings parsed into request go unused on this path, since misuseOf
  // refuses them with --script.
  if (!o.script.empty()) {
    ScriptRequest script;
    script.scriptPath = o.script;
    script.oldPath = o.old;
    script.guard = o.guard;
    script.allowUnsafe = o.allowUnsafe;
    script.outputPath = o.output;
    script.stubPath = stub;
    script.verify = !o.noVerify;
    return runScript(script, o.stats);
  }
  // misuseOf has ensured that inputs holds exactly two paths here.
  request.oldPath = o.inputs[0];
  request.newPath = o.inputs[1];
  request.outputPath = o.output;
  request.stubPath = stub;
  request.verify = !o.noVerify;
  // A guard record is built unless --plain is given.
  request.guard = !o.plain;
  return runBuild(request, o.stats);
}
