// What the patchmaker window decides and says, kept apart from the window
// itself so that it is the same and tested on every system: the request a
// filled-in form makes, the default name of the patch, where dropped files
// go, the progress shown for a phase, the sentences of the status area and
// of a check's result, the question before a file is replaced, and what is
// remembered for the next start.
// Paths are UTF-8 as the builder takes them; '\' and '/' both separate
// folders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "builder/build.h"
#include "builder/check.h"

// The fields of the window's "make a patch" part.
struct CreateFields {
  std::string original;
  std::string patched;
  std::string patch;
};

// The boxes beside them: "Refuse any other file" (a guarded patch, on by
// default) and "Also write a .zip".
struct CreateOptions {
  bool guard = true;
  bool zip = false;
};

// "<folder>\<patched file's name without extension>-patch.exe": the patch
// beside the patched file; empty when there is no patched file.
std::string defaultPatchPath(const std::string& patched);

// The fields of the window's "check a patch" part.
struct CheckFields {
  std::string patch;
  std::string file;
};

// The patcher every patch starts with, found where patchmaker finds it
// (patcher.exe beside the program); empty, with the sentence to show, when
// there is none.
std::string defaultStub(std::string* message);

// What the status says while nothing runs and nothing was said since the
// fields changed: the next step.
std::string promptText(const CreateFields& fields,
                       const CreateOptions& options);

// The request to build the patch the fields ask for, appended to stub,
// after the checks the command line makes too; false with the sentence to
// show, in the fields' own names, when it cannot be made.
bool prepareRequest(const CreateFields& fields, const CreateOptions& options,
                    const std::string& stub, BuildRequest* request,
                    std::string* message);

// Where the zip goes when the options ask for one: beside the patch.
std::string zipPathFor(const BuildRequest& request);

// Before Create writes over files that are there (the patch, and its zip
// when one is asked for): the question to ask, naming them; empty when
// nothing would be replaced. A file there that carries no patch is said to
// be one.
std::string replaceQuestion(const BuildRequest& request,
                            const CreateOptions& options);
// What the status says when the answer was No.
std::string notReplacedText();

// The request to check the file the fields name against the patch they
// name, after the checks the command line makes too; false with the
// sentence to show when it cannot be made.
bool prepareCheck(const CheckFields& fields, CheckRequest* request,
                  std::string* message);

// Where files dropped on the window go: the window outside the groups'
// fields, a field, or the check's group outside its fields.
enum class DropTarget {
  Window,
  Original,
  Patched,
  Patch,
  CheckPatch,
  CheckFile,
  CheckGroup,
};
struct DropResult {
  CreateFields fill;  // the fields to set; empty ones stay as they are
  CheckFields check;
  std::string message;  // when the drop fills nothing, why
};
// One file fills the field it was dropped on, or, dropped elsewhere, the
// first empty one of Original and Patched. Two files fill Original with the
// one written earlier and Patched with the other, wherever they land
// outside the check's group. In the check's group, one file dropped beside
// the fields goes to Patch when it carries a patch and to File otherwise,
// and of two files the one that carries a patch is the patch.
DropResult planDrop(const std::vector<std::string>& files, DropTarget target,
                    const CreateFields& current);

// Thousandths of a phase done from its report; -1 when the report does not
// tell (a phase's start, or a phase without steps).
int phasePermille(uint64_t done, uint64_t total);
// Thousandths of the whole build at a phase and its own progress; with a
// zip to write after it, the build takes the first nine tenths.
int buildPermille(BuildPhase phase, int phasePermille, bool zipAfter = false);
// "Matching… 42%", or "Ordering…" when the phase does not tell.
std::string phaseText(BuildPhase phase, int phasePermille);
// The same for the zip written after the build.
int zipPermille(int phasePermille);
std::string zipText(int phasePermille);
// "Checking… 42%" while a check reads and hashes.
std::string checkingText(int phasePermille);

// A message of the builder as a sentence: a capital first letter and a full
// stop.
std::string asSentence(const std::string& message);
// What the window says when a build failed: that no patch was written, and
// why. Only the status's kind says it was cancelled, not its words.
std::string failureText(const Status& status);
// A size for people: "512 bytes", "12.3 KB", "4.5 MB" (units of 1024).
std::string readableSize(uint64_t bytes);

// How the zip beside a patch came out, when one was asked for.
struct ZipOutcome {
  bool wanted = false;
  bool written = false;
  std::string path;
  uint64_t size = 0;
  std::string error;  // when not written
};

// What the window says about a patch that was built, in the words of the
// people it is for, one line each: its name and size, that it was
// verified, which file it patches and what it refuses, and the zip.
std::string describeBuild(const BuildRequest& request,
                          const BuildReport& report, const ZipOutcome& zip);
// The detail behind it, one click away: the patch's layout, its commands,
// its check block, how it was verified, the index and the time taken.
std::string buildDetails(const BuildRequest& request, const BuildReport& report,
                         const ZipOutcome& zip);

// What the window says when a check is over: "Yes — " when the file can be
// patched as intended (it is the file the patch was made for, or patched
// already), "No — " otherwise, then what patchmaker check says, naming
// both files without their folders.
std::string describeCheck(const CheckRequest& request,
                          const CheckReport& report);

// What the window keeps for its next start, per user: the fields and the
// zip box of the last patch made, the fields of the last check, and the
// folders files were last chosen in. "Refuse any other file" is not kept:
// every start has it on.
struct Remembered {
  CreateFields fields;
  bool patchChosen = false;  // the patch's place was the user's own choice
  bool zip = false;
  CheckFields check;
  std::string filesFolder;  // of the original, patched or checked file
  std::string patchFolder;  // of a patch written or checked
};

// Where it is kept: the registry on Windows, a map in the tests.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // False when there is no such value.
  virtual bool read(const std::string& name, std::string* value) = 0;
  virtual bool write(const std::string& name, const std::string& value) = 0;
};

Remembered loadRemembered(SettingsStore* store);
// False when a value could not be written.
bool saveRemembered(SettingsStore* store, const Remembered& remembered);

// What is remembered once a patch was written, and once a check was made.
void rememberBuild(const BuildRequest& request, bool patchChosen,
                   const CreateOptions& options, Remembered* remembered);
void rememberCheck(const CheckRequest& request, Remembered* remembered);
// A file chosen with Browse for the field: its folder is where the next
// Browse for such a file starts.
void rememberChosen(DropTarget field, const std::string& path,
                    Remembered* remembered);

// The folder Browse starts in for the field: the folder of the file it
// holds, else of the field before it, else the one remembered; empty to
// leave it to the system.
std::string browseFolder(DropTarget field, const CreateFields& create,
                         const CheckFields& check,
                         const Remembered& remembered);
