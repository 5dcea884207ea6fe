/*
 * Turns the window's raw field text into build and check requests, and turns their reports back
 * into the sentences the window shows. Entry points clean paths with cleanPath first, so typed
 * blanks and pasted quotes never reach the builder. prepareRequest must succeed before
 * replaceQuestion, which takes its request; after a build, describeBuild, buildDetails and
 * rememberBuild read that same request. Progress is counted in thousandths: phasePermille feeds
 * buildPermille or zipPermille for the bar, and phaseText, zipText or checkingText for the status.
 * Remembered values pass through SettingsStore under fixed names, with flags stored as "1" or "0".
 */
#include "tools/patchmaker-gui/form.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "builder/inspect.h"
#include "builder/patchfile.h"
#include "builder/ziparchive.h"
#include "platform/files.h"
#include "tools/common/stub.h"

namespace {

// Index just past the last '/' or '\', on every system: "C:\a\b.exe" gives 5, and a bare "b.exe"
// gives 0.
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
  // Quotes are stripped only as a matched pair after trimming, so "\"C:\x\"" becomes C:\x. A lone
  // '"' stays, because the length test keeps from and to from crossing. Blanks inside the quotes
  // are kept.
  if (to - from >= 2 && text[from] == '"' && text[to - 1] == '"') {
    ++from;
    --to;
  }
  return text.substr(from, to - from);
}

// Any count but 1 takes an "s", zero included: plural(0, "byte") is "0 bytes".
std::string plural(uint64_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    // The last separator is " and ", the others ", ": with three items, i=1 adds ", " and i=2 adds
    // " and ".
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

std::string nameOf(const std::string& path) {
  return path.substr(nameStart(path));
}

// The folder part of path, without the separator after it but for a root
// ("C:\", "/"); empty when the path names no folder.
std::string folderOf(const std::string& path) {
  size_t start = nameStart(path);
  if (start == 0) return std::string();
  std::string folder = path.substr(0, start - 1);
  if (folder.empty() || folder.back() == ':') folder = path.substr(0, start);
  return folder;
}

// "1234567" -> "1,234,567".
std::string grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit that has a multiple of three digits from it to the end: for
    // "1234567" that is i=1 (6 digits) and i=4 (3 digits).
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// "95.3 KB (97,562 bytes)", or "512 bytes" where that is all.
std::string exactSize(uint64_t bytes) {
  // Below 1024 the readable size is already exact in bytes, so the count is not repeated.
  if (bytes < 1024) return readableSize(bytes);
  return readableSize(bytes) + " (" + grouped(bytes) + " bytes)";
}

// A message as the end of a sentence: its full stop, and its first letter
// as it came.
std::string clause(const std::string& message) {
  // asSentence may raise the first letter; putting message[0] back undoes only that and keeps the
  // full stop it adds. An empty message gives an empty out, so message[0] is never read then.
  std::string out = asSentence(message);
  if (!out.empty()) out[0] = message[0];
  return out;
}

// The field's problem, named by the field's label.
std::string fieldProblem(const char* field, const std::string& error) {
  return std::string(field) + ": " + clause(error);
}

bool sameOrEqual(const std::string& a, const std::string& b) {
  // sameFile is asked only when the two strings differ.
  return a == b || platform::sameFile(a, b);
}

// Also a file another program holds open, which cannot be read.
bool exists(const std::string& path) {
  int64_t ignored;
  return platform::lastWriteTime(path, &ignored);
}

bool isReadable(const std::string& path) {
  std::string ignored;
  return platform::isReadableFile(path, &ignored);
}

// Whether the file is a patch: a program with a container appended.
bool carriesPatch(const std::string& path) {
  // A file that opens as a patch is closed at once; only whether openPatchFile succeeded is kept.
  // On failure nothing is closed.
  PatchFile patch;
  if (!openPatchFile(path, &patch).ok()) return false;
  closePatchFile(&patch);
  return true;
}

}  // namespace

