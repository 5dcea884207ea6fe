// patchmaker's command line: every subcommand's --help, --name=value for
// every option with a value, and the usage errors in patchmaker's own
// words (standard error, exit status 2), as the real program says them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/container_builder.h"
#include "tests/support/pe_image.h"
#include "testutil.h"

namespace {

// After every usage error, this line must appear somewhere in standard error, in the form
// tools().maker.output gives it.
const char kUsageStart[] = "usage: patchmaker create OLD NEW -o PATCH [options]\n";

TEST(CommandLine, EverySubcommandPrintsItsOptionsForHelp) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // Each case lists substrings that must all appear on standard output; the text as a whole is not
  // compared.
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> mentions;
  } cases[] = {
      {{"create", "--help"},
       {"patchmaker create", "-o,--output PATCH", "--stub STUB", "--no-verify", "--plain",
        "--memory LIMIT", "--index KIND", "--stats", "--script SCRIPT", "--old FILE", "--guard",
        "--allow-unsafe", "check auto", "guard OLD_SIZE"}},
      {{"create", "-h"}, {"patchmaker create", "-o,--output PATCH"}},
      {{"inspect", "--help"}, {"patchmaker inspect", "--list"}},
      {{"check", "--help"}, {"patchmaker check", "-v,--verbose"}},
      {{"verify", "--help"}, {"patchmaker verify", "PATCH OLD NEW"}},
      {{"--help"},
       {"usage: patchmaker", "patchmaker create", "patchmaker inspect", "patchmaker check",
        "patchmaker verify", "--allow-unsafe", "Exit status"}},
  };
  for (const auto& c : cases) {
    // The trace label is the command plus its second argument, or the command alone for a bare
    // --help.
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    RunResult r = runPatchmaker(c.args);
    // Help is not an error: exit status 0 and nothing on standard error.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const std::string& m : c.mentions) {
      EXPECT_NE(r.out.find(m), std::string::npos) << m << " in\n" << r.out;
    }
  }
}

TEST(CommandLine, UsageErrorsSayWhatIsWrong) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // --memory and --index give the same message for a missing value as for a bad one, and
  // --memory=0 is refused like an unreadable size.
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{}, "no command given"},
      {{"make"}, "unknown command make"},
      {{"create", "a", "b", "-o"}, "-o needs a file name"},
      {{"create", "a", "b", "--output"}, "-o needs a file name"},
      {{"create", "a", "b", "-o", "p", "--stub"}, "--stub needs a file name"},
      {{"create", "-o", "p", "--script"}, "--script needs a file name"},
      {{"create", "-o", "p", "--script", "s", "--old"}, "--old needs a file name"},
      {{"create", "a", "b", "-o", "p", "--memory", "5Q"},
       "--memory needs a size such as 512M or 4G"},
      {{"create", "a", "b", "-o", "p", "--memory=0"}, "--memory needs a size such as 512M or 4G"},
      {{"create", "a", "b", "-o", "p", "--index", "tree"}, "--index takes sa32, sa64 or blocks"},
      {{"create", "a", "b", "-o", "p", "--index"}, "--index takes sa32, sa64 or blocks"},
      {{"create", "a", "b", "-o", "p", "--fast"}, "unknown option --fast"},
      {{"create", "a", "-o", "p"}, "create needs OLD and NEW"},
      {{"create", "a", "b"}, "create needs -o PATCH"},
      {{"create", "a", "b", "-o", "p", "--old", "a"},
       "--old, --guard and --allow-unsafe go with --script"},
      {{"create", "--script", "s", "a", "-o", "p"}, "create --script takes no OLD and NEW"},
      {{"create", "--script", "s", "-o", "p", "--plain"}, "--plain goes with OLD and NEW"},
      {{"create", "--script", "s", "-o", "p", "--index=sa32"},
       "--memory and --index need OLD and NEW"},
      {{"create", "--script", "s", "-o", "p", "--guard"}, "--guard needs --old FILE"},
      {{"inspect"}, "inspect needs PATCH"},
      {{"inspect", "a", "b"}, "inspect takes one PATCH"},
      {{"inspect", "--all", "a"}, "unknown option --all"},
      {{"check", "a"}, "check needs PATCH and FILE"},
      {{"check", "--quiet", "a", "b"}, "unknown option --quiet"},
      {{"verify", "a", "b"}, "verify needs PATCH OLD NEW"},
      {{"verify", "-x", "a", "b", "c"}, "unknown option -x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    RunResult r = runPatchmaker(c.args);
    // Every usage error exits 2 and writes nothing to standard output.
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.out, "");
    // rfind at position 0 returning 0 means standard error starts with the message; for args
    // {"make"} it must begin "patchmaker: unknown command make".
    EXPECT_EQ(r.err.rfind("patchmaker: " + c.says, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(tools().maker.output(kUsageStart)), std::string::npos) << r.err;
  }
}

