// Locating the container through the trailer, and the magic and version
// checks that guard it.
#include <gtest/gtest.h>

#include "tests/support/worked_example.h"
#include "tests/unit/engine_harness.h"

namespace {

// Sixteen bytes written to the target before each test, so any byte the engine changes shows up
// against this value.
const Bytes kTarget = bytesOf("0123456789abcdef");

class ContainerTest : public EngineTest {
 protected:
  // Only runs once per test, so the loop tests rewrite the target themselves for each case.
  void SetUp() override { writeFile(targetPath, kTarget); }
  // The line expected whenever no container is found; it names the container file, not the target.
  std::wstring notSupportedLine() const {
    return L"ERROR: not support patch file " + wide(containerPath) + L"\n\n";
  }
};

// One header version triple, whether the engine accepts it, and the version text the refusal
// prints (null when accepted).
struct VersionCase {
  uint8_t major, minor, patch;
  bool accepted;
  const wchar_t* shown;
};

TEST_F(ContainerTest, VersionWordIsComparedUnsignedAgainstOneZeroZero) {
  // Read as one unsigned word against 1.0.0: 0.255.255 passes although its minor and patch bytes
  // exceed 1.0.0's, 1.0.1 is refused by its patch byte alone, and 255.0.0 is refused, so a top
  // byte of 255 never counts as negative.
  const VersionCase cases[] = {
      {0, 0, 0, true, nullptr},       {0, 255, 255, true, nullptr},
      {1, 0, 0, true, nullptr},       {1, 0, 1, false, L"1.0.1"},
      {1, 1, 0, false, L"1.1.0"},     {2, 0, 0, false, L"2.0.0"},
      {255, 0, 0, false, L"255.0.0"}, {255, 255, 255, false, L"255.255.255"},
      {1, 255, 0, false, L"1.255.0"},
  };
  for (const VersionCase& c : cases) {
    // The bytes are cast to int because a uint8_t streams as a character, not a number.
    SCOPED_TRACE(testing::Message() << int(c.major) << "." << int(c.minor) << "." << int(c.patch));
    // An accepted case writes 'X' at 0, so each case starts again from kTarget.
    writeFile(targetPath, kTarget);
    ApplyOutcome outcome = apply(
        ContainerBuilder().version(c.major, c.minor, c.patch).writeAbsolute(0, bytesOf("X")).end());
    EXPECT_EQ(outcome.done, c.accepted);
    // A refused version ends the run as NewerVersion with done false, and nothing is written.
    EXPECT_EQ(outcome.ended, c.accepted ? RunOutcome::Patched : RunOutcome::NewerVersion);
    Bytes expected = kTarget;
    if (c.accepted) {
      expected[0] = 'X';
      EXPECT_EQ(outcome.messages, L"");
    } else {
      // The refusal prints each version byte in decimal, so 255.255.255 appears as written.
      EXPECT_EQ(outcome.messages,
                std::wstring(L"ERROR: not support patch file version ") + c.shown + L"\n\n");
    }
    EXPECT_EQ(readFile(targetPath), expected);
  }
}

// A reserved byte of 0xAB and a length field of all ones would upset any check that read them; the
// run still succeeds, and "ZZ" at 2 gives "01ZZ456789abcdef".
TEST_F(ContainerTest, ReservedByteAndLengthFieldAreNeverRead) {
  ApplyOutcome outcome = apply(ContainerBuilder()
                                   .reserved(0xAB)
                                   .lengthField(0xFFFFFFFFFFFFFFFFull)
                                   .writeAbsolute(2, bytesOf("ZZ"))
                                   .end());
  EXPECT_TRUE(outcome.done);
  EXPECT_EQ(outcome.messages, L"");
  EXPECT_EQ(readFile(targetPath), bytesOf("01ZZ456789abcdef"));
}

TEST_F(ContainerTest, HeaderAndEndAloneChangeNothing) {
  Bytes container = ContainerBuilder().end().build();
  // 25 bytes: the 16-byte head checked in the worked example, the 8-byte trailer, and so one byte
  // for the End.
  ASSERT_EQ(container.size(), 25u);
  ApplyOutcome outcome = apply(container);
  EXPECT_TRUE(outcome.done);
  EXPECT_EQ(outcome.messages, L"");
  EXPECT_EQ(readFile(targetPath), kTarget);
}

// The container sits after 5000 other bytes and is found from the trailer at the file's end, so it
// need not start at offset 0.
TEST_F(ContainerTest, ContainerIsFoundBehindAProgramImage) {
  Bytes file = patternBytes(5000, 7);
  Bytes container = ContainerBuilder().writeAbsolute(15, bytesOf("!")).end().build();
  file.insert(file.end(), container.begin(), container.end());
  ApplyOutcome outcome = apply(file);
  EXPECT_TRUE(outcome.done);
  EXPECT_EQ(readFile(targetPath), bytesOf("0123456789abcde!"));
}

TEST_F(ContainerTest, BytesBetweenEndAndTrailerAreNeverRead) {
  // 7F 05 10 after the End would stop the run as an unknown or cut command if they were read; the
  // run stops at the End first.
  ApplyOutcome outcome = apply(
      ContainerBuilder().writeAbsolute(0, bytesOf("Q")).end().raw({0x7F, 0x05, 0x10}).build());
  EXPECT_TRUE(outcome.done);
  EXPECT_EQ(outcome.messages, L"");
  EXPECT_EQ(readFile(targetPath)[0], 'Q');
}

// Everything that does not lead from the last eight bytes to the magic is a
// file without a container.
TEST_F(ContainerTest, FilesWithoutAReachableMagicAreRefused) {
  // The container every trailer case is cut from; applied as it stands it writes "X" at 0.
  Bytes good = ContainerBuilder().writeAbsolute(0, bytesOf("X")).end().build();
  // Swaps the last eight bytes for another little-endian trailer value and keeps everything before
  // them.
  auto withTrailer = [&](uint64_t value) {
    Bytes b(good.begin(), good.end() - 8);
    appendLe(&b, value, 8);
    return b;
  };
  // One extra byte means the last eight bytes are no longer the trailer.
  Bytes followed = good;
  followed.push_back(0x00);
  // Each magic case differs from 33 50 53 00 in exactly one byte.
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"empty file", {}},
      {"shorter than a trailer", {0x19, 0, 0}},
      {"trailer only", withTrailer(8)},
      {"trailer zero", withTrailer(0)},
      {"trailer one past the file", withTrailer(good.size() + 1)},
      {"trailer 2^63", withTrailer(0x8000000000000000ull)},
      {"trailer 2^64-1", withTrailer(0xFFFFFFFFFFFFFFFFull)},
      {"trailer one short", withTrailer(good.size() - 1)},
      {"container followed by a byte", followed},
      {"no container at all", patternBytes(4096, 3)},
      {"magic 3PS\\1", ContainerBuilder().magic({0x33, 0x50, 0x53, 0x01}).end().build()},
      {"magic 3ps\\0", ContainerBuilder().magic({0x33, 0x70, 0x53, 0x00}).end().build()},
      {"magic \\0PS\\0", ContainerBuilder().magic({0x00, 0x50, 0x53, 0x00}).end().build()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyOutcome outcome = apply(c.file);
    EXPECT_FALSE(outcome.done);
    EXPECT_EQ(outcome.ended, RunOutcome::NotAPatch);
    EXPECT_EQ(outcome.messages, notSupportedLine());
    // A refused file leaves the target exactly as kTarget.
    EXPECT_EQ(readFile(targetPath), kTarget);
  }
}

