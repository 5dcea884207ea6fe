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
#include "builder/files.h"
#include "builder/inspect.h"
#include "builder/request.h"
#include "builder/verify.h"
#include "platform/files.h"

namespace {

constexpr const char kVersion[] = PATCHER_VERSION;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "usage: patchmaker create OLD NEW -o PATCH [options]\n"
    "       patchmaker inspect PATCH [--list]\n"
    "       patchmaker verify PATCH OLD NEW\n"
    "       patchmaker --help | --version\n";

const char kHelp[] =
    "\n"
    "create   writes PATCH: the patcher stub with a container appended that\n"
    "         turns OLD into NEW in place. PATCH is written through a\n"
    "         temporary file beside it and verified before it is renamed.\n"
    "  -o PATCH         the patch to write (required)\n"
    "  --stub STUB      the patcher to append to: a file, or native for the\n"
    "                   patcher of this machine; default the Windows patcher\n"
    "                   (patcher.exe beside this program or in\n"
    "                   ../share/patcher)\n"
    "  --no-verify      skip applying the patch to a copy of OLD first\n"
    "  --memory LIMIT   memory to use, e.g. 512M or 4G (default 2G); above\n"
    "                   what a suffix array needs, a block index is used\n"
    "  --index KIND     force the index: sa32, sa64 or blocks\n"
    "  --stats          print what was built on standard error\n"
    "inspect  prints the container's header, check block and command counts;\n"
    "  --list           one line per command\n"
    "verify   applies PATCH to a temporary copy of OLD with the patcher's own\n"
    "         engine and compares the result with NEW.\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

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
  warn("seconds:");
  for (int i = 0; i < kBuildPhaseCount; ++i) {
    warn("%s%s %.2f", i == 0 ? " " : "  ",
                 phaseName(static_cast<BuildPhase>(i)), s.seconds[i]);
  }
  warn("\n");
}

int runCreate(const std::vector<std::string>& argv) {
  int argc = static_cast<int>(argv.size());
  BuildRequest request;
  std::vector<std::string> inputs;
  bool haveOutput = false;
  bool haveStub = false;
  bool stats = false;
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)name;
      return argv[++i].c_str();
    };
    if (arg == "-o" || arg == "--output") {
      const char* v = value("-o");
      if (v == nullptr) return usageError("-o needs a file name");
      request.outputPath = v;
      haveOutput = true;
    } else if (arg == "--stub") {
      const char* v = value("--stub");
      if (v == nullptr) return usageError("--stub needs a file name");
      request.stubPath = v;
      haveStub = true;
    } else if (arg == "--no-verify") {
      request.verify = false;
    } else if (arg == "--stats") {
      stats = true;
    } else if (arg == "--memory") {
      const char* v = value("--memory");
      if (v == nullptr || !parseSize(v, &request.memoryLimit)) {
        return usageError("--memory needs a size such as 512M or 4G");
      }
    } else if (arg == "--index") {
      const char* v = value("--index");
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
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usageError("unknown option " + arg);
    } else {
      inputs.push_back(arg);
    }
  }
  if (inputs.size() != 2) return usageError("create needs OLD and NEW");
  if (!haveOutput || request.outputPath.empty()) {
    return usageError("create needs -o PATCH");
  }
  request.oldPath = inputs[0];
  request.newPath = inputs[1];
  std::string error;
  std::string looked;
  if (!haveStub || request.stubPath == "native") {
    const char* name = haveStub ? platform::kNativeStubName : kWindowsStubName;
    request.stubPath = findStub(name, &looked);
    if (request.stubPath.empty()) {
      return failure(std::string("no ") +
                     (haveStub ? "native patcher" : "Windows patcher") +
                     " to append to: none at " + looked +
                     "; give one with --stub PATCH_STUB");
    }
  }
  if (!checkBuildInputs(request, &error)) return failure(error);
  bool terminal = platform::isTerminal(platform::StandardStream::Error);
  if (terminal) request.progress = showProgress;
  BuildReport result;
  bool ok = buildPatch(request, &result, &error);
  if (terminal) clearProgress();
  if (!ok) return failure(error);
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

std::string hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

void printCommand(const ParsedCommand& parsed) {
  const Command& c = parsed.command;
  auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  unsigned long long at = parsed.at;
  if (isWriteOp(c.op)) {
    say("%10llu  write    %s %s0x%llx length %llu (op %02X)\n", at,
                (c.op & WriteRelative) ? "relative" : "absolute",
                (c.op & WriteRelative) ? "+" : "", u(c.offset), u(c.length),
                c.op);
    return;
  }
  switch (c.op) {
    case OpEnd:
      say("%10llu  end\n", at);
      break;
    case OpCheck:
      say("%10llu  check    offset 0x%llx length %llu sha256 %s%s\n",
                  at, u(c.offset), u(c.length),
                  hex(parsed.digest, kDigestSize).c_str(),
                  parsed.inCheckBlock ? "" : " (outside the check block)");
      break;
    case OpMove:
      say("%10llu  move     0x%llx -> 0x%llx length %llu\n", at,
                  u(c.source), u(c.destination), u(c.length));
      break;
    case OpFill:
      say("%10llu  fill     offset 0x%llx length %llu value 0x%02x\n",
                  at, u(c.offset), u(c.length), c.value);
      break;
    case OpResize:
      say("%10llu  resize   %llu\n", at, u(c.size));
      break;
  }
}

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
  PatchSummary s;
  std::vector<ParsedCommand> commands;
  std::string error;
  if (!inspectPatch(path, &s, list ? &commands : nullptr, &error)) {
    return failure(error);
  }
  const CommandCounts& n = s.counts;
  auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  say("file: %s, %llu bytes\n", path.c_str(), u(s.fileSize));
  say("stub: %llu bytes\n", u(s.stubSize));
  say("container: %llu bytes (header length field %llu)\n",
              u(s.containerSize), u(s.lengthField));
  say("version: %u.%u.%u\n", s.version[0], s.version[1], s.version[2]);
  say("check block: %zu region%s\n", s.checkBlock.size(),
              s.checkBlock.size() == 1 ? "" : "s");
  for (const ParsedCommand& c : s.checkBlock) {
    say("  offset 0x%llx length %llu sha256 %s\n", u(c.command.offset),
                u(c.command.length), hex(c.digest, kDigestSize).c_str());
  }
  say("commands: %llu\n", u(s.commands));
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
  say("  end     %10d  %12zu bytes\n", 1, kEndCommandSize);
  if (s.trailingBytes > 0) {
    say("bytes between End and trailer: %llu\n", u(s.trailingBytes));
  }
  if (list) {
    say("\n container  command\n");
    for (const ParsedCommand& c : commands) printCommand(c);
  }
  return 0;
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
  if (command == "verify") return runVerify(rest);
  return usageError("unknown command " + command);
}
