// What the patchmaker window decides and says, kept apart from the window
// itself so that it is the same and tested on every system: the request a
// filled-in form makes, the default name of the patch, where dropped files
// go, the progress shown for a phase, and the sentences of the status area
// and of a check's result.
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

// The request to build the patch the fields ask for, appended to stub,
// after the checks the command line makes too; false with the sentence to
// show when it cannot be made.
bool prepareRequest(const CreateFields& fields, const std::string& stub,
                    BuildRequest* request, std::string* message);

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
  CreateFields fill;    // the fields to set; empty ones stay as they are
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
// Thousandths of the whole build at a phase and its own progress.
int buildPermille(BuildPhase phase, int phasePermille);
// "Matching… 42%", or "Ordering…" when the phase does not tell.
std::string phaseText(BuildPhase phase, int phasePermille);

// A message of the builder as a sentence: a capital first letter and a full
// stop.
std::string asSentence(const std::string& message);
// What the window says when a build or a check failed.
std::string failureText(const Status& status);
// A size for people: "512 bytes", "12.3 KB", "4.5 MB" (units of 1024).
std::string readableSize(uint64_t bytes);
// What the window says about a patch built at path, one line each: its
// size, what it holds and that it was verified.
std::string describeBuild(const std::string& path, const BuildReport& report);

// What the window says when a check is over: "Yes — " when the file can be
// patched as intended (it is the file the patch was made for, or patched
// already), "No — " otherwise, then what patchmaker check says, naming
// both files without their folders.
std::string describeCheck(const CheckRequest& request,
                          const CheckReport& report);
