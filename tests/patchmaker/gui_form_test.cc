// What the patchmaker window decides and says, on its own: the default
// patch beside the patched file, where dropped files go, the request a form
// makes, the question before a file is replaced, the progress of a build,
// the sentences of the status area, what is remembered for the next start,
// and a check of a real patch against the file it was made for and others.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "builder/build.h"
#include "builder/ziparchive.h"
#include "testutil.h"
#include "tools/patchmaker-gui/form.h"

namespace {

// In dir: old.bin, new.bin (OLD with bytes inserted), wrong.bin (OLD with a
// byte changed that the patch neither writes nor checks) and fix.exe, the
// patch from old.bin to new.bin built as the window builds it, with the
// options given.
void makePatch(const TempDir& dir, const CreateOptions& options = {}) {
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
  writeFile(dir.file("damaged.bin"), damaged);
  writeFile(dir.file("stub"), {'M', 'Z', 0, 0});
  writeFile(dir.file("old.bin"), old);
  writeFile(dir.file("new.bin"), fresh);
  writeFile(dir.file("wrong.bin"), wrong);
  BuildRequest build;
  std::string said;
  ASSERT_TRUE(prepareRequest({dir.file("old.bin"), dir.file("new.bin"), dir.file("fix.exe")},
                             options, dir.file("stub"), &build, &said))
      << said;
  BuildReport built;
  Status status = buildPatch(build, &built);
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_EQ(built.stats.file.guarded, options.guard);
}

// A store of the values kept, as the registry keeps them.
class MapStore : public SettingsStore {
 public:
  bool read(const std::string& name, std::string* value) override {
    auto it = values.find(name);
    if (it == values.end()) return false;
    *value = it->second;
    return true;
  }
  bool write(const std::string& name, const std::string& value) override {
    if (failing) return false;
    values[name] = value;
    return true;
  }
  std::map<std::string, std::string> values;
  bool failing = false;
};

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
  TempDir dir;
  std::string older = dir.file("v1.bin");
  std::string newer = dir.file("v2.bin");
  writeFile(older, {1});
  writeFile(newer, {2});
  std::filesystem::last_write_time(older,
                                   std::filesystem::last_write_time(newer) - std::chrono::hours(1));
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
      {"OnTheWindowFirstEmptyField", {older}, DropTarget::Window, kEmpty, {older, "", ""}, false},
      {"OnTheWindowThenPatched",
       {older},
       DropTarget::Window,
       {"a", "", ""},
       {"", older, ""},
       false},
      {"OnTheWindowBothFull", {older}, DropTarget::Window, kFull, {}, true},
      {"PairNewerFirst", {newer, older}, DropTarget::Window, kEmpty, {older, newer, ""}, false},
      {"PairOlderFirst", {older, newer}, DropTarget::Window, kFull, {older, newer, ""}, false},
      {"PairOnAField", {newer, older}, DropTarget::Patch, kEmpty, {older, newer, ""}, false},
      // Times that cannot be read leave the order as it came.
      {"PairWithoutTimes",
       {dir.file("gone-b"), dir.file("gone-a")},
       DropTarget::Window,
       kEmpty,
       {dir.file("gone-b"), dir.file("gone-a"), ""},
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
      {"FileAndPatchOnACheckField",
       {older, patch},
       DropTarget::CheckPatch,
       kEmpty,
       {},
       false,
       {patch, older}},
      {"PatchAndFileOnTheCheckGroup",
       {patch, older},
       DropTarget::CheckGroup,
       kEmpty,
       {},
       false,
       {patch, older}},
      {"PairWithoutPatchOnTheCheckGroup", {older, newer}, DropTarget::CheckGroup, kEmpty, {}, true},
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
  TempDir dir;
  std::string oldPath = dir.file("old.bin");
  std::string newPath = dir.file("new.bin");
  std::string stub = dir.file("stub");
  writeFile(oldPath, {1, 2, 3});
  writeFile(newPath, {1, 2, 4});
  writeFile(stub, {'M', 'Z'});
  writeFile(dir.file("new.zip"), {5});
  const CreateOptions kGuarded;
  const CreateOptions kPlain{false, false};
  const CreateOptions kZipped{true, true};
  struct Case {
    const char* name;
    CreateFields fields;
    CreateOptions options;
    std::string said;  // empty: a request is made
  };
  // The sentences name the fields as the window labels them.
  const Case kCases[] = {
      {"NoOriginal", {"  ", newPath, "p"}, kGuarded, "Choose the original file."},
      {"NoPatched", {oldPath, "", "p"}, kGuarded, "Choose the patched file."},
      {"NoPatch", {oldPath, newPath, ""}, kGuarded, "Choose where to write the patch."},
      {"MissingOriginal",
       {dir.file("gone"), newPath, dir.file("p")},
       kGuarded,
       "Original file: cannot open " + dir.file("gone") + ": No such file or directory."},
      {"MissingPatched",
       {oldPath, dir.file("gone"), dir.file("p")},
       kGuarded,
       "Patched file: cannot open " + dir.file("gone") + ": No such file or directory."},
      {"PatchIsThePatchedFile",
       {oldPath, newPath, newPath},
       kGuarded,
       "Patch to write: that is the patched file; choose another place for the patch."},
      {"PatchIsTheOriginal",
       {oldPath, newPath, dir.file("./old.bin")},
       kGuarded,
       "Patch to write: that is the original file; choose another place for the patch."},
      {"PatchIsThePatcher",
       {oldPath, newPath, stub},
       kGuarded,
       "Patch to write: that is patcher.exe, the program every patch starts with; "
       "choose another place for the patch."},
      {"ZipWouldReplaceAnInput",
       {oldPath, dir.file("new.zip"), dir.file("new.exe")},
       kZipped,
       "Patch to write: its zip, new.zip, would replace the patched file; choose "
       "another name for the patch."},
      // Pasted with the quotes a copied path brings and blanks around.
      {"Quoted", {" \"" + oldPath + "\" ", newPath, dir.file("p")}, kGuarded, ""},
      {"Plain", {oldPath, newPath, dir.file("p")}, kPlain, ""},
      {"Zipped", {oldPath, newPath, dir.file("p")}, kZipped, ""},
  };
  for (const Case& c : kCases) {
    BuildRequest request;
    std::string said;
    bool made = prepareRequest(c.fields, c.options, stub, &request, &said);
    EXPECT_EQ(made, c.said.empty()) << c.name;
    EXPECT_EQ(said, c.said) << c.name;
    if (made) {
      EXPECT_EQ(request.oldPath, oldPath);
      EXPECT_EQ(request.newPath, newPath);
      EXPECT_EQ(request.outputPath, dir.file("p"));
      EXPECT_EQ(request.stubPath, stub);
      EXPECT_EQ(request.guard, c.options.guard) << c.name;
      EXPECT_EQ(zipPathFor(request), dir.file("p.zip"));
    }
  }
}

// The status says what to do next as the fields fill, whatever was said
// before.
TEST(GuiForm, PromptFollowsTheFields) {
  const CreateOptions kZipped{true, true};
  struct Case {
    CreateFields fields;
    CreateOptions options;
    const char* said;
  };
  const Case kCases[] = {
      {{"", "", ""}, {}, "Choose the original and the patched file, or drop both on this window."},
      {{" ", "", "C:\\p.exe"},
       {},
       "Choose the original and the patched file, or drop both on this window."},
      {{"", "C:\\new.bin", ""}, {}, "Choose the original file."},
      {{"C:\\old.bin", "", ""}, {}, "Choose the patched file."},
      {{"C:\\old.bin", "C:\\new.bin", " "}, {}, "Choose where to write the patch."},
      {{"C:\\old.bin", "C:\\new.bin", "C:\\out\\修补 程序.exe"},
       {},
       "Press Create to write 修补 程序.exe."},
      {{"C:\\old.bin", "C:\\new.bin", "\"C:\\out\\fix.exe\""},
       kZipped,
       "Press Create to write fix.exe and fix.zip."},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(promptText(c.fields, c.options), c.said)
        << c.fields.original << "|" << c.fields.patched << "|" << c.fields.patch;
  }
}

// Create asks before it writes over a file that is there, as the Save
// dialog does, naming what it would replace.
TEST(GuiForm, ReplacingAFileIsAskedFirst) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(makePatch(dir));
  writeFile(dir.file("fix.zip"), {1});
  writeFile(dir.file("notes.txt"), {'h', 'i'});
  std::filesystem::create_directory(dir.file("folder.exe"));
  const CreateOptions kZipped{true, true};
  struct Case {
    const char* name;
    const char* patch;
    CreateOptions options;
    std::string asked;
  };
  const std::string in = " in " + dir.path();
  const Case kCases[] = {
      {"Nothing", "new fix.exe", {}, ""},
      {"NothingWithItsZip", "new fix.exe", kZipped, ""},
      {"APatch", "fix.exe", {}, "fix.exe already exists" + in + ".\nDo you want to replace it?"},
      {"ANonPatch",
       "notes.txt",
       {},
       "notes.txt already exists" + in + ", and it is not a patch.\nDo you want to replace it?"},
      // What cannot be read (a folder, a file another program holds) may
      // be anything.
      {"ANameTaken",
       "folder.exe",
       {},
       "folder.exe already exists" + in + ".\nDo you want to replace it?"},
      {"APatchAndItsZip", "fix.exe", kZipped,
       "fix.exe and fix.zip already exist" + in + ".\nDo you want to replace them?"},
      // The zip's own file is not asked about when no zip is written.
      {"OnlyItsZip", "fix.bin", kZipped,
       "fix.zip already exists" + in + ".\nDo you want to replace it?"},
      {"OnlyItsZipNotAsked", "fix.bin", {}, ""},
  };
  for (const Case& c : kCases) {
    BuildRequest request;
    request.outputPath = dir.file(c.patch);
    EXPECT_EQ(replaceQuestion(request, c.options), c.asked) << c.name;
  }
  EXPECT_EQ(notReplacedText(), "Nothing was replaced, and no patch was written.");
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

