#include "tools/patchmaker-gui/form.h"

#include <algorithm>
#include <cstdio>

#include "builder/files.h"
#include "builder/inspect.h"
#include "builder/request.h"
#include "platform/files.h"

namespace {

size_t nameStart(const std::string& path) {
  size_t sep = path.find_last_of("/\\");
  return sep == std::string::npos ? 0 : sep + 1;
}

// A path as typed or pasted: without the blanks around it and without the
// quotes that a copied path brings along.
std::string cleanPath(const std::string& text) {
  const char* kBlank = " \t\r\n";
  size_t from = text.find_first_not_of(kBlank);
  if (from == std::string::npos) return std::string();
  size_t to = text.find_last_not_of(kBlank) + 1;
  if (to - from >= 2 && text[from] == '"' && text[to - 1] == '"') {
    ++from;
    --to;
  }
  return text.substr(from, to - from);
}

std::string plural(uint64_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

// Whether the file is a patch: a program with a container appended.
bool carriesPatch(const std::string& path) {
  PatchFile patch;
  std::string ignored;
  if (!openPatchFile(path, &patch, &ignored)) return false;
  closePatchFile(&patch);
  return true;
}

}  // namespace

std::string defaultPatchPath(const std::string& patched) {
  size_t start = nameStart(patched);
  std::string name = patched.substr(start);
  if (name.empty()) return std::string();
  size_t dot = name.find_last_of('.');
  std::string stem = dot == std::string::npos || dot == 0 ? name
                                                          : name.substr(0, dot);
  return patched.substr(0, start) + stem + "-patch.exe";
}

std::string defaultStub(std::string* message) {
  std::string looked;
  std::string stub = findStub(kWindowsStubName, &looked);
  if (stub.empty()) {
    *message = std::string("Cannot make patches without ") + kWindowsStubName +
               ", the program every patch starts with (looked for " + looked +
               "); keep it beside this program, as the zip has it.";
  }
  return stub;
}

bool prepareRequest(const CreateFields& fields, const std::string& stub,
                    BuildRequest* request, std::string* message) {
  CreateFields f{cleanPath(fields.original), cleanPath(fields.patched),
                 cleanPath(fields.patch)};
  if (f.original.empty()) {
    *message = "Choose the original file.";
  } else if (f.patched.empty()) {
    *message = "Choose the patched file.";
  } else if (f.patch.empty()) {
    *message = "Choose where to write the patch.";
  } else {
    *request = BuildRequest{};
    request->oldPath = f.original;
    request->newPath = f.patched;
    request->outputPath = f.patch;
    request->stubPath = stub;
    std::string error;
    if (checkBuildInputs(*request, &error)) return true;
    *message = asSentence(error);
  }
  return false;
}

bool prepareCheck(const CheckFields& fields, CheckRequest* request,
                  std::string* message) {
  CheckFields f{cleanPath(fields.patch), cleanPath(fields.file)};
  std::string error;
  if (f.patch.empty()) {
    *message = "Choose the patch to check.";
  } else if (f.file.empty()) {
    *message = "Choose the file to check the patch against.";
  } else if (!isReadableFile(f.patch, &error) ||
             !isReadableFile(f.file, &error)) {
    *message = asSentence(error);
  } else {
    *request = CheckRequest{};
    request->patchPath = f.patch;
    request->filePath = f.file;
    return true;
  }
  return false;
}

DropResult planDrop(const std::vector<std::string>& files, DropTarget target,
                    const CreateFields& current) {
  DropResult out;
  bool checkPart = target == DropTarget::CheckPatch ||
                   target == DropTarget::CheckFile ||
                   target == DropTarget::CheckGroup;
  if (checkPart && files.size() == 1) {
    bool toPatch = target == DropTarget::CheckGroup ? carriesPatch(files[0])
                                                    : target == DropTarget::CheckPatch;
    (toPatch ? out.check.patch : out.check.file) = files[0];
  } else if (checkPart && !files.empty()) {
    bool firstIsPatch = files.size() == 2 && carriesPatch(files[0]);
    if (files.size() == 2 && firstIsPatch != carriesPatch(files[1])) {
      out.check.patch = files[firstIsPatch ? 0 : 1];
      out.check.file = files[firstIsPatch ? 1 : 0];
    } else {
      out.message =
          "Drop the patch and the file to check together, or one at a time "
          "on their fields.";
    }
  } else if (files.size() == 1) {
    DropTarget to = target;
    if (to == DropTarget::Window) {
      if (current.original.empty()) {
        to = DropTarget::Original;
      } else if (current.patched.empty()) {
        to = DropTarget::Patched;
      } else {
        out.message = "Drop the file on the field it is for.";
        return out;
      }
    }
    (to == DropTarget::Original  ? out.fill.original
     : to == DropTarget::Patched ? out.fill.patched
                                 : out.fill.patch) = files[0];
  } else if (files.size() == 2) {
    // The patched file is the newer one; when the times cannot tell, the
    // files keep the order they came in.
    int64_t first = 0;
    int64_t second = 0;
    bool swap = platform::lastWriteTime(files[0], &first) &&
                platform::lastWriteTime(files[1], &second) && second < first;
    out.fill.original = files[swap ? 1 : 0];
    out.fill.patched = files[swap ? 0 : 1];
  } else if (files.size() > 2) {
    out.message =
        "Drop one file on a field, or two together: the original and the "
        "patched file.";
  }
  return out;
}

int phasePermille(uint64_t done, uint64_t total) {
  if (done == 0 || total == 0) return -1;
  if (done >= total) return 1000;
  return static_cast<int>(static_cast<double>(done) * 1000.0 /
                          static_cast<double>(total));
}

int buildPermille(BuildPhase phase, int phasePermille) {
  int within = std::clamp(phasePermille, 0, 1000);
  return (static_cast<int>(phase) * 1000 + within) / kBuildPhaseCount;
}

std::string phaseText(BuildPhase phase, int phasePermille) {
  std::string text = phaseName(phase);
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] -= 'a' - 'A';
  text += "\xE2\x80\xA6";  // …
  if (phasePermille >= 0) {
    text += " " + std::to_string(std::min(phasePermille, 1000) / 10) + "%";
  }
  return text;
}

