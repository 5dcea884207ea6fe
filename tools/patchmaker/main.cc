// patchmaker: builds, inspects and verifies self-applying patches.
#include <cerrno>
#include <clocale>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "builder/build.h"
#include "builder/check.h"
#include "builder/files.h"
#include "builder/inspect.h"
#include "builder/listing.h"
#include "builder/request.h"
#include "builder/script.h"
#include "builder/verify.h"
#include "platform/files.h"

namespace {

constexpr const char kVersion[] = PATCHER_VERSION;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: patchmaker create OLD NEW -o PATCH [options]\n"
    "       patchmaker create --script SCRIPT -o PATCH [--old FILE] [options]\n"
    "       patchmaker inspect PATCH [--list]\n"
    "       patchmaker check PATCH FILE [--verbose]\n"
    "       patchmaker verify PATCH OLD NEW\n"
    "       patchmaker --help | --version\n";

const char kHelp[] =
    "\n"
    "create   writes PATCH: the patcher stub with a container appended that\n"
    "         turns OLD into NEW in place, ending with the digest of NEW (the\n"
    "         result digest). PATCH is written through a temporary file beside\n"
    "         it and verified before it is renamed.\n"
    "  -o PATCH         the patch to write (required)\n"
    "  --stub STUB      the patcher to append to: a file, or native for the\n"
    "                   patcher of this machine; default the Windows patcher\n"
    "                   (patcher.exe beside this program or in\n"
    "                   ../share/patcher)\n"
    "  --no-verify      skip working out what the patch makes of OLD and\n"
    "                   comparing it with NEW first\n"
    "  --plain          no guard record: the patch then patches any file its\n"
    "                   check block does not take for patched (by default\n"
    "                   it refuses every file but OLD before writing, and\n"
    "                   checks that it made NEW)\n"
    "  --memory LIMIT   memory to use, e.g. 512M or 4G (default 2G); above\n"
    "                   what a suffix array needs, a block index is used\n"
    "  --index KIND     force the index: sa32, sa64 or blocks\n"
    "  --stats          print what was built on standard error\n"
    "  --script SCRIPT  assemble the container from a script instead (below)\n"
    "  --old FILE       with --script: the file the patch is for; check auto\n"
    "                   keeps to bytes where FILE differs, the result digest\n"
    "                   of FILE patched is added, and the patch is tried on a\n"
    "                   copy of FILE (unless --no-verify)\n"
    "  --guard          with --script and --old: a guard record of FILE and\n"
    "                   FILE patched\n"
    "  --allow-unsafe   with --script: accept commands that break a writing\n"
    "                   rule, and (with --old) a check block that a run on\n"
    "                   FILE stopped part way would leave holding\n"
    "inspect  prints the container's header, check block, result digest and\n"
    "         command counts;\n"
    "  --list           prints the container as a script instead, which\n"
    "                   create --script turns back into the same container\n"
    "check    tells whether FILE is the file PATCH was made for (patching it\n"
    "         gives the recorded result) or is patched already: exit 0; or\n"
    "         that patching it would give anything else, that it looks\n"
    "         patched but is not the recorded result (a run that stopped, or\n"
    "         a changed file), or that PATCH carries no result digest to tell\n"
    "         by: exit 1. FILE is never changed: the result is worked out\n"
    "         from FILE and the commands.\n"
    "  --verbose        say what was done on standard error\n"
    "verify   applies PATCH to a temporary copy of OLD with the patcher's own\n"
    "         engine and compares the result with NEW.\n"
    "\n"
    "Scripts: one command a line; numbers decimal or 0x hexadecimal, each\n"
    "below 2^63; # starts a comment; End is implied.\n"
    "  write OFFSET BYTES           BYTES: hexadecimal pairs separated by\n"
    "  write +STEP BYTES              blanks (EB 05) or quoted strings with\n"
    "                                 C escapes (\"Hi\\x00\"), several in a row;\n"
    "                                 +STEP counts from the end of the\n"
    "                                 previous operation; a trailing op 0xNN\n"
    "                                 keeps a wider encoding\n"
    "  fill OFFSET LENGTH VALUE\n"
    "  move SOURCE DESTINATION LENGTH\n"
    "  resize SIZE\n"
    "  check OFFSET LENGTH DIGEST   DIGEST: 64 hexadecimal digits; Checks\n"
    "                                 stand first (the check block), or one\n"
    "                                 at offset 0 last (the result digest)\n"
    "  check auto                   up to four regions of at most 256 bytes\n"
    "                                 that the script's Writes and Fills set,\n"
    "                                 one on the last byte a final Write or\n"
    "                                 Fill writes\n"
    "  guard OLD_SIZE OLD_DIGEST NEW_SIZE NEW_DIGEST\n"
    "                               the guard record: the patch refuses every\n"
    "                                 file but OLD and checks it made NEW\n"
    "Moves stand before the first Write; the first Write after the check\n"
    "block or a Move is absolute.\n"
    "\n"
    "Exit status: 0 success, 1 failure (check: FILE is not the one, looks\n"
    "patched but is not, or cannot tell), 2 usage error (check: also when it\n"
    "cannot be made).\n";

// Text goes out through the platform, which shows every character of a
// path on a Windows console.
void vprint(platform::StandardStream stream, const char* format,
            va_list args) {
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(nullptr, 0, format, args);
  if (n > 0) {
    std::string text(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, again);
    text.resize(static_cast<size_t>(n));
    platform::writeText(stream, text);
  }
  va_end(again);
}

__attribute__((format(gnu_printf, 1, 2))) void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprint(platform::StandardStream::Output, format, args);
  va_end(args);
}

