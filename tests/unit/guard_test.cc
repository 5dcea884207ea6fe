// A guard record before the header: the patcher compares the whole target
// with the file the patch was made for before it writes, with the patched
// file when the check block takes it for patched, and after End; bytes that
// are no record leave the run as it is without one.
#include <gtest/gtest.h>

#include "tests/unit/engine_harness.h"

namespace {

const Bytes kOld = bytesOf("0123456789abcdef");
const Bytes kNew = bytesOf("0123PATCHED456789abcdef");
const Bytes kImage = bytesOf("a program image of the patcher, 48 bytes long..");

Bytes join(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Turns kOld into kNew; its check block covers the inserted bytes.
Bytes container() {
  return ContainerBuilder()
      .checkContent(4, bytesOf("PATCHED"))
      .move(4, 11, 12)
      .writeAbsolute(4, bytesOf("PATCHED"))
      .end()
      .build();
}

Bytes guarded(const GuardFields& guard) {
  return join(join(kImage, guardRecord(guard)), container());
}

Bytes withByte(Bytes b, size_t at, char value) {
  b[at] = static_cast<uint8_t>(value);
  return b;
}

class GuardTest : public EngineTest {
 protected:
  std::wstring line(const wchar_t* format) const {
    std::wstring path = wide(targetPath);
    std::wstring text = format;
    return text.replace(text.find(L"%ls"), 3, path);
  }
};

struct TargetCase {
  const char* name;
  Bytes target;
  RunOutcome ended;
  const wchar_t* says;  // with %ls for the target's path; null: nothing
  Bytes after;
};

TEST_F(GuardTest, RefusesEveryFileButTheOneItWasMadeFor) {
  const wchar_t* kNotTheFile = L"ERROR: %ls is not the file this patch was made for\n\n";
  const wchar_t* kPatched = L"ERROR: %ls was already patched\n\n";
  Bytes oneByte = withByte(kOld, 9, 'X');
  Bytes shorter(kOld.begin(), kOld.end() - 1);
  Bytes longer = join(kOld, bytesOf("!"));
  // The check block's region holds its digest, a byte outside it does not.
  Bytes stoppedLike = withByte(kNew, 20, 'Z');
  const TargetCase cases[] = {
      {"the file it was made for", kOld, RunOutcome::Patched, nullptr, kNew},
      {"the patched file", kNew, RunOutcome::AlreadyPatched, kPatched, kNew},
      {"one byte changed", oneByte, RunOutcome::WrongFile, kNotTheFile, oneByte},
      {"one byte shorter", shorter, RunOutcome::WrongFile, kNotTheFile, shorter},
      {"one byte longer", longer, RunOutcome::WrongFile, kNotTheFile, longer},
      {"empty", {}, RunOutcome::WrongFile, kNotTheFile, {}},
      {"patched, changed outside the check block", stoppedLike, RunOutcome::NotPatchedFile,
       L"ERROR: %ls looks patched but differs from the patched file\n\n", stoppedLike},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(targetPath, c.target);
    ApplyOutcome outcome = apply(guarded(guardOf(kOld, kNew)));
    bool done = c.ended == RunOutcome::Patched || c.ended == RunOutcome::AlreadyPatched;
    EXPECT_EQ(outcome.done, done);
    EXPECT_EQ(outcome.ended, c.ended);
    EXPECT_EQ(outcome.messages, c.says == nullptr ? L"" : line(c.says));
    EXPECT_EQ(readFile(targetPath), c.after);
  }
}

// The commands ran, but what they made is not the file the record names:
// the run fails, and says so.
TEST_F(GuardTest, AResultThatIsNotThePatchedFileFails) {
  writeFile(targetPath, kOld);
  ApplyOutcome outcome = apply(guarded(guardOf(kOld, bytesOf("something else"))));
  EXPECT_FALSE(outcome.done);
  EXPECT_EQ(outcome.ended, RunOutcome::ResultDiffers);
  EXPECT_EQ(outcome.messages, line(L"ERROR: patching %ls did not give the patched file\n\n"));
  EXPECT_EQ(readFile(targetPath), kNew);
}

// Without a check block nothing tells NEW from OLD but the record.
TEST_F(GuardTest, ThePatchedFileIsKnownWithoutACheckBlock) {
  Bytes fresh(kOld.begin(), kOld.begin() + 8);
  Bytes file = join(join(kImage, guardRecord(guardOf(kOld, fresh))),
                    ContainerBuilder().resize(8).end().build());
  writeFile(targetPath, fresh);
  ApplyOutcome outcome = apply(file);
  EXPECT_TRUE(outcome.done);
  EXPECT_EQ(outcome.ended, RunOutcome::AlreadyPatched);
  writeFile(targetPath, kOld);
  outcome = apply(file);
  EXPECT_EQ(outcome.ended, RunOutcome::Patched);
  EXPECT_EQ(readFile(targetPath), fresh);
}

// Hashing the whole target puts it back where detection left it: a relative
// Write first in the stream still counts from the end of the region that
// differed.
TEST_F(GuardTest, DetectionLeavesThePositionWhereItWasForTheCommands) {
  Bytes target = kOld;
  Bytes fresh = withByte(kOld, 6, 'X');
  Bytes file = join(join(kImage, guardRecord(guardOf(target, fresh))),
                    ContainerBuilder()
                        .checkContent(2, bytesOf("ZZZZ"))  // differs: ends at 6
                        .writeRelative(0, bytesOf("X"))
                        .end()
                        .build());
  writeFile(targetPath, target);
  ApplyOutcome outcome = apply(file);
  EXPECT_EQ(outcome.ended, RunOutcome::Patched)
      << std::string(outcome.messages.begin(), outcome.messages.end());
  EXPECT_EQ(readFile(targetPath), fresh);
}

// Bytes before the header that are not a whole, tagged record of this
// version are no guard: the run is a plain one, and patches a file the
// record would have refused.
TEST_F(GuardTest, BytesThatAreNoRecordLeaveThePatchPlain) {
  Bytes oneByte = withByte(kOld, 9, 'X');
  Bytes patchedOneByte = withByte(kNew, 16, 'X');
  GuardFields wrongTag = guardOf(kOld, kNew);
  wrongTag.tag = "3PSGUARE";
  GuardFields wrongSize = guardOf(kOld, kNew);
  wrongSize.recordSize = 95;
  GuardFields laterVersion = guardOf(kOld, kNew);
  laterVersion.version = 2;
  Bytes record = guardRecord(guardOf(kOld, kNew));
  Bytes cutRecord(record.begin() + 10, record.end());
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"another tag", guarded(wrongTag)},
      {"another size", guarded(wrongSize)},
      {"another version", guarded(laterVersion)},
      {"too few bytes before the header for a record", join(cutRecord, container())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(targetPath, oneByte);
    ApplyOutcome outcome = apply(c.file);
    EXPECT_TRUE(outcome.done);
    EXPECT_EQ(outcome.ended, RunOutcome::Patched);
    EXPECT_EQ(readFile(targetPath), patchedOneByte);
  }
}

}  // namespace
