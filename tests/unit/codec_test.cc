// The container codec against the independent test builder: known-answer
// vectors, encode/decode round trips of every command form, truncation at
// every length, and locating the container from the file's last bytes.
#include <gtest/gtest.h>

#include <vector>

#include "engine/container.h"
#include "tests/support/container_builder.h"
#include "tests/support/files.h"
#include "tests/support/worked_example.h"

namespace {

// Every command of a stream, decoded in order until End.
std::vector<Command> decodeAll(const Bytes& stream) {
  std::vector<Command> out;
  uint64_t p = 0;
  for (;;) {
    Command c;
    uint64_t size = 0;
    // Decodes from p over the bytes left. size reports how many bytes the command took, a Write's
    // data included, so p lands on the next command.
    DecodeStatus status = decodeCommand(stream.data() + p, stream.size() - p, &c, &size);
    EXPECT_EQ(status, DecodeStatus::Decoded) << "at " << p;
    // On any other status this returns what decoded so far; the EXPECT above has already failed
    // the test.
    if (status != DecodeStatus::Decoded) return out;
    out.push_back(c);
    p += size;
    if (c.op == OpEnd) break;
  }
  // End must be the stream's last byte.
  EXPECT_EQ(p, stream.size()) << "bytes after End";
  return out;
}

// The command's bytes as the codec writes them, a Write's data included.
Bytes encoded(const Command& c) {
  // Room for the op byte and the widest fields. encodeCommand fills only these and returns their
  // count, so a Write's data is appended from c.data here.
  uint8_t head[1 + kMaxFieldsSize];
  size_t n = encodeCommand(c, head);
  Bytes out(head, head + n);
  if (isWriteOp(c.op)) out.insert(out.end(), c.data, c.data + c.length);
  return out;
}

// Drops the 16-byte header and the 8-byte trailer.
Bytes streamOf(const Bytes& container) {
  return Bytes(container.begin() + 16, container.end() - 8);
}

TEST(Codec, WorkedExampleDecodesToItsCommandsAndEncodesBack) {
  const WorkedExample example = workedExample();
  const Bytes& container = example.container;
  ContainerLocation location;
  PatchHeader header;
  // Worked numbers: the 130-byte container is a 16-byte header, a 106-byte stream and an 8-byte
  // trailer. The header's length, 122, counts header and stream but not the trailer.
  ASSERT_TRUE(findContainer(container.data(), container.size(), &location, &header));
  EXPECT_EQ(location.headerOffset, 0u);
  EXPECT_EQ(location.streamSize, 130u - 24u);
  EXPECT_EQ(packVersion(header), 0x010000u);
  EXPECT_EQ(header.length, 122u);

  Bytes stream = streamOf(container);
  std::vector<Command> commands = decodeAll(stream);
  ASSERT_EQ(commands.size(), 6u);
  EXPECT_EQ(commands[0].op, OpCheck);
  EXPECT_EQ(commands[0].offset, 0x20u);
  EXPECT_EQ(commands[0].length, 8u);
  // The Check's digest is SHA-256 over the patched bytes 0x20..0x27, the state it guards.
  Bytes digest = sha256Of(Bytes(example.patched.begin() + 0x20, example.patched.begin() + 0x28));
  EXPECT_EQ(Bytes(commands[0].digest, commands[0].digest + 32), digest);
  EXPECT_EQ(commands[1].op, OpMove);
  EXPECT_EQ(commands[1].source, 0x1000u);
  EXPECT_EQ(commands[1].destination, 0x1010u);
  EXPECT_EQ(commands[1].length, 0x2000u);
  const struct {
    uint8_t op;
    uint64_t offset;
    uint64_t length;
  } writes[] = {{0x12, 0x1000, 16}, {0x10, 0x20, 3}, {0x18, 0x01, 2}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(commands[2 + i].op, writes[i].op);
    EXPECT_EQ(commands[2 + i].offset, writes[i].offset);
    EXPECT_EQ(commands[2 + i].length, writes[i].length);
  }
  // The decoded data points at the three bytes right after that Write's head in stream.
  EXPECT_EQ(Bytes(commands[3].data, commands[3].data + 3), (Bytes{0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(commands[5].op, OpEnd);

  // Encoded again, with the header and trailer the codec makes: the same bytes.
  Bytes again(16);
  for (const Command& c : commands) {
    Bytes b = encoded(c);
    again.insert(again.end(), b.begin(), b.end());
  }
  encodeHeader(newHeader(again.size() - 16), again.data());
  // trailerFor(n) is 16 + n + 8, the distance from the header's first byte to the file's end.
  uint64_t trailer = trailerFor(again.size() - 16);
  again.resize(again.size() + 8);
  encodeLe(again.data() + again.size() - 8, trailer, 8);
  EXPECT_EQ(again, container);
}

TEST(Codec, FixedCommandsMatchTheirLayoutBothWays) {
  Bytes digest = patternBytes(32, 5);
  // Every byte differs, so a field written in the wrong byte order or width shows.
  const uint64_t big = 0x8877665544332211ull;
  Command check;
  check.op = OpCheck;
  check.offset = big;
  check.length = 0x100;
  check.digest = digest.data();
  Command move;
  move.op = OpMove;
  move.source = 1;
  move.destination = big;
  // Extremes: a length of 2^64 - 1 here and an offset of 2^63 - 1 below must survive the round
  // trip unchanged.
  move.length = ~0ull;
  Command fill;
  fill.op = OpFill;
  fill.offset = 0x7FFFFFFFFFFFFFFFull;
  fill.length = 3;
  fill.value = 0xE5;
  Command resize;
  resize.op = OpResize;
  resize.size = big;
  // A default Command encodes as the End stream, as the "end" case checks.
  Command end;
  const struct {
    const char* name;
    Command command;
    Bytes bytes;
    size_t size;
  } cases[] = {
      {"check", check, ContainerBuilder().check(big, 0x100, digest).stream(), kCheckCommandSize},
      {"move", move, ContainerBuilder().move(1, big, ~0ull).stream(), kMoveCommandSize},
      {"fill", fill, ContainerBuilder().fill(0x7FFFFFFFFFFFFFFFull, 3, 0xE5).stream(),
       kFillCommandSize},
      {"resize", resize, ContainerBuilder().resize(big).stream(), kResizeCommandSize},
      {"end", end, ContainerBuilder().end().stream(), kEndCommandSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The builder's bytes must have the codec's fixed size for that command.
    EXPECT_EQ(c.bytes.size(), c.size);
    EXPECT_EQ(encoded(c.command), c.bytes);
    Command back;
    uint64_t size = 0;
    ASSERT_EQ(decodeCommand(c.bytes.data(), c.bytes.size(), &back, &size), DecodeStatus::Decoded);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(back.op, c.command.op);
    // Fields the op doesn't use must decode to the same values as in a default Command.
    EXPECT_EQ(back.offset, c.command.offset);
    EXPECT_EQ(back.length, c.command.length);
    EXPECT_EQ(back.source, c.command.source);
    EXPECT_EQ(back.destination, c.command.destination);
    EXPECT_EQ(back.size, c.command.size);
    EXPECT_EQ(back.value, c.command.value);
    if (c.command.op == OpCheck) {
      EXPECT_EQ(Bytes(back.digest, back.digest + 32), digest);
    }
  }
}

// Every Write op byte with the extreme offsets and data lengths its fields
// hold, against the test builder's bytes.
TEST(Codec, EveryWriteOpRoundTripsAtItsFieldLimits) {
  // The largest offset for each offset width: 1, 2, 4 and 8 bytes.
  const uint64_t widest[] = {0xFF, 0xFFFF, 0xFFFFFFFF, ~0ull};
  for (unsigned op = 0x10; op <= 0x1F; ++op) {
    // Bits 1-2 of the op pick the offset width. For 0x12 the code is 1, a 2-byte offset up to
    // 0xFFFF; for 0x17 it is 3, 8 bytes.
    unsigned code = (op >> 1) & 3;
    for (uint64_t offset : {uint64_t{0}, uint64_t{1}, widest[code]}) {
      for (size_t length :
           (op & 1) ? std::vector<size_t>{1, 257, 65536} : std::vector<size_t>{1, 2, 256}) {
        SCOPED_TRACE(testing::Message() << std::hex << "op " << op << " offset " << offset
                                        << std::dec << " length " << length);
        Bytes data = patternBytes(length, op);
        Bytes want = ContainerBuilder().write(static_cast<uint8_t>(op), offset, data).stream();
        Command c;
        c.op = static_cast<uint8_t>(op);
        c.offset = offset;
        c.length = length;
        c.data = data.data();
        EXPECT_EQ(encoded(c), want);
        // The size predicted from op and length matches the builder's.
        EXPECT_EQ(writeCommandSize(c.op, static_cast<uint32_t>(length)), want.size());
        Command back;
        uint64_t size = 0;
        ASSERT_EQ(decodeCommand(want.data(), want.size(), &back, &size), DecodeStatus::Decoded);
        EXPECT_EQ(size, want.size());
        EXPECT_EQ(back.op, op);
        EXPECT_EQ(back.offset, offset);
        EXPECT_EQ(back.length, length);
        // Decoded data isn't copied: it points into the input, right after the head.
        ASSERT_EQ(back.data, want.data() + (want.size() - length));
      }
    }
  }
}

TEST(Codec, NarrowestWriteOpChangesWidthExactlyAtTheFieldLimits) {
  // Each width boundary and the value just over it, for absolute and relative forms, with lengths
  // either side of 256.
  const uint64_t offsets[] = {0, 0xFF, 0x100, 0xFFFF, 0x10000, 0xFFFFFFFF, 0x100000000ull, ~0ull};
  for (bool relative : {false, true}) {
    for (uint64_t offset : offsets) {
      for (uint32_t length : {1u, 256u, 257u, 65536u}) {
        SCOPED_TRACE(testing::Message() << relative << " " << offset << " " << length);
        // Both functions must name the same op at every boundary.
        EXPECT_EQ(writeOp(relative, offset, length), narrowestWriteOp(relative, offset, length));
      }
    }
  }
  // Op byte, one offset byte and one length byte.
  EXPECT_EQ(kMinWriteHeadSize, 3u);
}

TEST(Codec, OnlyTheDefinedOpBytesHaveFields) {
  for (unsigned op = 0; op <= 0xFF; ++op) {
    SCOPED_TRACE(op);
    // 0x00..0x04 and 0x10..0x1F; every other byte is unknown.
    bool defined = op <= 0x04 || (op >= 0x10 && op <= 0x1F);
    // A value no command has; only the return value is checked here.
    size_t size = 12345;
    EXPECT_EQ(commandFieldsSize(static_cast<uint8_t>(op), &size), defined);
    // Zeros follow the op byte, and the array is long enough for each defined command to decode,
    // so only an unknown op can fail.
    uint8_t bytes[80] = {static_cast<uint8_t>(op)};
    Command c;
    uint64_t used = 0;
    DecodeStatus status = decodeCommand(bytes, sizeof bytes, &c, &used);
    EXPECT_EQ(status, defined ? DecodeStatus::Decoded : DecodeStatus::UnknownOp);
    // op is filled in even when the op is unknown.
    EXPECT_EQ(c.op, op);
  }
}

// A command cut anywhere short of its last byte is truncated, never read
// past the bytes given; the whole command decodes. The cut copies live on
// the heap, sized exactly, so an overread shows under the sanitizers.
TEST(Codec, CommandsCutAtEveryLengthAreTruncated) {
  const struct {
    const char* name;
    Bytes bytes;
    bool whole;  // false: even all of bytes is cut short
  } cases[] = {
      {"check", ContainerBuilder().checkContent(7, bytesOf("abc")).stream(), true},
      {"move", ContainerBuilder().move(1, 2, 3).stream(), true},
      {"fill", ContainerBuilder().fill(1, 2, 3).stream(), true},
      {"resize", ContainerBuilder().resize(9).stream(), true},
      {"write 0x10", ContainerBuilder().write(0x10, 5, bytesOf("xyz")).stream(), true},
      {"write 0x17, 8-byte offset, 2-byte length",
       ContainerBuilder().write(0x17, ~0ull, patternBytes(300, 1)).stream(), true},
      {"write 0x1B of 65536 bytes",
       ContainerBuilder().write(0x1B, 0x1234, patternBytes(65536, 2)).stream(), true},
      {"write whose stored length claims 65536 bytes", Bytes{0x11, 0x00, 0xFF, 0xFF}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every prefix, from empty to whole.
    for (size_t cut = 0; cut <= c.bytes.size(); ++cut) {
      std::vector<uint8_t> piece(c.bytes.begin(), c.bytes.begin() + cut);
      piece.shrink_to_fit();
      Command command;
      uint64_t size = 0;
      DecodeStatus status = decodeCommand(piece.data(), piece.size(), &command, &size);
      // Only an uncut whole command decodes. The last case stays Truncated even uncut: 0x11's
      // 1-byte offset and FF FF length ask for 65536 data bytes after its 4-byte head.
      bool complete = cut == c.bytes.size() && c.whole;
      ASSERT_EQ(status, complete ? DecodeStatus::Decoded : DecodeStatus::Truncated)
          << "cut " << cut;
      if (complete) {
        EXPECT_EQ(size, c.bytes.size());
      }
    }
  }
}

// Locating from the trailer's value: it leads to a header only when at least
// 16 bytes lie between where it points and the end of the file.
TEST(Codec, TrailerLeadsToTheHeaderOnlyWithinTheFile) {
  // The mapping for this size: the header starts at 1000 - trailer and the stream is trailer - 24,
  // floored at 0. So 25 gives 975 and 1, 16 still finds a header overlapping the trailer, and 15
  // and 1001 find nothing.
  const uint64_t fileSize = 1000;
  const struct {
    const char* name;
    uint64_t trailer;
    bool found;
    uint64_t headerOffset;
    uint64_t streamSize;
  } cases[] = {
      {"zero", 0, false, 0, 0},
      {"the trailer alone", 8, false, 0, 0},
      {"one byte short of a header", 15, false, 0, 0},
      {"a header that reaches into the trailer", 16, true, 984, 0},
      {"header and trailer, no stream", 24, true, 976, 0},
      {"header, End and trailer", 25, true, 975, 1},
      {"the whole file", 1000, true, 0, 976},
      {"one byte more than the file", 1001, false, 0, 0},
      {"2^63", 0x8000000000000000ull, false, 0, 0},
      {"2^64 - 1", ~0ull, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContainerLocation location;
    // Works on the two numbers alone; no file bytes are read.
    ASSERT_EQ(locateContainer(c.trailer, fileSize, &location), c.found);
    if (!c.found) continue;
    EXPECT_EQ(location.headerOffset, c.headerOffset);
    EXPECT_EQ(location.streamSize, c.streamSize);
  }
}

// In memory the file must also lead to the magic, as the patcher requires.
TEST(Codec, FindsAContainerOnlyWhereTheLastBytesLeadToTheMagic) {
  const Bytes image = patternBytes(3000, 4);
  // Header, End and trailer, so the stream is the single End byte every found case reports.
  const Bytes empty = ContainerBuilder().end().build();
  ASSERT_EQ(empty.size(), kEmptyContainerSize);
  auto join = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Overwrites the last 8 bytes with value, little-endian.
  auto withTrailer = [](Bytes file, uint64_t value) {
    file.resize(file.size() - 8);
    appendLe(&file, value, 8);
    return file;
  };
  // One byte after the container moves the last 8 bytes off the trailer.
  Bytes followed = join(empty, {0x00});
  // The image plus container is 3025 bytes, so 3026 is one past the file. 26 points at offset
  // 2999, inside the image, where no magic is. A changed magic is rejected, a newer version is
  // not.
  const struct {
    const char* name;
    Bytes file;
    bool found;
    uint64_t headerOffset;
  } cases[] = {
      {"an empty container alone", empty, true, 0},
      {"behind a program image", join(image, empty), true, 3000},
      {"empty file", {}, false, 0},
      {"shorter than a trailer", {0x19, 0, 0, 0, 0, 0, 0}, false, 0},
      {"trailer zero", withTrailer(join(image, empty), 0), false, 0},
      {"trailer larger than the file", withTrailer(join(image, empty), 3026), false, 0},
      {"trailer pointing at no magic", withTrailer(join(image, empty), 26), false, 0},
      {"container followed by a byte", followed, false, 0},
      {"no container at all", image, false, 0},
      {"magic 3PS\\1", ContainerBuilder().magic({0x33, 0x50, 0x53, 0x01}).end().build(), false, 0},
      {"a newer version is still a container", ContainerBuilder().version(9, 9, 9).end().build(),
       true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly sized on the heap, so that a read past the file shows.
    std::vector<uint8_t> file(c.file.begin(), c.file.end());
    file.shrink_to_fit();
    ContainerLocation location;
    PatchHeader header;
    ASSERT_EQ(findContainer(file.data(), file.size(), &location, &header), c.found);
    if (!c.found) continue;
    EXPECT_EQ(location.headerOffset, c.headerOffset);
    EXPECT_EQ(location.streamSize, 1u);
  }
}

TEST(Codec, NewHeaderIsVersionOneWithTheStreamsLength) {
  for (uint64_t streamSize : {uint64_t{1}, uint64_t{106}, uint64_t{1} << 40}) {
    SCOPED_TRACE(streamSize);
    uint8_t bytes[16];
    encodeHeader(newHeader(streamSize), bytes);
    // Magic and version bytes; the header's length field, 16 + streamSize, follows little-endian.
    Bytes want = {0x33, 0x50, 0x53, 0x00, 0x01, 0x00, 0x00, 0x00};
    appendLe(&want, 16 + streamSize, 8);
    EXPECT_EQ(Bytes(bytes, bytes + 16), want);
    // The trailer's value also counts its own 8 bytes.
    EXPECT_EQ(trailerFor(streamSize), 16 + streamSize + 8);
  }
}

}  // namespace