__attribute__((format(gnu_printf, 1, 2))) void warn(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprint(platform::StandardStream::Error, format, args);
  va_end(args);
}

int usageError(const std::string& message) {
  warn("patchmaker: %s\n%s", message.c_str(), kUsage);
  return kExitUsage;
}

int failure(const std::string& message) {
  warn("patchmaker: %s\n", message.c_str());
  return kExitFailure;
}

bool parseSize(const char* text, uint64_t* out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || text[0] == '-') return false;
  unsigned shift = 0;
  switch (*end) {
    case '\0': break;
    case 'k': case 'K': shift = 10; ++end; break;
    case 'm': case 'M': shift = 20; ++end; break;
    case 'g': case 'G': shift = 30; ++end; break;
    case 't': case 'T': shift = 40; ++end; break;
    default: return false;
  }
  if (*end == 'i' || *end == 'B') ++end;
  if (*end == 'B') ++end;
  if (*end != '\0' || value > (UINT64_MAX >> shift) || value == 0) return false;
  *out = static_cast<uint64_t>(value) << shift;
  return true;
}

void showProgress(BuildPhase phase, uint64_t done, uint64_t total, void*) {
  int percent = total > 0 ? static_cast<int>(done * 100 / total) : 0;
  warn("\rpatchmaker: %-11s %3d%%", phaseName(phase), percent);
}

// Blanks instead of a terminal's erase sequence, which a Windows console
// would print as it is.
void clearProgress() { warn("\r%30s\r", ""); }