  // A zip after the build: the build fills nine tenths, the zip the rest.
  EXPECT_EQ(buildPermille(BuildPhase::CheckBlock, -1, true), 0);
  EXPECT_EQ(buildPermille(BuildPhase::Verify, 1000, true), 900);
  EXPECT_EQ(zipPermille(-1), 900);
  EXPECT_EQ(zipPermille(500), 950);
  EXPECT_EQ(zipPermille(1000), 1000);
  EXPECT_EQ(zipText(425), "Zipping\xE2\x80\xA6 42%");
  EXPECT_EQ(zipText(-1), "Zipping\xE2\x80\xA6");
  EXPECT_EQ(checkingText(425), "Checking\xE2\x80\xA6 42%");
  EXPECT_EQ(checkingText(-1), "Checking\xE2\x80\xA6");
}

TEST(GuiForm, MessagesAreSentences) {
  EXPECT_EQ(asSentence("cannot open C:\\x: access denied"), "Cannot open C:\\x: access denied.");
  EXPECT_EQ(asSentence("Done."), "Done.");
  EXPECT_EQ(asSentence(""), "");
  EXPECT_EQ(failureText(cancelledStatus()), "Cancelled: no patch was written.");
  // Only the kind says cancelled, not the words; a failure never reads as a
  // result.
  EXPECT_EQ(failureText(badInput("cancelled")), "No patch was written: cancelled.");
  EXPECT_EQ(failureText(internalError("not enough memory")),
            "No patch was written: not enough memory.");
  EXPECT_EQ(failureText(ioError("Cannot replace C:\\fix.exe: access denied.")),
            "No patch was written: cannot replace C:\\fix.exe: access denied.");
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

// The result in the words of the people the patch is for: its size, that
// it was verified, which file it patches and what it refuses, and the zip;
// the commands only in the detail.
TEST(GuiForm, BuildIsDescribedInPlainWords) {
  BuildRequest request;
  request.oldPath = "C:\\in\\app 1.0.exe";
  request.newPath = "C:\\in\\app 1.1.exe";
  request.outputPath = "C:\\out\\修补 程序.exe";
  BuildReport guarded;
  BuildStats& s = guarded.stats;
  s.file = {92672, 2, true, 4792, 97562, true, 0};
  s.checkRegions = 3;
  s.verified = true;
  s.verifiedBy = VerifyMethod::Simulated;
  s.commands.moves = 9;
  s.commands.movedBytes = 73011;
  s.commands.writes = 1068;
  s.commands.writtenBytes = 1740;
  s.commands.resizes = 1;
  BuildReport plain = guarded;
  plain.stats.file.guarded = false;
  BuildReport prefix = plain;
  prefix.stats.checkRegions = 0;
  BuildReport same = guarded;
  same.plan.identical = true;
  BuildReport samePlain = same;
  samePlain.stats.file.guarded = false;
  const ZipOutcome kNoZip;
  const ZipOutcome kZip{true, true, "C:\\out\\修补 程序.zip", 41000, ""};
  const ZipOutcome kZipFailed{true, false, "C:\\out\\修补 程序.zip", 0,
                              "cannot write C:\\out\\x.tmp"};
  const ZipOutcome kZipCancelledOutcome{true, false, "C:\\out\\修补 程序.zip", 0, kZipCancelled};
  const std::string kWrote =
      "Wrote 修补 程序.exe, 95.3 KB, and verified it: it turns app 1.0.exe into "
      "app 1.1.exe.\n";
  const std::string kGuardedLine =
      "It patches app 1.0.exe and refuses any other file, leaving it as it is; "
      "app 1.1.exe counts as patched already.\n";
  struct Case {
    const char* name;
    const BuildReport* report;
    ZipOutcome zip;
    std::string said;
  };
  const Case kCases[] = {
      {"Guarded", &guarded, kNoZip, kWrote + kGuardedLine},
      {"Plain", &plain, kNoZip,
       kWrote + "It is not guarded: it patches any file it does not find patched "
                "already, without making sure first that it is app 1.0.exe.\n"},
      {"PlainPrefix", &prefix, kNoZip,
       kWrote + "It is not guarded: it patches any file it does not find patched "
                "already, without making sure first that it is app 1.0.exe.\n"
                "The patched file is the start of the original, so the patch cannot "
                "tell a patched file; running it twice does no harm.\n"},
      {"Same", &same, kNoZip,
       "Wrote 修补 程序.exe, 95.3 KB, and verified it.\nThe two files are the same: "
       "the patch changes nothing, finds app 1.0.exe patched already and refuses any "
       "other file.\n"},
      {"SamePlain", &samePlain, kNoZip,
       "Wrote 修补 程序.exe, 95.3 KB, and verified it.\nThe two files are the same: "
       "the patch finds such a file patched already and leaves it as it is.\n"},
      {"Zipped", &guarded, kZip,
       kWrote + kGuardedLine + "Also wrote 修补 程序.zip, 40.0 KB, to put up for download.\n"},
      {"ZipFailed", &guarded, kZipFailed,
       kWrote + kGuardedLine + "No zip was written: cannot write C:\\out\\x.tmp.\n"},
      {"ZipCancelled", &guarded, kZipCancelledOutcome,
       kWrote + kGuardedLine + "Zipping was cancelled: no zip was written.\n"},
  };
  for (const Case& c : kCases) {
    std::string said = describeBuild(request, *c.report, c.zip);
    EXPECT_EQ(said, c.said) << c.name;
    for (const char* jargon : {"Move", "Write", "Resize", "container", "guard record"}) {
      EXPECT_EQ(said.find(jargon), std::string::npos) << c.name << ": " << jargon;
    }
  }

  // The detail, one click away.
  EXPECT_EQ(buildDetails(request, guarded, kZip),
            "修补 程序.exe: 95.3 KB (97,562 bytes)\n"
            "  patcher: 90.5 KB (92,672 bytes)\n"
            "  alignment: 2 bytes (for signing)\n"
            "  guard record: 96 bytes (both files' sizes and SHA-256)\n"
            "  changes: 4.7 KB (4,792 bytes)\n"
            "Commands: 9 Moves of 71.3 KB, 1068 Writes of 1.7 KB and a Resize\n"
            "Check block: 3 regions that tell a patched file\n"
            "Verified: patching app 1.0.exe gives app 1.1.exe (worked out without "
            "writing)\n"
            "Index: suffix array (32-bit)\n"
            "Time: 0.0 s\n"
            "修补 程序.zip: 40.0 KB (41,000 bytes), 42% of the patch\n");
  std::string detail = buildDetails(request, plain, kNoZip);
  EXPECT_EQ(detail.find("guard record"), std::string::npos) << detail;
  EXPECT_EQ(detail.find(".zip"), std::string::npos) << detail;
}

TEST(GuiForm, CheckIsMadeOnlyFromUsableFields) {
  TempDir dir;
  std::string patch = dir.file("fix.exe");
  std::string file = dir.file("old.bin");
  writeFile(patch, {'M', 'Z'});
  writeFile(file, {1, 2, 3});
  struct Case {
    const char* name;
    CheckFields fields;
    std::string said;  // empty: a request is made
  };
  const Case kCases[] = {
      {"NoPatch", {" ", file}, "Choose the patch to check."},
      {"NoFile", {patch, ""}, "Choose the file to check the patch against."},
      {"MissingPatch",
       {dir.file("gone.exe"), file},
       "Patch: cannot open " + dir.file("gone.exe") + ": No such file or directory."},
      {"MissingFile",
       {patch, dir.file("gone.bin")},
       "File to check: cannot open " + dir.file("gone.bin") + ": No such file or directory."},
      {"AFolder", {patch, dir.path()}, "File to check: not a regular file: " + dir.path() + "."},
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
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(makePatch(dir));
  std::string said;

  const std::pair<const char*, std::string> kCases[] = {
      {"old.bin",
       "Yes \xE2\x80\x94 old.bin is the file fix.exe was made for: patching it gives "
       "the recorded result."},
      {"new.bin", "Yes \xE2\x80\x94 new.bin is patched already: fix.exe leaves it as it is."},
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
    ASSERT_TRUE(prepareCheck({dir.file("fix.exe"), dir.file(name)}, &request, &said)) << said;
    CheckReport report;
    Status status = checkPatch(request, &report);
    ASSERT_TRUE(status.ok()) << status.message;
    EXPECT_EQ(describeCheck(request, report), expected) << name;
  }

  // Made plain, with "Refuse any other file" off, the patch would patch
  // the wrong file into something else.
  TempDir plainDir;
  ASSERT_NO_FATAL_FAILURE(makePatch(plainDir, {false, false}));
  CheckRequest plainCheck;
  ASSERT_TRUE(
      prepareCheck({plainDir.file("fix.exe"), plainDir.file("wrong.bin")}, &plainCheck, &said));
  CheckReport plainReport;
  Status plainStatus = checkPatch(plainCheck, &plainReport);
  ASSERT_TRUE(plainStatus.ok()) << plainStatus.message;
  EXPECT_EQ(describeCheck(plainCheck, plainReport),
            "No \xE2\x80\x94 wrong.bin is not the file fix.exe was made for: patching "
            "it would give another result.");

  // A file that carries no patch.
  CheckRequest request;
  ASSERT_TRUE(prepareCheck({dir.file("old.bin"), dir.file("new.bin")}, &request, &said));
  CheckReport report;
  Status status = checkPatch(request, &report);
  EXPECT_EQ(status.kind, StatusKind::BadInput);
  EXPECT_EQ(asSentence(status.message), dir.file("old.bin") + " carries no patch.");
}

// What a patch made, a check made and a file chosen leave for the next
// start, kept in the store and read back as it was.
TEST(GuiForm, FieldsAndFoldersAreRememberedForTheNextStart) {
  MapStore store;
  Remembered fresh = loadRemembered(&store);
  EXPECT_EQ(fresh.fields.original, "");
  EXPECT_FALSE(fresh.zip);
  EXPECT_EQ(fresh.filesFolder, "");

  Remembered r;
  BuildRequest build;
  build.oldPath = "C:\\in\\old.bin";
  build.newPath = "D:\\新 版本\\new.bin";
  build.outputPath = "E:\\fix.exe";
  rememberBuild(build, true, {false, true}, &r);
  CheckRequest check;
  check.patchPath = "E:\\fix.exe";
  check.filePath = "C:\\users\\old copy.bin";
  rememberCheck(check, &r);
  ASSERT_TRUE(saveRemembered(&store, r));

  Remembered back = loadRemembered(&store);
  EXPECT_EQ(back.fields.original, build.oldPath);
  EXPECT_EQ(back.fields.patched, build.newPath);
  EXPECT_EQ(back.fields.patch, build.outputPath);
  EXPECT_TRUE(back.patchChosen);
  EXPECT_TRUE(back.zip);
  EXPECT_EQ(back.check.patch, check.patchPath);
  EXPECT_EQ(back.check.file, check.filePath);
  EXPECT_EQ(back.filesFolder, "C:\\users");  // the check came last
  EXPECT_EQ(back.patchFolder, "E:\\");

  // Browse remembers the folder of what it chose.
  rememberChosen(DropTarget::Patched, "\"/home/me/v2/new.bin\"", &back);
  rememberChosen(DropTarget::CheckPatch, "/srv/patches/fix.exe", &back);
  rememberChosen(DropTarget::Original, "relative.bin", &back);  // no folder: kept
  EXPECT_EQ(back.filesFolder, "/home/me/v2");
  EXPECT_EQ(back.patchFolder, "/srv/patches");

  store.failing = true;
  EXPECT_FALSE(saveRemembered(&store, back));
}

// Browse starts in the folder of the field's file, else of the field
// before it, else where such a file was chosen last.
TEST(GuiForm, BrowseStartsWhereTheFilesAre) {
  Remembered r;
  r.filesFolder = "C:\\files";
  r.patchFolder = "C:\\patches";
  const CreateFields kEmpty;
  const CreateFields kOld{"D:\\v1\\old.bin", "", ""};
  const CreateFields kBoth{"D:\\v1\\old.bin", "E:\\v2\\new.bin", ""};
  const CreateFields kAll{"D:\\v1\\old.bin", "E:\\v2\\new.bin", "F:\\fix.exe"};
  const CheckFields kNoCheck;
  const CheckFields kCheckPatch{"G:\\p\\fix.exe", ""};
  struct Case {
    DropTarget field;
    CreateFields create;
    CheckFields check;
    const char* folder;
  };
  const Case kCases[] = {
      {DropTarget::Original, kEmpty, kNoCheck, "C:\\files"},
      {DropTarget::Original, kOld, kNoCheck, "D:\\v1"},
      {DropTarget::Patched, kOld, kNoCheck, "D:\\v1"},
      {DropTarget::Patched, kBoth, kNoCheck, "E:\\v2"},
      {DropTarget::Patch, kEmpty, kNoCheck, "C:\\patches"},
      {DropTarget::Patch, kBoth, kNoCheck, "E:\\v2"},
      {DropTarget::Patch, kAll, kNoCheck, "F:\\"},
      {DropTarget::CheckPatch, kAll, kNoCheck, "C:\\patches"},
      {DropTarget::CheckFile, kAll, kNoCheck, "C:\\files"},
      {DropTarget::CheckFile, kEmpty, kCheckPatch, "G:\\p"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(browseFolder(c.field, c.create, c.check, r), c.folder)
        << static_cast<int>(c.field) << " " << c.create.original;
  }
  EXPECT_EQ(browseFolder(DropTarget::Original, kEmpty, kNoCheck, Remembered{}), "");
}

}  // namespace
