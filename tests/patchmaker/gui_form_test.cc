// What the patchmaker window decides and says, on its own: the default
// patch beside the patched file, where dropped files go, the request a form
// makes, the progress of a build, and the sentences of the status area.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "testutil.h"
#include "tools/patchmaker-gui/form.h"

namespace {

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
  const CreateFields kEmpty;
  const CreateFields kFull{"a", "b", "c"};
  struct Case {
    const char* name;
    std::vector<std::string> files;
    DropTarget target;
    CreateFields current;
    CreateFields fill;
    bool message;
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
  };
  for (const Case& c : kCases) {
    DropResult r = planDrop(c.files, c.target, c.current);
    EXPECT_EQ(r.fill.original, c.fill.original) << c.name;
    EXPECT_EQ(r.fill.patched, c.fill.patched) << c.name;
    EXPECT_EQ(r.fill.patch, c.fill.patch) << c.name;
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
            "Verified: it turns a copy of the original file into the patched "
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

}  // namespace