void printStats(const BuildReport& report) {
  const BuildPlan& p = report.plan;
  const BuildStats& s = report.stats;
  const CommandCounts& c = s.commands;
  warn("index: %s",
               p.identical ? "none (OLD = NEW)" : indexName(p.index));
  if (!p.identical && p.index.kind == IndexKind::Blocks) {
    warn(", blocks of %llu bytes",
                 static_cast<unsigned long long>(p.index.blockSize));
  }
  if (s.estimatedShare < 65536) {
    warn(
                 "; sampled difference %.2f%%, %.1f%% of the windows equal",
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
    case FinishMark::LastByte:
      warn("finish: a region watches byte %llu, written last%s%s\n",
           static_cast<unsigned long long>(p.finish.lastByte),
           p.finish.deferred ? ", after Writes above it" : "",
           p.finish.cutMove ? ", which a Move left out" : "");
      break;
    case FinishMark::GrowLast:
      warn("finish: a region reaches NEW's end, which the last command, a "
           "Resize, gives%s\n",
           p.finish.movesDropped ? "; the Moves were dropped: NEW is OLD "
                                   "followed by zeros"
                                 : "");
      break;
    case FinishMark::None:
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
    warn("%s%s %.2f", i == 0 ? " " : "  ",
                 phaseName(static_cast<BuildPhase>(i)), s.seconds[i]);
  }
  warn("\n");
}

// The stub a patch starts with: the one given, or the default one looked
// for beside this program. Empty (after printing why) when there is none.
std::string chooseStub(bool haveStub, const std::string& given, int* status) {
  if (haveStub && given != "native") return given;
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

// Refuses an output that names one of the inputs.
bool outputIsAnInput(const std::string& output,
                     const std::vector<std::string>& inputs, int* status) {
  for (const std::string& in : inputs) {
    if (in == output || sameFile(in, output)) {
      *status = failure("the output " + output + " would overwrite an input");
      return true;
    }
  }
  return false;
}

// A PE patch of 4 GiB or more cannot take a signature: say so once it is
// made.
void noteUnsignable(const PatchFileFacts& file) {
  if (file.peImage && file.size >= kLargestSignableFile) {
    warn("patchmaker: the patch is 4 GiB or larger, so it cannot be signed "
         "(a PE image's certificate table must begin below 4 GiB)\n");
  }
}

int runScript(ScriptRequest request, bool stats) {
  std::string error;
  std::vector<std::string> inputs = {request.scriptPath, request.stubPath};
  if (!request.oldPath.empty()) inputs.push_back(request.oldPath);
  for (const std::string& in : inputs) {
    if (!isReadableFile(in, &error)) return failure(error);
  }
  int status = 0;
  if (outputIsAnInput(request.outputPath, inputs, &status)) return status;
  ScriptStats result;
  if (!assembleScript(request, &result, &error)) return failure(error);
  noteUnsignable(result.file);
  if (result.commands.checks == 0) {
    warn("patchmaker: the script has no check block, so the patch cannot "
         "recognise a patched file\n");
  } else if (result.autoRegions > 0 && request.oldPath.empty()) {
    warn("patchmaker: check auto without --old cannot know whether the file "
         "to patch holds those bytes already\n");
  }
  if (result.earlyMatchLine > 0) {
    warn("patchmaker: %s:%llu: a run that stops in or after this command "
         "leaves %s taken for patched while bytes are still to come\n",
         request.scriptPath.c_str(),
         static_cast<unsigned long long>(result.earlyMatchLine),
         request.oldPath.c_str());
  } else if (!request.oldPath.empty() && result.commands.checks > 0 &&
             !result.stopPointsFollowed) {
    warn("patchmaker: the run on %s takes too many pieces to follow to every "
         "stop point: a run that stops part way may be taken for patched\n",
         request.oldPath.c_str());
  }
  if (stats) {
    const CommandCounts& c = result.commands;
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    warn("script: %llu lines\ncheck regions from check auto: %llu\n"
         "moves: %llu (%llu bytes)  fills: %llu (%llu bytes)  resizes: %llu\n"
         "writes: %llu (%llu relative), %llu data bytes, %llu bytes encoded\n"
         "result digest: %s\ncontainer: %llu bytes\nverified: %s\n",
         u(result.lines), u(result.autoRegions), u(c.moves), u(c.movedBytes),
         u(c.fills), u(c.filledBytes), u(c.resizes), u(c.writes),
         u(c.relativeWrites), u(c.writtenBytes), u(c.writeBytes),
         result.resultDigest
             ? ("over " + std::to_string(u(result.resultSize)) + " bytes").c_str()
             : "none",
         u(result.containerSize), result.verified ? "yes" : "no");
  }
  return 0;
}

int runCreate(const std::vector<std::string>& argv) {
  int argc = static_cast<int>(argv.size());
  BuildRequest request;
  ScriptRequest script;
  std::vector<std::string> inputs;
  bool haveOutput = false;
  bool haveStub = false;
  bool stats = false;
  bool buildOnly = false;  // an option that only making from OLD and NEW takes
  bool plain = false;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) return nullptr;
      return argv[++i].c_str();
    };
    if (arg == "-o" || arg == "--output") {
      const char* v = value();
      if (v == nullptr) return usageError("-o needs a file name");
      request.outputPath = v;
      haveOutput = true;
    } else if (arg == "--stub") {
      const char* v = value();
      if (v == nullptr) return usageError("--stub needs a file name");
      request.stubPath = v;
      haveStub = true;
    } else if (arg == "--no-verify") {
      request.verify = false;
    } else if (arg == "--plain") {
      request.guard = false;
      plain = true;
    } else if (arg == "--guard") {
      script.guard = true;
    } else if (arg == "--stats") {
      stats = true;
    } else if (arg == "--script") {
      const char* v = value();
      if (v == nullptr) return usageError("--script needs a file name");
      script.scriptPath = v;
    } else if (arg == "--old") {
      const char* v = value();
      if (v == nullptr) return usageError("--old needs a file name");
      script.oldPath = v;
    } else if (arg == "--allow-unsafe") {
      script.allowUnsafe = true;
    } else if (arg == "--memory") {
      const char* v = value();
      if (v == nullptr || !parseSize(v, &request.memoryLimit)) {
        return usageError("--memory needs a size such as 512M or 4G");
      }
      buildOnly = true;
    } else if (arg == "--index") {
      const char* v = value();
      std::string kind = v != nullptr ? v : "";
      if (kind == "sa32") {
        request.index = IndexChoice::SuffixArray32;
      } else if (kind == "sa64") {
        request.index = IndexChoice::SuffixArray64;
      } else if (kind == "blocks") {
        request.index = IndexChoice::Blocks;
      } else {
        return usageError("--index takes sa32, sa64 or blocks");
      }
      buildOnly = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usageError("unknown option " + arg);
    } else {
      inputs.push_back(arg);
    }
  }
  bool fromScript = !script.scriptPath.empty();
  if (fromScript) {
    if (!inputs.empty()) {
      return usageError("create --script takes no OLD and NEW (--old FILE "
                        "names the file to patch)");
    }
    if (buildOnly) return usageError("--memory and --index need OLD and NEW");
    if (plain) {
      return usageError("--plain goes with OLD and NEW (a script's patch has "
                        "a guard only with --guard or a guard line)");
    }
    if (script.guard && script.oldPath.empty()) {
      return usageError("--guard needs --old FILE: the file the patch is for");
    }
  } else {
    if (!script.oldPath.empty() || script.allowUnsafe || script.guard) {
      return usageError("--old, --guard and --allow-unsafe go with --script");
    }
    if (inputs.size() != 2) return usageError("create needs OLD and NEW");
  }
  if (!haveOutput || request.outputPath.empty()) {
    return usageError("create needs -o PATCH");
  }
  int status = 0;
  request.stubPath = chooseStub(haveStub, request.stubPath, &status);
  if (request.stubPath.empty()) return status;
  if (fromScript) {
    script.outputPath = request.outputPath;
    script.stubPath = request.stubPath;
    script.verify = request.verify;
    return runScript(script, stats);
  }
  request.oldPath = inputs[0];
  request.newPath = inputs[1];
  std::string error;
  if (!checkBuildInputs(request, &error)) return failure(error);
  bool terminal = platform::isTerminal(platform::StandardStream::Error);
  if (terminal) request.progress = showProgress;
  BuildReport result;
  bool ok = buildPatch(request, &result, &error);
  if (terminal) clearProgress();
  if (!ok) return failure(error);
  noteUnsignable(result.stats.file);
  if (result.plan.identical) {
    warn(
                 "patchmaker: OLD and NEW are identical; the patch reports "
                 "the file as already patched\n");
  } else if (result.stats.checkRegions == 0) {
    warn(
                 "patchmaker: NEW is a prefix of OLD, so the patch cannot "
                 "recognise a patched file; running it again does no harm\n");
  }
  if (stats) printStats(result);
  return 0;
}

