// Writes that fail while they wait in the target stream's buffer: on a full
// disk, data that a later positioning flushes never reaches the file. The
// run must end as failed with the write-failure line, whichever C runtime
// positions the stream: this system's, whose positioning reports the failed
// flush, or one that behaves like msvcrt's, whose positioning succeeds all
// the same and leaves the failure in the stream's error indicator alone.
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/platform.h"
#include "tests/support/msvcrt_positioning.h"
#include "tests/unit/engine_harness.h"

namespace {

struct Runtime {
  friend void PrintTo(const Runtime& r, std::ostream* os) { *os << r.name; }
  const char* name;
  platform::StreamPositioning positioning;
};

class LostWriteTest : public EngineTest, public ::testing::WithParamInterface<Runtime> {
 protected:
  void SetUp() override { platform::setStreamPositioning(GetParam().positioning); }
  void TearDown() override { platform::setStreamPositioning(nullptr); }
};

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kTargetSize = 8 * kKiB;
constexpr uint64_t kLimit = 16 * kKiB;
constexpr uint64_t kPastLimit = 20 * kKiB;  // every write here fails

// Each case: "A" at 0 is written, then a command whose few bytes lie past the
// limit and stay in the stream's buffer, then a command that positions the
// stream (or ends the run). Nothing after the lost bytes may be written, and
// the run fails with the write-failure line.
TEST_P(LostWriteTest, BufferedWriteLostOnAFullDiskFailsTheRun) {
  const Bytes original = patternBytes(kTargetSize, 12);
  auto first = [] { return ContainerBuilder().writeAbsolute(0, bytesOf("A")); };
  auto lostWrite = [&] { return first().writeAbsolute(kPastLimit, bytesOf("lost")); };
  const struct {
    const char* name;
    ContainerBuilder container;
  } cases[] = {
      {"write, then a fill", lostWrite().fill(64, 16, 'f').end()},
      {"write, then a write elsewhere", lostWrite().writeAbsolute(128, bytesOf("next")).end()},
      {"write, then a forward move", lostWrite().move(1000, 64, 16).end()},
      {"write, then a backward move", lostWrite().move(64, 1000, 16).end()},
      {"write, then a resize", lostWrite().resize(kTargetSize).end()},
      {"write, then end", lostWrite().end()},
      {"fill, then a write elsewhere",
       first().fill(kPastLimit, 16, 'f').writeAbsolute(128, bytesOf("next")).end()},
      {"forward move, then a fill",
       first().move(kPastLimit + 64, kPastLimit, 16).fill(64, 16, 'f').end()},
      // Failure paths: the loss shows before the failure that would follow.
      {"write, then a fill, then an unknown op", lostWrite().fill(64, 16, 'f').raw({0x05}).end()},
      {"write, then a fill, then a cut stream", lostWrite().fill(64, 16, 'f').raw({0x10})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(targetPath, original);
    fileSizeLimit = kLimit;
    ApplyOutcome outcome = apply(c.container);
    EXPECT_FALSE(outcome.done);
    EXPECT_EQ(outcome.messages, writeFailedLine());
    Bytes expected = original;
    expected[0] = 'A';
    EXPECT_EQ(readFile(targetPath), expected);
  }
}

// Nothing is written on the way to "already patched", so nothing can be
// lost; a target beyond the limit is still read and found patched.
TEST_P(LostWriteTest, AlreadyPatchedTargetBeyondTheLimitIsDone) {
  const Bytes original = patternBytes(kLimit + kTargetSize, 13);
  writeFile(targetPath, original);
  fileSizeLimit = kLimit;
  ApplyOutcome outcome =
      apply(ContainerBuilder()
                .checkContent(kLimit, Bytes(original.begin() + kLimit, original.end()))
                .writeAbsolute(0, bytesOf("never"))
                .end());
  EXPECT_TRUE(outcome.done);
  EXPECT_EQ(outcome.messages, L"ERROR: " + wide(targetPath) + L" was already patched\n\n");
  EXPECT_EQ(readFile(targetPath), original);
}

INSTANTIATE_TEST_SUITE_P(Runtimes, LostWriteTest,
                         ::testing::Values(Runtime{"ThisSystem", nullptr},
                                           Runtime{"LikeMsvcrt", positionLikeMsvcrt}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