// --name=value is the same as --name value for every option with a value;
// -o and --output are one option, and the last value given counts.
TEST(CommandLine, OptionsTakeTheirValueAfterAnEqualsSign) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const Tools& t = tools();
  // Writes old and new into dir for the three create runs below.
  writeEditedPair(dir, 93, 30000, 50, 997, 0x11);
  writeFile(dir.file("script"), bytesOf("check auto\nwrite 50 41\n"));

  // The spaced form is run first so that the joined and plain runs can be compared against it.
  RunResult spaced =
      runPatchmaker(createArgs(dir.file("old"), dir.file("new"), dir.file(t.patchName("spaced"))));
  ASSERT_EQ(spaced.exitCode, 0) << spaced.err;
  // --output appears twice; only the second value may be used, so nothing should be written to
  // elsewhere.
  RunResult joined = runPatchmaker({"create", t.path(dir.file("old")), t.path(dir.file("new")),
                                    "--output=" + t.path(dir.file("elsewhere")),
                                    "--output=" + t.path(dir.file(t.patchName("joined"))),
                                    "--stub=" + t.path(t.stub), "--memory=64M", "--index=blocks"});
  ASSERT_EQ(joined.exitCode, 0) << joined.err;
  RunResult plain = runPatchmaker({"create", t.path(dir.file("old")), t.path(dir.file("new")), "-o",
                                   t.path(dir.file(t.patchName("plain"))), "--stub", t.path(t.stub),
                                   "--memory", "64M", "--index", "blocks"});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  // The joined and plain runs must give byte-identical patches.
  EXPECT_TRUE(readFile(dir.file(t.patchName("joined"))) ==
              readFile(dir.file(t.patchName("plain"))));
  // Six entries are old, new, script, and the spaced, joined and plain patches. A seventh would be
  // a file written at elsewhere.
  EXPECT_EQ(entriesOf(dir.path()).size(), 6u) << "a patch at the first -o";

  RunResult scripted = runPatchmaker(
      {"create", "--script=" + t.path(dir.file("script")), "--old=" + t.path(dir.file("old")), "-o",
       t.path(dir.file(t.patchName("scripted"))), "--stub=" + t.path(t.stub)});
  EXPECT_EQ(scripted.exitCode, 0) << scripted.err;
  // The check must succeed on OLD and mention "check region" on standard error, which shows that
  // --script= and --old= were taken as values.
  RunResult checked = runPatchmaker(
      {"check", "--verbose", t.path(dir.file(t.patchName("scripted"))), t.path(dir.file("old"))});
  EXPECT_EQ(checked.exitCode, 0) << checked.err;
  EXPECT_NE(checked.err.find("check region"), std::string::npos) << checked.err;
}