void printLine(const std::string& line, void*) { say("%s\n", line.c_str()); }

int runInspect(const std::vector<std::string>& argv) {
  int argc = static_cast<int>(argv.size());
  std::string path;
  bool list = false;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--list") {
      list = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usageError("unknown option " + arg);
    } else if (path.empty()) {
      path = arg;
    } else {
      return usageError("inspect takes one PATCH");
    }
  }
  if (path.empty()) return usageError("inspect needs PATCH");
  std::string error;
  if (list) {
    PatchFile patch;
    if (!openPatchFile(path, &patch, &error)) return failure(error);
    ListingFacts facts;
    listPatch(patch, path, printLine, nullptr, &facts);
    std::string broken = describeEnding(surveyStream(patch.stream));
    closePatchFile(&patch);
    return broken.empty() ? 0 : failure(path + ": " + broken);
  }
  PatchSummary s;
  if (!inspectPatch(path, &s, &error)) return failure(error);
  const StreamSurvey& stream = s.stream;
  const CommandCounts& n = stream.counts;
  auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  say("file: %s, %llu bytes\n", path.c_str(), u(s.fileSize));
  say("stub: %llu bytes\n", u(s.stubSize));
  if (s.alignment > 0) {
    say("alignment: %llu zero bytes\n", u(s.alignment));
  }
  if (s.guarded) {
    say("guard record: %zu bytes: refuses every file but one of %llu bytes "
        "with sha256 %s; checks that the result is %llu bytes with sha256 "
        "%s\n",
        kGuardRecordSize, u(s.guard.oldSize),
        hexText(s.guard.oldDigest, kDigestSize).c_str(), u(s.guard.newSize),
        hexText(s.guard.newDigest, kDigestSize).c_str());
  } else {
    say("guard record: none\n");
  }
  say("container: %llu bytes (header length field %llu)\n",
              u(s.containerSize), u(s.lengthField));
  if (s.signatureSize > 0) {
    say("signature: a certificate table of %llu bytes after the container "
        "(not verified here)\n",
        u(s.signatureSize));
  } else {
    say("signature: none\n");
  }
  say("version: %u.%u.%u\n", s.version[0], s.version[1], s.version[2]);
  say("check block: %zu region%s\n", s.checkBlock.size(),
              s.checkBlock.size() == 1 ? "" : "s");
  for (const CheckRecord& r : s.checkBlock) {
    say("  offset 0x%llx length %llu sha256 %s\n", u(r.offset), u(r.length),
        hexText(r.digest, kDigestSize).c_str());
  }
  if (stream.hasResultDigest) {
    say("result digest: %s over %llu bytes\n",
        hexText(stream.resultDigest, kDigestSize).c_str(), u(stream.resultSize));
  } else {
    say("result digest: none\n");
  }
  say("commands: %llu\n", u(stream.commands));
  say("  check   %10llu  %12llu bytes\n", u(n.checks),
              u(n.checks * kCheckCommandSize));
  say("  move    %10llu  %12llu bytes, moving %llu\n", u(n.moves),
              u(n.moves * kMoveCommandSize), u(n.movedBytes));
  say("  fill    %10llu  %12llu bytes, filling %llu\n", u(n.fills),
              u(n.fills * kFillCommandSize), u(n.filledBytes));
  say("  resize  %10llu  %12llu bytes\n", u(n.resizes),
              u(n.resizes * kResizeCommandSize));
  say("  write   %10llu  %12llu bytes, %llu relative, %llu data bytes\n",
              u(n.writes), u(n.writeBytes), u(n.relativeWrites),
              u(n.writtenBytes));
  std::string broken = describeEnding(stream);
  if (!broken.empty()) return failure(path + ": " + broken);
  say("  end     %10d  %12zu bytes\n", 1, kEndCommandSize);
  if (stream.trailingBytes > 0) {
    say("bytes between End and trailer: %llu\n", u(stream.trailingBytes));
  }
  return 0;
}