// The container is checked byte by byte before it is applied twice: once to patch, once to find
// the patch already there.
TEST_F(ContainerTest, WorkedExampleAppliesByteForByte) {
  const WorkedExample example = workedExample();
  const Bytes& container = example.container;
  Bytes head(container.begin(), container.begin() + 16);
  // The eight bytes from offset 8 hold 0x7A, 122, which is 130 less the 8-byte trailer.
  EXPECT_EQ(head,
            (Bytes{0x33, 0x50, 0x53, 0x00, 0x01, 0x00, 0x00, 0x00, 0x7A, 0, 0, 0, 0, 0, 0, 0}));
  Bytes tail(container.end() - 8, container.end());
  // The trailer holds 0x82, 130, the whole container's size, so it counts back from the file's end
  // to the magic.
  EXPECT_EQ(tail, (Bytes{0x82, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(container.size(), 130u);

  writeFile(targetPath, example.old);
  ApplyOutcome first = apply(container);
  EXPECT_TRUE(first.done);
  EXPECT_EQ(first.ended, RunOutcome::Patched);
  EXPECT_EQ(first.messages, L"");
  EXPECT_EQ(readFile(targetPath), example.patched);

  // Run again on the patched target, the check block matches, so the run is done but reports the
  // target as already patched and writes nothing.
  ApplyOutcome second = apply(container);
  EXPECT_TRUE(second.done);
  EXPECT_EQ(second.ended, RunOutcome::AlreadyPatched);
  EXPECT_EQ(second.messages, L"ERROR: " + wide(targetPath) + L" was already patched\n\n");
  EXPECT_EQ(readFile(targetPath), example.patched);
}

}  // namespace
