// The sentence check gives for each verdict, the same in patchmaker check
// and in the window: it names the file and the patch as given and says what
// patching the file would do.
#include <gtest/gtest.h>

#include <string>

#include "builder/check.h"

namespace {

// Only verdict and outcome are set; every other field keeps CheckReport's defaults, so the cases
// that need a version, a failed command, an offset or a size set those fields on the copy
// afterwards.
CheckReport reportOf(CheckVerdict verdict, RunOutcome outcome) {
  CheckReport r;
  r.verdict = verdict;
  r.outcome = outcome;
  return r;
}

TEST(CheckSentence, NamesTheFileAndWhatPatchingItWouldDo) {
  // A path with non-ASCII characters and a space: each expected sentence holds the patch and file
  // exactly as given, with no quoting or escaping added around them.
  const std::string patch = "C:\\修补\\fix it.exe";
  const std::string file = "D:\\game data\\main.pak";
  CheckReport newer = reportOf(CheckVerdict::WouldFail, RunOutcome::NewerVersion);
  // The three version fields show up in decimal joined by dots, so 2, 10 and 255 read "2.10.255"
  // in the NewerVersion sentence.
  newer.version[0] = 2;
  newer.version[1] = 10;
  newer.version[2] = 255;
  CheckReport unknown = reportOf(CheckVerdict::WouldFail, RunOutcome::UnknownCommand);
  // The failed command is written as two uppercase hex digits (0x7F gives "7F"), while the offset
  // stays decimal even at fifteen digits.
  unknown.failedOp = 0x7F;
  unknown.failedAt = 123456789012345ULL;
  CheckReport truncated = reportOf(CheckVerdict::WouldFail, RunOutcome::Truncated);
  truncated.failedAt = 17;
  // A WriteFailed outcome is what yields the "reaches past 16 TiB, where file systems end, or
  // 2^63" reason, with failedAt as the container offset.
  CheckReport tooFar = reportOf(CheckVerdict::WouldFail, RunOutcome::WriteFailed);
  tooFar.failedAt = 90;
  CheckReport tooLarge = reportOf(CheckVerdict::CannotTell, RunOutcome::Patched);
  tooLarge.tooLarge = true;
  // 2^44 and 2^31 are printed as plain decimal byte counts: 17592186044416 and 2147483648.
  tooLarge.patchedSize = uint64_t{1} << 44;
  tooLarge.resultBound = uint64_t{1} << 31;
  struct Case {
    const char* name;
    CheckReport report;
    bool passed;
    std::string said;
  };
  // The passed column mirrors checkPassed: of these verdicts, only MadeFor and AlreadyPatched
  // count as a pass, and every other verdict, CannotTell included, fails.
  const Case kCases[] = {
      {"MadeFor", reportOf(CheckVerdict::MadeFor, RunOutcome::Patched), true,
       file + " is the file " + patch + " was made for: patching it gives the recorded result"},
      {"AlreadyPatched", reportOf(CheckVerdict::AlreadyPatched, RunOutcome::AlreadyPatched), true,
       file + " is patched already: " + patch + " leaves it as it is"},
      {"LooksPatched", reportOf(CheckVerdict::LooksPatched, RunOutcome::AlreadyPatched), false,
       file + " looks patched but differs from the file " + patch +
           " makes: a run that stopped part way, or a file changed since"},
      {"WouldDiffer", reportOf(CheckVerdict::WouldDiffer, RunOutcome::Patched), false,
       file + " is not the file " + patch + " was made for: patching it would give another result"},
      {"NewerVersion", newer, false,
       file + " cannot be patched with " + patch +
           ": the patcher would fail (its container is version 2.10.255, newer "
           "than the patcher reads)"},
      {"UnknownCommand", unknown, false,
       file + " cannot be patched with " + patch +
           ": the patcher would fail (unknown command 7F at container offset "
           "123456789012345)"},
      {"Truncated", truncated, false,
       file + " cannot be patched with " + patch +
           ": the patcher would fail (the command stream is cut short at "
           "container offset 17)"},
      {"PastTheEnd", tooFar, false,
       file + " cannot be patched with " + patch +
           ": the patcher would fail (the command at container offset 90 "
           "reaches past 16 TiB, where file systems end, or 2^63)"},
      {"CannotTell", reportOf(CheckVerdict::CannotTell, RunOutcome::Patched), false,
       "cannot tell whether " + file + " is the file " + patch +
           " was made for: the patch carries no result digest, and the file "
           "is not patched already"},
      {"CannotTellTooLarge", tooLarge, false,
       "cannot tell whether " + file + " is the file " + patch +
           " was made for: patching it would give 17592186044416 bytes, mostly zeros beyond "
           "the 2147483648 that " +
           file + " and the patch's data can fill, and so large a result is not worked out"},
  };
  // The sentence and the pass flag are checked separately, so a case can fail on either one.
  for (const Case& c : kCases) {
    EXPECT_EQ(checkSentence(c.report, patch, file), c.said) << c.name;
    EXPECT_EQ(checkPassed(c.report.verdict), c.passed) << c.name;
  }
}

}  // namespace