// What check did, for --verbose.
void explainCheck(const CheckReport& r, const std::string& patch,
                  const std::string& file) {
  auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  warn("patchmaker: %s: a container of %llu bytes, %llu commands, %llu check "
       "region%s, %s\n",
       patch.c_str(), u(r.containerSize), u(r.commands), u(r.checkRegions),
       r.checkRegions == 1 ? "" : "s",
       r.hasResultDigest
           ? ("a result digest over " + std::to_string(u(r.resultSize)) +
              " bytes").c_str()
           : "no result digest");
  if (r.outcome == RunOutcome::NewerVersion) return;
  if (r.checkRegions == 0) {
    warn("patchmaker: no check block: every run applies the commands\n");
  } else if (r.verdict == CheckVerdict::AlreadyPatched ||
             r.verdict == CheckVerdict::LooksPatched) {
    warn("patchmaker: %s holds every region of the check block\n",
         file.c_str());
    if (r.verdict == CheckVerdict::LooksPatched && !r.resultHashed) {
      warn("patchmaker: %s has %llu bytes, the recorded result %llu: nothing "
           "more to read\n",
           file.c_str(), u(r.fileSize), u(r.resultSize));
    }
  } else if (r.differingRegion > 0) {
    warn("patchmaker: region %llu of %llu of the check block differs in %s\n",
         u(r.differingRegion), u(r.checkRegions), file.c_str());
  }
  switch (r.method) {
    case CheckMethod::CheckBlock:
      break;
    case CheckMethod::Simulated:
      if (!r.resultHashed) {
        warn("patchmaker: patching %s gives %llu bytes, the recorded result "
             "has %llu: nothing more to read\n",
             file.c_str(), u(r.patchedSize), u(r.resultSize));
        break;
      }
      warn("patchmaker: worked out the result from %s and the commands "
           "without writing anything: %llu pieces (%llu of %s, %llu from the "
           "container, %llu filled, %llu zero), %llu bytes; read %llu of %s's "
           "%llu bytes\n",
           file.c_str(),
           u(r.extents[0] + r.extents[1] + r.extents[2] + r.extents[3]),
           u(r.extents[0]), file.c_str(), u(r.extents[1]), u(r.extents[2]),
           u(r.extents[3]), u(r.patchedSize), u(r.fileBytesRead),
           file.c_str(), u(r.fileSize));
      if (r.tailStreamed) {
        warn("patchmaker: %llu pieces from the Moves held, %llu Writes and "
             "Fills after them streamed\n",
             u(r.heldExtents), u(r.streamedCommands));
      }
      break;
    case CheckMethod::TemporaryCopy:
      warn("patchmaker: the commands split %s into more than %llu pieces: "
           "patched a temporary copy of its %llu bytes with the engine "
           "instead\n",
           file.c_str(), u(r.extentLimit), u(r.copiedBytes));
      break;
  }
  if (r.resultHashed) {
    warn("patchmaker: patching %s gives %llu bytes, sha256 %s\n",
         file.c_str(), u(r.patchedSize),
         hexText(r.patchedDigest, kDigestSize).c_str());
  }
  if (r.hasResultDigest) {
    warn("patchmaker: the recorded result: %llu bytes, sha256 %s\n",
         u(r.resultSize), hexText(r.resultDigest, kDigestSize).c_str());
  }
}