std::string defaultPatchPath(const std::string& patched) {
  size_t start = nameStart(patched);
  std::string name = patched.substr(start);
  // A path ending in a separator names no file, so it has no default.
  if (name.empty()) return std::string();
  size_t dot = name.find_last_of('.');
  // With no dot, or only a leading one, the whole name is the stem: "C:\d\new.exe" gives
  // "C:\d\new-patch.exe", and ".cfg" gives ".cfg-patch.exe".
  std::string stem =
      dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  return patched.substr(0, start) + stem + "-patch.exe";
}

std::string defaultStub(std::string* message) {
  std::string looked;
  std::string stub = findStub(kWindowsStubName, &looked);
  // The message is set only when no stub is found; on success it is left untouched.
  if (stub.empty()) {
    *message = std::string("Cannot make patches without ") + kWindowsStubName +
               ", the program every patch starts with (looked for " + looked +
               "); keep it beside this program, as the zip has it.";
  }
  return stub;
}

std::string promptText(const CreateFields& fields,
                       const CreateOptions& options) {
  // The fields are judged after cleaning, so a field holding only blanks counts as empty.
  CreateFields f{cleanPath(fields.original), cleanPath(fields.patched),
                 cleanPath(fields.patch)};
  if (f.original.empty() && f.patched.empty()) {
    return "Choose the original and the patched file, or drop both on this "
           "window.";
  }
  // Missing fields are named in the order the form is filled: original, then patched, then the
  // patch's place.
  if (f.original.empty()) return "Choose the original file.";
  if (f.patched.empty()) return "Choose the patched file.";
  if (f.patch.empty()) return "Choose where to write the patch.";
  std::string out = "Press Create to write " + nameOf(f.patch);
  // The zip is named only when asked for, by the rule zipPathFor uses.
  if (options.zip) out += " and " + nameOf(zipPathBeside(f.patch));
  return out + ".";
}

bool prepareRequest(const CreateFields& fields, const CreateOptions& options,
                    const std::string& stub, BuildRequest* request,
                    std::string* message) {
  // Cleaned the same way as in promptText, so the prompt and these checks agree on what is empty.
  CreateFields f{cleanPath(fields.original), cleanPath(fields.patched),
                 cleanPath(fields.patch)};
  std::string error;
  if (f.original.empty()) {
    *message = "Choose the original file.";
    return false;
  }
  if (f.patched.empty()) {
    *message = "Choose the patched file.";
    return false;
  }
  if (f.patch.empty()) {
    *message = "Choose where to write the patch.";
    return false;
  }
  // Readability is checked only once all three fields are present, so what is missing is reported
  // before what is broken.
  if (!platform::isReadableFile(f.original, &error)) {
    *message = fieldProblem("Original file", error);
    return false;
  }
  if (!platform::isReadableFile(f.patched, &error)) {
    *message = fieldProblem("Patched file", error);
    return false;
  }
  // The files a patch or its zip must never take the place of, by the
  // names the window gives them.
  const std::pair<const std::string*, const char*> kInputs[] = {
      {&f.original, "the original file"},
      {&f.patched, "the patched file"},
      {&stub, "patcher.exe, the program every patch starts with"},
  };
  std::string zip = options.zip ? zipPathBeside(f.patch) : std::string();
  for (const auto& [path, what] : kInputs) {
    // For each input the patch is tested before the zip, so when both clash the patch's message
    // wins. With no zip asked for, zip is empty and its test is skipped.
    if (sameOrEqual(f.patch, *path)) {
      *message = std::string("Patch to write: that is ") + what +
                 "; choose another place for the patch.";
      return false;
    }
    if (!zip.empty() && sameOrEqual(zip, *path)) {
      *message = "Patch to write: its zip, " + nameOf(zip) +
                 ", would replace " + what +
                 "; choose another name for the patch.";
      return false;
    }
  }
  *request = BuildRequest{};
  // With the request cleared just above, fields not set here keep BuildRequest's defaults rather
  // than values from an earlier request.
  request->oldPath = f.original;
  request->newPath = f.patched;
  request->outputPath = f.patch;
  request->stubPath = stub;
  request->guard = options.guard;
  // The request is already filled when this check fails, so only a true result makes it usable.
  Status status = checkOutputAndInputs(f.patch, {f.original, f.patched, stub});
  if (status.ok()) return true;
  *message = asSentence(status.message);
  return false;
}

