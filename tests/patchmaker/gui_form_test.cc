// What the patchmaker window decides and says, on its own: the default
// patch beside the patched file, where dropped files go, the request a form
// makes, the progress of a build, the sentences of the status area, and a
// check of a real patch against the file it was made for and others.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "builder/build.h"
#include "testutil.h"
#include "tools/patchmaker-gui/form.h"

namespace {

// In dir: old.bin, new.bin (OLD with bytes inserted), wrong.bin (OLD with a
// byte changed that the patch neither writes nor checks) and fix.exe, the
// patch from old.bin to new.bin built as the window builds it.
void makePatch(const ScratchDir& dir) {
  std::mt19937_64 rng(77);
  Bytes old = structuredBytes(rng, 50000);
  Bytes fresh(old.begin(), old.begin() + 30000);
  Bytes inserted = randomBytes(rng, 200);
  fresh.insert(fresh.end(), inserted.begin(), inserted.end());
  fresh.insert(fresh.end(), old.begin() + 30000, old.end());
  Bytes wrong = old;
  wrong[4000] ^= 1;
  // Far below the insert, where every region of the check block lies.
  Bytes damaged = fresh;
  damaged[100] ^= 1;
  writeBytes(dir.file("damaged.bin"), damaged);
  writeBytes(dir.file("stub"), {'M', 'Z', 0, 0});
  writeBytes(dir.file("old.bin"), old);
  writeBytes(dir.file("new.bin"), fresh);
  writeBytes(dir.file("wrong.bin"), wrong);
  BuildRequest build;
  std::string said;
  ASSERT_TRUE(prepareRequest({dir.file("old.bin"), dir.file("new.bin"), dir.file("fix.exe")},
                             dir.file("stub"), &build, &said))
      << said;
  BuildReport built;
  std::string error;
  ASSERT_TRUE(buildPatch(build, &built, &error)) << error;
}

TEST(GuiForm, DefaultPatchGoesBesideThePatchedFile) {
  const std::pair<const char*, const char*> kCases[] = {
      {"C:\\games\\app 1.1.exe", "C:\\games\\app 1.1-patch.exe"},
      {"C:\\新 版本\\数据.pak", "C:\\新 版本\\数据-patch.exe"},
      {"D:/mixed\\dir.v2/data", "D:/mixed\\dir.v2/data-patch.exe"},
      {"relative.bin", "relative-patch.exe"},
      {"C:\\dir\\.hidden", "C:\\dir\\.hidden-patch.exe"},
      {"C:\\dir\\archive.tar.gz", "C:\\dir\\archive.tar-patch.exe"},
      {"C:\\dir\\", ""},
      {"", ""},
  };
  for (const auto& [patched, patch] : kCases) {
    EXPECT_EQ(defaultPatchPath(patched), patch) << patched;
  }
}

TEST(GuiForm, DroppedFilesGoWhereTheyBelong) {
  ScratchDir dir;
  std::string older = dir.file("v1.bin");
  std::string newer = dir.file("v2.bin");
  writeBytes(older, {1});
  writeBytes(newer, {2});
  std::filesystem::last_write_time(
      older, std::filesystem::last_write_time(newer) - std::chrono::hours(1));
  ASSERT_NO_FATAL_FAILURE(makePatch(dir));
  std::string patch = dir.file("fix.exe");
  const CreateFields kEmpty;
  const CreateFields kFull{"a", "b", "c"};
  struct Case {
    const char* name;
    std::vector<std::string> files;
    DropTarget target;
    CreateFields current;
    CreateFields fill;
    bool message;
    CheckFields check = {};
  };
  const Case kCases[] = {
      {"OnAField", {older}, DropTarget::Patched, kFull, {"", older, ""}, false},
      {"OnThePatchField", {older}, DropTarget::Patch, kEmpty, {"", "", older}, false},
      {"OnTheWindowFirstEmptyField", {older}, DropTarget::Window, kEmpty,
       {older, "", ""}, false},
      {"OnTheWindowThenPatched", {older}, DropTarget::Window, {"a", "", ""},
       {"", older, ""}, false},
      {"OnTheWindowBothFull", {older}, DropTarget::Window, kFull, {}, true},
      {"PairNewerFirst", {newer, older}, DropTarget::Window, kEmpty,
       {older, newer, ""}, false},
      {"PairOlderFirst", {older, newer}, DropTarget::Window, kFull,
       {older, newer, ""}, false},
      {"PairOnAField", {newer, older}, DropTarget::Patch, kEmpty,
       {older, newer, ""}, false},
      // Times that cannot be read leave the order as it came.
      {"PairWithoutTimes", {dir.file("gone-b"), dir.file("gone-a")},
       DropTarget::Window, kEmpty, {dir.file("gone-b"), dir.file("gone-a"), ""},
       false},
      {"Three", {older, newer, older}, DropTarget::Window, kEmpty, {}, true},
      {"None", {}, DropTarget::Window, kEmpty, {}, false},
      // The check's fields take one file each and leave the others alone;
      // in the check's group a patch is told from other files.
      {"OnTheCheckPatch", {newer}, DropTarget::CheckPatch, kEmpty, {}, false, {newer, ""}},
      {"OnTheCheckFile", {older}, DropTarget::CheckFile, kFull, {}, false, {"", older}},
      {"PatchOnTheCheckFile", {patch}, DropTarget::CheckFile, kEmpty, {}, false, {"", patch}},
      {"PatchOnTheCheckGroup", {patch}, DropTarget::CheckGroup, kFull, {}, false, {patch, ""}},
      {"FileOnTheCheckGroup", {older}, DropTarget::CheckGroup, kFull, {}, false, {"", older}},
      {"FileAndPatchOnACheckField", {older, patch}, DropTarget::CheckPatch, kEmpty, {}, false,
       {patch, older}},
      {"PatchAndFileOnTheCheckGroup", {patch, older}, DropTarget::CheckGroup, kEmpty, {},
       false, {patch, older}},
      {"PairWithoutPatchOnTheCheckGroup", {older, newer}, DropTarget::CheckGroup, kEmpty, {},
       true},
      {"TwoPatchesOnACheckField", {patch, patch}, DropTarget::CheckFile, kEmpty, {}, true},
      {"ThreeOnTheCheckGroup", {patch, older, newer}, DropTarget::CheckGroup, kEmpty, {}, true},
  };
  for (const Case& c : kCases) {
    DropResult r = planDrop(c.files, c.target, c.current);
    EXPECT_EQ(r.fill.original, c.fill.original) << c.name;
    EXPECT_EQ(r.fill.patched, c.fill.patched) << c.name;
    EXPECT_EQ(r.fill.patch, c.fill.patch) << c.name;
    EXPECT_EQ(r.check.patch, c.check.patch) << c.name;
    EXPECT_EQ(r.check.file, c.check.file) << c.name;
    EXPECT_EQ(!r.message.empty(), c.message) << c.name << ": " << r.message;
  }
}

TEST(GuiForm, RequestIsMadeOnlyFromUsableFields) {
  ScratchDir dir;
  std::string oldPath = dir.file("old.bin");
  std::string newPath = dir.file("new.bin");
  std::string stub = dir.file("stub");
  writeBytes(oldPath, {1, 2, 3});
  writeBytes(newPath, {1, 2, 4});
  writeBytes(stub, {'M', 'Z'});
  struct Case {
    const char* name;
    CreateFields fields;
    std::string said;  // empty: a request is made
  };
  const Case kCases[] = {
      {"NoOriginal", {"  ", newPath, "p"}, "Choose the original file."},
      {"NoPatched", {oldPath, "", "p"}, "Choose the patched file."},
      {"NoPatch", {oldPath, newPath, ""}, "Choose where to write the patch."},
      {"MissingOriginal", {dir.file("gone"), newPath, dir.file("p")},
       "Cannot open " + dir.file("gone") + ": No such file or directory."},
      {"PatchIsAnInput", {oldPath, newPath, newPath},
       "The output " + newPath + " would overwrite an input."},
      // Pasted with the quotes a copied path brings and blanks around.
      {"Quoted", {" \"" + oldPath + "\" ", newPath, dir.file("p")}, ""},
  };
  for (const Case& c : kCases) {
    BuildRequest request;
    std::string said;
    bool made = prepareRequest(c.fields, stub, &request, &said);
    EXPECT_EQ(made, c.said.empty()) << c.name;
    EXPECT_EQ(said, c.said) << c.name;
    if (made) {
      EXPECT_EQ(request.oldPath, oldPath);
      EXPECT_EQ(request.newPath, newPath);
      EXPECT_EQ(request.outputPath, dir.file("p"));
      EXPECT_EQ(request.stubPath, stub);
    }
  }
}

TEST(GuiForm, ProgressRunsThroughThePhasesOnce) {
  EXPECT_EQ(phasePermille(0, 100), -1);
  EXPECT_EQ(phasePermille(5, 0), -1);
  EXPECT_EQ(phasePermille(1, 3), 333);
  EXPECT_EQ(phasePermille(uint64_t{1} << 62, uint64_t{1} << 63), 500);
  EXPECT_EQ(phasePermille(7, 5), 1000);
  // Each phase's share follows the one before, and the last ends at 1000.
  int last = -1;
  for (int p = 0; p < kBuildPhaseCount; ++p) {
    BuildPhase phase = static_cast<BuildPhase>(p);
    EXPECT_GE(buildPermille(phase, -1), last);
    EXPECT_GT(buildPermille(phase, 500), buildPermille(phase, -1));
    last = buildPermille(phase, 1000);
  }
  EXPECT_EQ(last, 1000);
  EXPECT_EQ(phaseText(BuildPhase::Match, 425), "Match\xE2\x80\xA6 42%");
  EXPECT_EQ(phaseText(BuildPhase::CheckBlock, -1), "Check block\xE2\x80\xA6");
}

TEST(GuiForm, MessagesAreSentences) {
  EXPECT_EQ(asSentence("cannot open C:\\x: access denied"),
            "Cannot open C:\\x: access denied.");
  EXPECT_EQ(asSentence("Done."), "Done.");
  EXPECT_EQ(asSentence(""), "");
  EXPECT_EQ(failureText(kBuildCancelled), "Cancelled: no patch was written.");
  EXPECT_EQ(failureText("not enough memory"), "Not enough memory.");
  const std::pair<uint64_t, const char*> kSizes[] = {
      {0, "0 bytes"},         {1, "1 byte"},
      {1023, "1023 bytes"},   {1024, "1.0 KB"},
      {95334, "93.1 KB"},     {1048524, "1023.9 KB"},
      {1048575, "1.0 MB"},    {uint64_t{5} << 30, "5.0 GB"},
      {UINT64_MAX, "16.0 EB"}};
  for (const auto& [bytes, shown] : kSizes) {
    EXPECT_EQ(readableSize(bytes), shown) << bytes;
  }
}

TEST(GuiForm, BuildIsDescribedByWhatThePatchHolds) {
  BuildReport r;
  BuildStats& s = r.stats;
  s.stubSize = 92672;
  s.containerSize = 2000;
  s.file.size = 92672 + 96 + 2000;  // a guard record between them
  s.checkRegions = 2;
  s.verified = true;
  s.commands.moves = 2;
  s.commands.movedBytes = 3 << 20;
  s.commands.writes = 1;
  s.commands.writtenBytes = 500;
  s.commands.resizes = 1;
  EXPECT_EQ(describeBuild("C:\\out\\修补 程序.exe", r),
            "Wrote 修补 程序.exe: 92.5 KB (90.5 KB patcher, 2.0 KB "
            "changes).\n"
            "It holds 2 Moves of 3.0 MB, 1 Write of 500 bytes and a Resize.\n"
            "Verified: patching the original file gives the patched "
            "file.\n");

  BuildReport same;
  same.stats.stubSize = 1024;
  same.stats.containerSize = 100;
  same.plan.identical = true;
  same.stats.verified = true;
  std::string text = describeBuild("p.exe", same);
  EXPECT_NE(text.find("\nThe two files are the same"), std::string::npos) << text;
  EXPECT_EQ(text.find("It holds"), std::string::npos) << text;

  // NEW a prefix of OLD: nothing to recognise a patched file by.
  BuildReport prefix;
  prefix.stats.commands.resizes = 1;
  text = describeBuild("p.exe", prefix);
  EXPECT_NE(text.find("It holds a Resize.\nThe patched file is the start of the original"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Verified"), std::string::npos) << text;
}

TEST(GuiForm, CheckIsMadeOnlyFromUsableFields) {
  ScratchDir dir;
  std::string patch = dir.file("fix.exe");
  std::string file = dir.file("old.bin");
  writeBytes(patch, {'M', 'Z'});
  writeBytes(file, {1, 2, 3});
  struct Case {
    const char* name;
    CheckFields fields;
    std::string said;  // empty: a request is made
  };
  const Case kCases[] = {
      {"NoPatch", {" ", file}, "Choose the patch to check."},
      {"NoFile", {patch, ""}, "Choose the file to check the patch against."},
      {"MissingPatch", {dir.file("gone.exe"), file},
       "Cannot open " + dir.file("gone.exe") + ": No such file or directory."},
      {"MissingFile", {patch, dir.file("gone.bin")},
       "Cannot open " + dir.file("gone.bin") + ": No such file or directory."},
      {"AFolder", {patch, dir.path()}, "Not a regular file: " + dir.path() + "."},
      {"Quoted", {"\"" + patch + "\"", " " + file + "\t"}, ""},
  };
  for (const Case& c : kCases) {
    CheckRequest request;
    std::string said;
    bool made = prepareCheck(c.fields, &request, &said);
    EXPECT_EQ(made, c.said.empty()) << c.name;
    EXPECT_EQ(said, c.said) << c.name;
    if (made) {
      EXPECT_EQ(request.patchPath, patch);
      EXPECT_EQ(request.filePath, file);
    }
  }
}

// A patch built as the window builds it, checked as the window checks it:
// the original is the file it was made for, a copy with a byte changed
// that the patch neither writes nor checks is not, the patched file is
// patched already, a copy of it with a byte changed outside the check
// block only looks patched, and a file without a patch cannot be checked
// against.
TEST(GuiForm, CheckSaysWhetherTheFileIsTheOneThePatchWasMadeFor) {
  ScratchDir dir;
  ASSERT_NO_FATAL_FAILURE(makePatch(dir));
  std::string said;
  std::string error;

  const std::pair<const char*, std::string> kCases[] = {
      {"old.bin",
       "Yes \xE2\x80\x94 old.bin is the file fix.exe was made for: patching it gives "
       "the recorded result."},
      {"new.bin",
       "Yes \xE2\x80\x94 new.bin is patched already: fix.exe leaves it as it is."},
      // The window's patches are guarded: they refuse such files.
      {"wrong.bin",
       "No \xE2\x80\x94 wrong.bin is not the file fix.exe was made for: the patch "
       "refuses it and leaves it as it is."},
      {"damaged.bin",
       "No \xE2\x80\x94 damaged.bin looks patched but differs from the file fix.exe "
       "makes: a run that stopped part way, or a file changed since; the patch refuses "
       "it."},
  };
  for (const auto& [name, expected] : kCases) {
    CheckRequest request;
    ASSERT_TRUE(prepareCheck({dir.file("fix.exe"), dir.file(name)}, &request, &said))
        << said;
    CheckReport report;
    ASSERT_TRUE(checkPatch(request, &report, &error)) << error;
    EXPECT_EQ(describeCheck(request, report), expected) << name;
  }

  // A file that carries no patch.
  CheckRequest request;
  ASSERT_TRUE(prepareCheck({dir.file("old.bin"), dir.file("new.bin")}, &request, &said));
  CheckReport report;
  EXPECT_FALSE(checkPatch(request, &report, &error));
  EXPECT_EQ(asSentence(error), dir.file("old.bin") + " carries no patch.");
}

}  // namespace