int runCheck(const std::vector<std::string>& argv) {
  std::vector<std::string> paths;
  bool verbose = false;
  for (const std::string& arg : argv) {
    if (arg == "--verbose" || arg == "-v") {
      verbose = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usageError("unknown option " + arg);
    } else {
      paths.push_back(arg);
    }
  }
  if (paths.size() != 2) return usageError("check needs PATCH and FILE");
  CheckRequest request;
  request.patchPath = paths[0];
  request.filePath = paths[1];
  std::string error;
  CheckReport r;
  if (!isReadableFile(request.patchPath, &error) ||
      !isReadableFile(request.filePath, &error) ||
      !checkPatch(request, &r, &error)) {
    warn("patchmaker: %s\n", error.c_str());
    return kExitUsage;
  }
  if (verbose) explainCheck(r, request.patchPath, request.filePath);
  say("%s\n",
      checkSentence(r, request.patchPath, request.filePath).c_str());
  return checkPassed(r.verdict) ? 0 : kExitFailure;
}

int runVerify(const std::vector<std::string>& argv) {
  std::vector<std::string> paths;
  for (const std::string& arg : argv) {
    if (arg.size() > 1 && arg[0] == '-') {
      return usageError("unknown option " + arg);
    }
    paths.push_back(arg);
  }
  if (paths.size() != 3) return usageError("verify needs PATCH OLD NEW");
  std::string error;
  for (const std::string& p : paths) {
    if (!isReadableFile(p, &error)) return failure(error);
  }
  std::string tempDir = platform::temporaryDirectory();
  VerifyResult result;
  if (!verifyPatch(paths[0], paths[1], paths[2], tempDir, &result, &error)) {
    return failure(error);
  }
  if (!result.reproduced || !result.engineSucceeded) {
    std::string message = paths[0] + " does not turn " + paths[1] + " into " +
                          paths[2];
    if (!result.engineMessages.empty()) {
      message += "; the engine said: " + result.engineMessages;
      while (!message.empty() && message.back() == '\n') message.pop_back();
    }
    return failure(message);
  }
  say("%s turns %s into %s%s\n", paths[0].c_str(), paths[1].c_str(),
              paths[2].c_str(),
              result.outcome == RunOutcome::AlreadyPatched
                  ? " (it was already patched)"
                  : "");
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
    say("%s%s", kUsage, kHelp);
    return 0;
  }
  if (command == "--version") return showVersion();
  if (command == "create") return runCreate(rest);
  if (command == "inspect") return runInspect(rest);
  if (command == "check") return runCheck(rest);
  if (command == "verify") return runVerify(rest);
  return usageError("unknown command " + command);
}