std::string zipPathFor(const BuildRequest& request) {
  return zipPathBeside(request.outputPath);
}

std::string replaceQuestion(const BuildRequest& request,
                            const CreateOptions& options) {
  const std::string& patch = request.outputPath;
  std::string zip = zipPathFor(request);
  bool patchThere = exists(patch);
  // A zip counts only when one is asked for, so a leftover zip beside the patch raises no question
  // while zips are off.
  bool zipThere = options.zip && exists(zip);
  if (!patchThere && !zipThere) return std::string();
  std::string where = folderOf(patch);
  std::string in = where.empty() ? std::string() : " in " + where;
  // A file that cannot be read may be a patch in use: nothing is said of it.
  std::string notPatch =
      patchThere && isReadable(patch) && !carriesPatch(patch)
          ? (zipThere ? ", and " + nameOf(patch) + " is not a patch"
                      : std::string(", and it is not a patch"))
          : std::string();
  // Example with both there in C:\d and a patch file that is no patch: "p.exe and <zip> already
  // exist in C:\d, and p.exe is not a patch.", then the plural question.
  if (patchThere && zipThere) {
    return nameOf(patch) + " and " + nameOf(zip) + " already exist" + in +
           notPatch + ".\nDo you want to replace them?";
  }
  // Here exactly one of the two is there; notPatch is empty when only the zip is.
  return nameOf(patchThere ? patch : zip) + " already exists" + in + notPatch +
         ".\nDo you want to replace it?";
}

std::string notReplacedText() {
  return "Nothing was replaced, and no patch was written.";
}