// create ends with one line on what it wrote; it replaces an existing file
// only when told to, names a stub it cannot use as the stub, and warns when
// a Windows patch gets a name Windows will not run.
TEST(CommandLine, CreateSaysWhatItWroteAndReplacesOnlyWhenTold) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const Tools& t = tools();
  writeEditedPair(dir, 94, 30000, 70, 1499, 0x21);
  writeFile(dir.file("pe-stub"), peImage());
  const std::string patch = dir.file(t.patchName("fix"));
  const std::string o = t.path(patch);
  // A default create is both verified and guarded to OLD; the plain suffix below is for --plain
  // --no-verify.
  const std::string guarded =
      ": verified, guarded: it patches " + t.path(dir.file("old")) + " only";
  const std::string plain =
      ": not verified, not guarded: it patches any file it does not take for patched";
  // The refusal names the path as printed, which is why o rather than patch is used.
  const std::string kRefused = "patchmaker: " + o + " exists; give -f (--force) to replace it\n";
  const std::vector<std::string> create = createArgs(dir.file("old"), dir.file("new"), patch);
  auto with = [](std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // The cases run in order on one patch path. Every case after the first finds an existing file,
  // and only -f or --force lets create replace it.
  const struct {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string out;  // "(N bytes)" stands for the patch's size
    std::string err;
    bool replaced;
  } cases[] = {
      {"new file", create, 0, "wrote " + o + " (N bytes)" + guarded + "\n", "", true},
      {"existing file", create, 1, "", kRefused, false},
      {"-f", with(create, {"-f"}), 0, "wrote " + o + " (N bytes)" + guarded + "\n", "", true},
      {"--force, plain, unverified", with(create, {"--force", "--plain", "--no-verify"}), 0,
       "wrote " + o + " (N bytes)" + plain + "\n", "", true},
      {"script onto an existing file",
       {"create", "--script", t.path(dir.file("script")), "-o", o, "--stub", t.path(t.stub)},
       1,
       "",
       kRefused,
       false},
      {"a script's guard line",
       {"create", "--script", t.path(dir.file("guarded")), "-o", o, "--stub", t.path(t.stub), "-f"},
       0,
       "wrote " + o +
           " (N bytes): not verified, guarded: it patches only the file its guard record "
           "describes\n",
       "patchmaker: the script has no check block, so the patch cannot recognise a patched "
       "file\n",
       true},
  };
  // The script files are written before the loop, after the table that names them. The "guarded"
  // script has a guard line but no check line, which draws the warning on standard error in the
  // last case.
  writeFile(dir.file("script"), bytesOf("write 0 41\n"));
  writeFile(dir.file("guarded"), bytesOf("guard 3 " + std::string(64, 'a') + " 3 " +
                                         std::string(64, 'b') + "\nwrite 0 41\n"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes before = bytesOf("not a patch");
    // Writing known bytes first lets replaced be judged by whether the file still holds them. The
    // first case instead runs where no patch exists yet.
    if (std::string(c.name) != "new file") writeFile(patch, before);
    RunResult r = runPatchmaker(c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    std::string out = c.out;
    size_t n = out.find("(N bytes)");
    if (n != std::string::npos) {
      // "(N bytes)" is nine characters long and is replaced by the real size, so a 1234-byte patch
      // reads "(1234 bytes)".
      out.replace(n, 9, "(" + std::to_string(readFile(patch).size()) + " bytes)");
    }
    // Both streams are compared whole, after the maker's output transform.
    EXPECT_EQ(r.out, t.maker.output(out));
    EXPECT_EQ(r.err, t.maker.output(c.err));
    EXPECT_EQ(readFile(patch) != before, c.replaced);
  }

  // A Windows stub: a patch whose name does not end in .exe is said to be
  // one Windows will not run; .EXE is such an ending.
  const std::string kExeWarning = "does not end in .exe: Windows runs a patch";
  for (const char* name : {"fix-pe", "fix-pe.EXE"}) {
    SCOPED_TRACE(name);
    RunResult r = runPatchmaker({"create", t.path(dir.file("old")), t.path(dir.file("new")), "-o",
                                 t.path(dir.file(name)), "--stub", t.path(dir.file("pe-stub"))});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Both names succeed; only "fix-pe" draws the warning, because the ending check ignores case.
    EXPECT_EQ(r.err.find(kExeWarning) != std::string::npos, std::string(name) == "fix-pe") << r.err;
  }

  // The stub path does not exist, so create fails with exit 1, names the file, and writes no
  // patch.
  RunResult noStub = runPatchmaker({"create", t.path(dir.file("old")), t.path(dir.file("new")),
                                    "-o", t.path(dir.file(t.patchName("other"))), "--stub",
                                    t.path(dir.file("nope.exe"))});
  EXPECT_EQ(noStub.exitCode, 1);
  EXPECT_EQ(noStub.err.rfind("patchmaker: the stub given with --stub cannot be used: ", 0), 0u)
      << noStub.err;
  EXPECT_NE(noStub.err.find("nope.exe"), std::string::npos) << noStub.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file(t.patchName("other"))));
}

// A verify that fails says what the patcher would say of OLD itself, not
// of the temporary copy it was tried on.
TEST(CommandLine, VerifySpeaksOfTheFilesNamed) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const Tools& t = tools();
  Bytes wrong = writeEditedPair(dir, 95, 20000, 30, 701, 0x42);
  // Flipping the lowest bit at index 5 makes wrong differ in exactly one byte from the bytes
  // writeEditedPair returned.
  wrong[5] ^= 1;
  writeFile(dir.file("wrong"), wrong);
  std::string patch = dir.file(t.patchName("fix"));
  ASSERT_EQ(runPatchmaker(createArgs(dir.file("old"), dir.file("new"), patch)).exitCode, 0);
  RunResult r =
      runPatchmaker({"verify", t.path(patch), t.path(dir.file("wrong")), t.path(dir.file("new"))});
  // Verifying against the wrong file fails with exit 1, and the ERROR line names the path given on
  // the command line.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("ERROR: " + t.path(dir.file("wrong")) +
                       " is not the file this patch was made for"),
            std::string::npos)
      << r.err;
  // The text "patchmaker-verify" must not appear anywhere on standard error.
  EXPECT_EQ(r.err.find("patchmaker-verify"), std::string::npos) << r.err;
}

}  // namespace