std::string asSentence(const std::string& message) {
  std::string out = message;
  if (out.empty()) return out;
  if (out[0] >= 'a' && out[0] <= 'z') out[0] -= 'a' - 'A';
  char last = out.back();
  if (last != '.' && last != '!' && last != '?') out += '.';
  return out;
}

std::string failureText(const std::string& error) {
  if (error == kBuildCancelled) return "Cancelled: no patch was written.";
  return asSentence(error);
}

std::string readableSize(uint64_t bytes) {
  if (bytes < 1024) return plural(bytes, "byte");
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  // Rounded to one decimal, 1023.96 KB would show as 1024.0 KB.
  while (value >= 1023.95 && unit < 5) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string describeBuild(const std::string& path, const BuildReport& report) {
  const BuildStats& stats = report.stats;
  const CommandCounts& c = stats.commands;
  std::string out = "Wrote " + path.substr(nameStart(path)) + ": " +
                    readableSize(stats.file.size) + " (" +
                    readableSize(stats.stubSize) + " patcher, " +
                    readableSize(stats.containerSize) + " changes).\n";
  if (report.plan.identical) {
    out +=
        "The two files are the same: the patch finds such a file patched "
        "already and leaves it as it is.\n";
  } else {
    std::vector<std::string> holds;
    if (c.moves > 0) {
      holds.push_back(plural(c.moves, "Move") + " of " +
                      readableSize(c.movedBytes));
    }
    if (c.writes > 0) {
      holds.push_back(plural(c.writes, "Write") + " of " +
                      readableSize(c.writtenBytes));
    }
    if (c.fills > 0) {
      holds.push_back(plural(c.fills, "Fill") + " of " +
                      readableSize(c.filledBytes));
    }
    if (c.resizes > 0) holds.push_back(c.resizes == 1 ? "a Resize"
                                                      : plural(c.resizes, "Resize"));
    out += holds.empty() ? std::string("It holds no changes.\n")
                         : "It holds " + listed(holds) + ".\n";
    if (stats.checkRegions == 0) {
      out +=
          "The patched file is the start of the original, so the patch "
          "cannot tell a patched file; running it twice does no harm.\n";
    }
  }
  if (stats.verified) {
    out += "Verified: patching the original file gives the patched file.\n";
  }
  return out;
}

std::string describeCheck(const CheckRequest& request,
                          const CheckReport& report) {
  const std::string& patch = request.patchPath;
  const std::string& file = request.filePath;
  return std::string(checkPassed(report.verdict) ? "Yes" : "No") +
         " \xE2\x80\x94 " +  // —
         checkSentence(report, patch.substr(nameStart(patch)),
                       file.substr(nameStart(file))) +
         ".";
}