bool prepareCheck(const CheckFields& fields, CheckRequest* request,
                  std::string* message) {
  CheckFields f{cleanPath(fields.patch), cleanPath(fields.file)};
  std::string error;
  // The checks run in the order the fields appear, and the first failure sets the message. Only
  // the last branch returns true; every other branch falls through to false.
  if (f.patch.empty()) {
    *message = "Choose the patch to check.";
  } else if (f.file.empty()) {
    *message = "Choose the file to check the patch against.";
  } else if (!platform::isReadableFile(f.patch, &error)) {
    *message = fieldProblem("Patch", error);
  } else if (!platform::isReadableFile(f.file, &error)) {
    *message = fieldProblem("File to check", error);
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
  // Only these three targets reach the check part; every other target, Window included, fills the
  // create part.
  bool checkPart = target == DropTarget::CheckPatch ||
                   target == DropTarget::CheckFile ||
                   target == DropTarget::CheckGroup;
  if (checkPart && files.size() == 1) {
    // On the check group a single file is sorted by its content; on a field it goes where it was
    // dropped, whatever it holds.
    bool toPatch = target == DropTarget::CheckGroup
                       ? carriesPatch(files[0])
                       : target == DropTarget::CheckPatch;
    (toPatch ? out.check.patch : out.check.file) = files[0];
  } else if (checkPart && !files.empty()) {
    // Two files are taken only when exactly one of them carries a patch. With three or more files
    // the size test fails and they always get the message.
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
    // A drop on the window outside the fields goes to Original, then to Patched. When both are
    // filled the drop is refused rather than replacing either; Patch is never filled this way.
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
    // Example: dropped as new.exe (written later) and then old.exe, second < first, so old.exe
    // fills Original. Equal times keep the drop order.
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
  // No step done or no total means unknown. Past the total it is capped at 1000; 3 of 8 gives 375.
  if (done == 0 || total == 0) return -1;
  if (done >= total) return 1000;
  return static_cast<int>(static_cast<double>(done) * 1000.0 /
                          static_cast<double>(total));
}

// With a zip after the build, the build takes this much of the bar.
constexpr int kBuildShareBeforeZip = 900;

int buildPermille(BuildPhase phase, int phasePermille, bool zipAfter) {
  // Clamping turns an unknown -1 into 0, so an unknown phase shows the start of its share.
  int within = std::clamp(phasePermille, 0, 1000);
  // Each phase takes an equal share by its position in BuildPhase. Were there 4 phases, phase 1 at
  // 500 would give (1000+500)/4 = 375, scaled to 337 when a zip follows.
  int permille = (static_cast<int>(phase) * 1000 + within) / kBuildPhaseCount;
  return zipAfter ? permille * kBuildShareBeforeZip / 1000 : permille;
}

int zipPermille(int phasePermille) {
  int within = std::clamp(phasePermille, 0, 1000);
  // The zip fills the last tenth: 500 gives 900 + 50 = 950, and an unknown -1 clamps to 900, where
  // the build left the bar.
  return kBuildShareBeforeZip + within * (1000 - kBuildShareBeforeZip) / 1000;
}

namespace {

// The step's name, an ellipsis and how far it got, where that is known.
std::string stepText(std::string text, int phasePermille) {
  text += "\xE2\x80\xA6";  // …
  if (phasePermille >= 0) {
    // Tenths are truncated: 999 shows 99%, and only 1000 shows 100%.
    text += " " + std::to_string(std::min(phasePermille, 1000) / 10) + "%";
  }
  return text;
}

}  // namespace

std::string zipText(int phasePermille) {
  return stepText("Zipping", phasePermille);
}

std::string checkingText(int phasePermille) {
  return stepText("Checking", phasePermille);
}

std::string phaseText(BuildPhase phase, int phasePermille) {
  std::string text = phaseName(phase);
  // Only an ASCII lower-case first letter is raised; the rest of the phase's name is kept as it
  // is.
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
  // Only ASCII a to z is raised, so a message starting with a digit or a non-ASCII letter keeps
  // its first byte. The stop is added unless the message already ends in '.', '!' or '?'.
  if (out[0] >= 'a' && out[0] <= 'z') out[0] -= 'a' - 'A';
  char last = out.back();
  if (last != '.' && last != '!' && last != '?') out += '.';
  return out;
}

std::string failureText(const Status& status) {
  if (status.kind == StatusKind::Cancelled)
    return "Cancelled: no patch was written.";
  // clause adds the stop and keeps the first letter; lowering it then fits the message after the
  // colon, so "Disk full" becomes "No patch was written: disk full."
  std::string why = clause(status.message);
  if (!why.empty())
    why[0] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
  return "No patch was written: " + why;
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

std::string describeBuild(const BuildRequest& request,
                          const BuildReport& report, const ZipOutcome& zip) {
  const BuildStats& stats = report.stats;
  std::string patch = nameOf(request.outputPath);
  std::string old = nameOf(request.oldPath);
  std::string fresh = nameOf(request.newPath);
  bool guarded = stats.file.guarded;
  bool identical = report.plan.identical;
  std::string out = "Wrote " + patch + ", " + readableSize(stats.file.size);
  // The first line ends in one of three ways: the bare stop when unverified, no "turns into" for
  // identical files, or both files named.
  if (!stats.verified) {
    out += ".\n";
  } else if (identical) {
    out += ", and verified it.\n";
  } else {
    out += ", and verified it: it turns " + old + " into " + fresh + ".\n";
  }
  // The second line depends first on identical and then on guarded; the zero-region remark is made
  // only for unguarded, differing files.
  if (identical) {
    out += guarded ? "The two files are the same: the patch changes nothing, "
                     "finds " +
                         old +
                         " patched already and refuses any other "
                         "file.\n"
                   : std::string(
                         "The two files are the same: the patch finds "
                         "such a file patched already and leaves it as "
                         "it is.\n");
  } else if (guarded) {
    out += "It patches " + old +
           " and refuses any other file, leaving it as "
           "it is; " +
           fresh + " counts as patched already.\n";
  } else {
    out +=
        "It is not guarded: it patches any file it does not find patched "
        "already, without making sure first that it is " +
        old + ".\n";
    if (stats.checkRegions == 0) {
      out +=
          "The patched file is the start of the original, so the patch "
          "cannot tell a patched file; running it twice does no harm.\n";
    }
  }
  // Zip lines appear only when a zip was wanted: written, cancelled (told by the kZipCancelled
  // error), or failed with its error.
  if (zip.wanted && zip.written) {
    out += "Also wrote " + nameOf(zip.path) + ", " + readableSize(zip.size) +
           ", to put up for download.\n";
  } else if (zip.wanted && zip.error == kZipCancelled) {
    out += "Zipping was cancelled: no zip was written.\n";
  } else if (zip.wanted) {
    out += "No zip was written: " + clause(zip.error) + "\n";
  }
  return out;
}

std::string buildDetails(const BuildRequest& request, const BuildReport& report,
                         const ZipOutcome& zip) {
  const BuildStats& stats = report.stats;
  const PatchFileFacts& file = stats.file;
  const CommandCounts& c = stats.commands;
  std::string old = nameOf(request.oldPath);
  std::string fresh = nameOf(request.newPath);
  std::string out =
      nameOf(request.outputPath) + ": " + exactSize(file.size) + "\n";
  out += "  patcher: " + exactSize(file.stubSize) + "\n";
  // The padding and guard lines appear only when present; the total, patcher and changes lines
  // always appear.
  if (file.padding > 0) {
    out += "  alignment: " + readableSize(file.padding) + " (for signing)\n";
  }
  if (file.guarded) {
    out += "  guard record: " + readableSize(kGuardRecordSize) +
           " (both files' sizes and SHA-256)\n";
  }
  out += "  changes: " + exactSize(file.containerSize) + "\n";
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
  if (c.resizes > 0) {
    // A single resize reads "a Resize"; no byte count is kept for resizes.
    holds.push_back(c.resizes == 1 ? "a Resize" : plural(c.resizes, "Resize"));
  }
  // Example: 2 moves and 1 write give "Commands: 2 Moves of … and 1 Write of …"; with no commands,
  // "none".
  out += "Commands: " + (holds.empty() ? std::string("none") : listed(holds)) +
         "\n";
  out += "Check block: " + plural(stats.checkRegions, "region") +
         " that tell a patched file\n";
  switch (stats.verifiedBy) {
    case VerifyMethod::Simulated:
      out += "Verified: patching " + old + " gives " + fresh +
             " (worked out without writing)\n";
      break;
    case VerifyMethod::TemporaryCopy:
      out += "Verified: patching " + old + " gives " + fresh +
             " (on a copy of it)\n";
      break;
    case VerifyMethod::None:
      out += "Not verified\n";
      break;
  }
  // The index is named only when the files differ.
  if (!report.plan.identical) {
    out += std::string("Index: ") + indexName(report.plan.index) + "\n";
  }
  double seconds = 0;
  // The time is the sum of every entry in stats.seconds, printed to a tenth of a second.
  for (double s : stats.seconds) seconds += s;
  char time[32];
  std::snprintf(time, sizeof time, "%.1f s", seconds);
  out += std::string("Time: ") + time + "\n";
  if (zip.wanted && zip.written) {
    out += nameOf(zip.path) + ": " + exactSize(zip.size) + ", " +
           std::to_string(file.size == 0 ? 100 : zip.size * 100 / file.size) +
           "% of the patch\n";
  }
  return out;
}

std::string describeCheck(const CheckRequest& request,
                          const CheckReport& report) {
  const std::string& patch = request.patchPath;
  const std::string& file = request.filePath;
  // Only the verdict decides Yes or No; the rest is checkSentence's words with folder-free names,
  // then a stop.
  return std::string(checkPassed(report.verdict) ? "Yes" : "No") +
         " \xE2\x80\x94 " +  // —
         checkSentence(report, patch.substr(nameStart(patch)),
                       file.substr(nameStart(file))) +
         ".";
}

namespace {

// The names of the values kept.
constexpr const char kOriginalValue[] = "Original";
constexpr const char kPatchedValue[] = "Patched";
constexpr const char kPatchValue[] = "Patch";
constexpr const char kPatchChosenValue[] = "PatchChosen";
constexpr const char kZipValue[] = "Zip";
constexpr const char kCheckPatchValue[] = "CheckPatch";
constexpr const char kCheckFileValue[] = "CheckFile";
constexpr const char kFilesFolderValue[] = "FilesFolder";
constexpr const char kPatchFolderValue[] = "PatchFolder";

// A missing value reads as empty, so a first start gets empty fields and its flags off.
std::string readValue(SettingsStore* store, const char* name) {
  std::string value;
  return store->read(name, &value) ? value : std::string();
}

const char* flag(bool on) { return on ? "1" : "0"; }

}  // namespace

Remembered loadRemembered(SettingsStore* store) {
  Remembered r;
  r.fields.original = readValue(store, kOriginalValue);
  r.fields.patched = readValue(store, kPatchedValue);
  r.fields.patch = readValue(store, kPatchValue);
  // A flag is true only when stored as exactly "1"; any other stored text reads as false.
  r.patchChosen = readValue(store, kPatchChosenValue) == "1";
  r.zip = readValue(store, kZipValue) == "1";
  r.check.patch = readValue(store, kCheckPatchValue);
  r.check.file = readValue(store, kCheckFileValue);
  r.filesFolder = readValue(store, kFilesFolderValue);
  r.patchFolder = readValue(store, kPatchFolderValue);
  return r;
}

bool saveRemembered(SettingsStore* store, const Remembered& r) {
  const std::pair<const char*, std::string> kValues[] = {
      {kOriginalValue, r.fields.original},
      {kPatchedValue, r.fields.patched},
      {kPatchValue, r.fields.patch},
      {kPatchChosenValue, flag(r.patchChosen)},
      {kZipValue, flag(r.zip)},
      {kCheckPatchValue, r.check.patch},
      {kCheckFileValue, r.check.file},
      {kFilesFolderValue, r.filesFolder},
      {kPatchFolderValue, r.patchFolder},
  };
  bool ok = true;
  // write runs for every value even after a failure, because ok comes second in the &&; the result
  // is false if any write failed.
  for (const auto& [name, value] : kValues)
    ok = store->write(name, value) && ok;
  return ok;
}

void rememberBuild(const BuildRequest& request, bool patchChosen,
                   const CreateOptions& options, Remembered* r) {
  // The request holds the cleaned paths that prepareRequest made, not the raw field text.
  r->fields = {request.oldPath, request.newPath, request.outputPath};
  r->patchChosen = patchChosen;
  r->zip = options.zip;
  // The files folder follows the patched file here, and the checked file after a check. A path
  // naming no folder sets it to empty.
  r->filesFolder = folderOf(request.newPath);
  r->patchFolder = folderOf(request.outputPath);
}

void rememberCheck(const CheckRequest& request, Remembered* r) {
  r->check = {request.patchPath, request.filePath};
  r->filesFolder = folderOf(request.filePath);
}

void rememberChosen(DropTarget field, const std::string& path, Remembered* r) {
  std::string folder = folderOf(cleanPath(path));
  // Unlike rememberBuild and rememberCheck, a path naming no folder leaves the remembered folder
  // as it was.
  if (folder.empty()) return;
  // Patch and CheckPatch pick the patch folder; every other field, Window and CheckGroup included,
  // picks the files folder.
  bool patch = field == DropTarget::Patch || field == DropTarget::CheckPatch;
  (patch ? r->patchFolder : r->filesFolder) = folder;
}

std::string browseFolder(DropTarget field, const CreateFields& create,
                         const CheckFields& check, const Remembered& r) {
  // The folder of the first of these files that names one, else the folder
  // remembered.
  std::vector<std::string> files;
  std::string remembered;
  switch (field) {
    case DropTarget::Original:
      files = {create.original, create.patched};
      remembered = r.filesFolder;
      break;
    case DropTarget::Patched:
      files = {create.patched, create.original};
      remembered = r.filesFolder;
      break;
    case DropTarget::Patch:
      files = {create.patch, create.patched};
      remembered = r.patchFolder;
      break;
    case DropTarget::CheckPatch:
      files = {check.patch};
      remembered = r.patchFolder;
      break;
    case DropTarget::CheckFile:
      files = {check.file, check.patch};
      remembered = r.filesFolder;
      break;
    // Window and CheckGroup have no Browse of their own: files and remembered stay empty, so the
    // result is empty.
    case DropTarget::Window:
    case DropTarget::CheckGroup:
      break;
  }
  for (const std::string& file : files) {
    // Each candidate is cleaned first, so a quoted, pasted path still gives its folder.
    std::string folder = folderOf(cleanPath(file));
    if (!folder.empty()) return folder;
  }
  return remembered;
}
