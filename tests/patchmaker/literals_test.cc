// Literal encoding on its own: where NEW differs from the target the Moves
// leave, which Writes, Fills and Resize go out, at which widths, in which
// mode. Read back by hand from the container bytes, not through the codec.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "builder/diff/literals.h"
#include "builder/emit.h"
#include "mapped_pair.h"
#include "testutil.h"

namespace {

// Reads width bytes as a little-endian number, walking from the highest byte down so each earlier
// byte ends up lower: {0x34, 0x12} with width 2 gives 0x1234; width 0 gives 0.
uint64_t le(const uint8_t* p, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = width; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

// Uppercase hex with no prefix and no padding, the form the expected listings use (0x100 prints as
// "100"); 24 chars hold the 16 digits of any 64-bit value.
std::string hex(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "%llX", static_cast<unsigned long long>(v));
  return text;
}

// One line per command up to End: "10 20 3" is a Write with op 10, offset
// field 0x20 and 3 data bytes; "fill 40 24 AB", "move 0>100 16", "resize 50",
// "check".
std::vector<std::string> listCommands(const Bytes& container) {
  std::vector<std::string> out;
  // The first 16 bytes of the container are skipped as its header; commands start right after
  // them.
  size_t p = 16;
  for (;;) {
    // at() throws std::out_of_range if the commands run past the end with no End, so a short
    // container fails the test instead of reading beyond the buffer.
    uint8_t op = container.at(p);
    const uint8_t* f = container.data() + p + 1;
    if (op == 0x00) return out;
    // Ops 0x10 to 0x1F are Writes shaped by their low bits: bits 1-2 pick an offset field of 1, 2,
    // 4 or 8 bytes, and bit 0 picks a length field of 1 or 2 bytes holding the count minus one. Op
    // 0x1C has a 4-byte offset and a 1-byte length. Bit 3 stays in the printed op; in the cases
    // below, the ops with it set are the ones carrying a step.
    if ((op & 0xF0) == 0x10) {
      unsigned ow = 1u << ((op >> 1) & 3);
      unsigned lw = 1u << (op & 1);
      uint64_t n = le(f + ow, lw) + 1;
      out.push_back(hex(op) + " " + hex(le(f, ow)) + " " + std::to_string(n));
      // Skips the op, both fields and the data; since the length is stored minus one, a one-byte
      // field covers 1 to 256 bytes, which is why 256 keeps op 0x10 and 257 needs 0x11.
      p += 1 + ow + lw + n;
      continue;
    }
    switch (op) {
      case 0x01:
        out.push_back("check");
        // The check block is the op and 48 bytes of fields the listing does not print, so only its
        // place in the order is compared.
        p += 49;
        break;
      case 0x02:
        // Three 8-byte fields: the first two print as "first>second", the third as a decimal
        // length.
        out.push_back("move " + hex(le(f, 8)) + ">" + hex(le(f + 8, 8)) + " " +
                      std::to_string(le(f + 16, 8)));
        p += 25;
        break;
      case 0x03:
        // An 8-byte offset, an 8-byte decimal count and the one fill byte in hex, 17 bytes after
        // the op.
        out.push_back("fill " + hex(le(f, 8)) + " " + std::to_string(le(f + 8, 8)) + " " +
                      hex(f[16]));
        p += 18;
        break;
      case 0x04:
        out.push_back("resize " + std::to_string(le(f, 8)));
        p += 9;
        break;
      // Without knowing an unknown op's size the next op cannot be found, so the walk stops with
      // what it has.
      default:
        ADD_FAILURE() << "unknown op " << int(op);
        return out;
    }
  }
}

// Bytes that differ from zero everywhere, with no two neighbours equal: a
// run of them is one stretch and never a Fill.
Bytes differing(size_t n) {
  Bytes out(n);
  // Values are 1 + (i * 7) % 255, so they stay in 1..255 and neighbours differ by 7 modulo 255: i
  // = 36 gives 253, i = 37 gives 5.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(1 + (i * 7) % 255);
  return out;
}

// Overwrites b from at with bytes, padding b with zeros first when they would reach past its end:
// 0x200 zeros with three bytes at 0x200 give 0x203 bytes. b is taken by value, so calls nest.
Bytes with(Bytes b, size_t at, const Bytes& bytes) {
  if (b.size() < at + bytes.size()) b.resize(at + bytes.size(), 0);
  std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<long>(at));
  return b;
}

struct LiteralCase {
  const char* name;
  Bytes old;
  Bytes fresh;
  // Moves replayed on OLD first; the literals cover where NEW differs from what they leave.
  std::vector<Copy> moves;
  // Commands the writer is given before the literals.
  std::function<void(ContainerWriter*)> before;
  // Expected lines in the form listCommands prints; most cases leave lastByte at kNoLastByte.
  std::vector<std::string> expected;
  uint64_t lastByte = kNoLastByte;  // the byte to be written last
};

// The container of the commands before gives and the literals that turn
// the replay of OLD into NEW.
Bytes containerOf(const Replay& replay, const platform::Mapping& old,
                  const platform::Mapping& fresh,
                  const std::function<void(ContainerWriter*)>& before, uint64_t lastByte) {
  // EXPECT rather than ASSERT, since ASSERT cannot return from a function that returns a value; a
  // failed step is reported and the bytes written so far are still listed.
  std::string error;
  FILE* out = std::tmpfile();
  ContainerWriter writer;
  EXPECT_TRUE(writer.begin(out, &error)) << error;
  // The before commands go first, so the literals' first Write follows them, which decides whether
  // it is absolute or a step.
  if (before) before(&writer);
  EXPECT_TRUE(emitLiterals(replay, old, fresh, &writer, &error, lastByte)) << error;
  EXPECT_TRUE(writer.finish());
  // The writer left the file position at the end; reading starts again from byte 0.
  std::rewind(out);
  Bytes container;
  for (int ch; (ch = std::fgetc(out)) != EOF;) container.push_back(static_cast<uint8_t>(ch));
  std::fclose(out);
  return container;
}

std::vector<std::string> encodeLiterals(const LiteralCase& c) {
  // Writes OLD and NEW to files and maps them, since emitLiterals reads both through mappings.
  MappedPair files(c.old, c.fresh);
  Replay replay;
  // With no Moves the replay is OLD as it stands.
  replayMoves(files.old().size, c.moves, &replay);
  return listCommands(containerOf(replay, files.old(), files.fresh(), c.before, c.lastByte));
}

TEST(Literals, EdgesOfMergingSplittingAndStepWidths) {
  // zeros serves the small cases; big reaches past 0x10000, so 4-byte offsets and steps fit, and
  // so do Writes of 65537 bytes.
  const Bytes zeros(0x200, 0);
  const Bytes big(0x10200, 0);
  // Only passed to check; the listing skips the check block's fields, so its contents leave the
  // result unchanged.
  const uint8_t digest[32] = {};
  // Worked case: NEW differing at 0x10 and 0x13 takes in the two equal bytes between, giving one
  // Write at 0x10 of 4 bytes; at 0x10 and 0x14 the first Write ends at 0x11 and the second steps 3
  // from there. With lastByte 0x10 the stretch at 0x100 goes first as an absolute Write with a
  // 2-byte offset (op 0x12), and the one at 0x10 follows, absolute again.
  const std::vector<LiteralCase> cases = {
      {"nothing differs", zeros, zeros, {}, nullptr, {}},
      {"differences two equal bytes apart share one Write",
       zeros,
       with(with(zeros, 0x10, {1}), 0x13, {2}),
       {},
       nullptr,
       {"10 10 4"}},
      {"three equal bytes apart take two Writes",
       zeros,
       with(with(zeros, 0x10, {1}), 0x14, {2}),
       {},
       nullptr,
       {"10 10 1", "18 3 1"}},
      {"256 bytes keep a one-byte length",
       big,
       with(big, 0x20, differing(256)),
       {},
       nullptr,
       {"10 20 256"}},
      {"257 bytes take a two-byte length",
       big,
       with(big, 0x20, differing(257)),
       {},
       nullptr,
       {"11 20 257"}},
      {"65536 bytes are one Write",
       big,
       with(big, 0x20, differing(65536)),
       {},
       nullptr,
       {"11 20 65536"}},
      {"65537 bytes: the last one continues with step 0",
       big,
       with(big, 0x20, differing(65537)),
       {},
       nullptr,
       {"11 20 65536", "18 0 1"}},
      {"two runs of 65536 and 256 bytes",
       big,
       with(big, 0x20, differing(65536 + 256)),
       {},
       nullptr,
       {"11 20 65536", "18 0 256"}},
      {"a step of 0x100 takes two bytes",
       big,
       with(with(big, 0x10, {1}), 0x111, {1}),
       {},
       nullptr,
       {"10 10 1", "1A 100 1"}},
      {"a step of 0xFF takes one byte",
       big,
       with(with(big, 0x10, {1}), 0x110, {1}),
       {},
       nullptr,
       {"10 10 1", "18 FF 1"}},
      {"a step of 0x10000 takes four bytes",
       big,
       with(with(big, 0x10, {1}), 0x10011, {1}),
       {},
       nullptr,
       {"10 10 1", "1C 10000 1"}},
      {"the first Write takes the narrowest absolute offset",
       big,
       with(big, 0x10100, {1}),
       {},
       nullptr,
       {"14 10100 1"}},
      {"24 equal bytes are a Fill; the Write after it steps from its end",
       zeros,
       with(with(zeros, 0x40, Bytes(24, 0xAB)), 0x59, {5}),
       {},
       nullptr,
       {"fill 40 24 AB", "18 0 2"}},
      {"23 equal bytes stay a Write",
       zeros,
       with(zeros, 0x40, Bytes(23, 0xAB)),
       {},
       nullptr,
       {"10 40 23"}},
      {"NEW shorter ends with a Resize", zeros, Bytes(0x50, 0), {}, nullptr, {"resize 80"}},
      {"NEW longer by zeros is only a Resize", zeros, Bytes(0x250, 0), {}, nullptr, {"resize 592"}},
      {"NEW shorter: the Resize goes before the Writes",
       zeros,
       with(Bytes(0x50, 0), 0x10, {1}),
       {},
       nullptr,
       {"resize 80", "10 10 1"}},
      {"NEW longer, its zeros past the Writes: the Resize goes last",
       zeros,
       with(Bytes(0x250, 0), 0x10, {1}),
       {},
       nullptr,
       {"10 10 1", "resize 592"}},
      {"the stretch ending on the last byte goes out after the others",
       zeros,
       with(with(zeros, 0x10, {1}), 0x100, {2}),
       {},
       nullptr,
       {"12 100 1", "10 10 1"},
       0x10},
      {"the last byte the highest: the order stays",
       zeros,
       with(with(zeros, 0x10, {1}), 0x100, {2}),
       {},
       nullptr,
       {"10 10 1", "18 EF 1"},
       0x100},
      {"a run ends on the last byte; the bytes after it form a Write of their own",
       zeros,
       with(zeros, 0x10, {1, 2, 3, 4}),
       {},
       nullptr,
       {"10 12 2", "10 10 2"},
       0x11},
      {"NEW longer by data needs no Resize",
       zeros,
       with(zeros, 0x200, differing(3)),
       {},
       nullptr,
       {"12 200 3"}},
      {"the first Write after the check block is absolute",
       zeros,
       with(zeros, 0x05, {1}),
       {},
       [&](ContainerWriter* w) { w->check(0, 1, digest); },
       {"check", "10 5 1"}},
      {"the first Write after a Move is absolute",
       zeros,
       with(with(zeros, 0x100, Bytes(0x20, 0)), 0x12, {1}),
       {{0x100, 0x0, 0x20}},
       [&](ContainerWriter* w) {
         // This Write ends at 0x11, where a step of 1 would reach 0x12; the listing expects the
         // literal at 0x12 absolute instead, because the Move comes between.
         const uint8_t b = 9;
         w->write(0x10, &b, 1);
         w->move(0x0, 0x100, 0x20);
       },
       {"10 10 1", "move 0>100 32", "10 12 1"}},
      {"after a Fill the next Write steps from the Fill's end",
       zeros,
       with(zeros, 0x33, {1}),
       {},
       [&](ContainerWriter* w) { w->fill(0x20, 0x10, 0); },
       {"fill 20 16 0", "18 3 1"}},
  };
  for (const LiteralCase& c : cases) {
    // Names the case in any failure message from the loop.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeLiterals(c), c.expected);
  }
}

// The replay as pieces of OLD holds what the Moves, run one after another on
// a copy of OLD, leave: overlapping Moves, Moves that read what earlier ones
// wrote, and Moves past the end (the gap reads as zero).
TEST(Literals, ReplayHoldsWhatTheMovesLeave) {
  // Fixed seed, so every round is the same on each run.
  std::mt19937_64 rng(3);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Bytes old = randomBytes(rng, 1 + rng() % 3000);
    std::vector<Copy> moves;
    Bytes model = old;
    // Zero to seven Moves, with source and destination up to 500 bytes past the model's current
    // end, so some read or write past it.
    for (int k = static_cast<int>(rng() % 8); k > 0; --k) {
      uint64_t limit = model.size() + 500;
      Copy m{rng() % limit, rng() % limit, rng() % 700};
      moves.push_back(m);
      // A zero-length Move stays in the list but changes nothing.
      if (m.length == 0) continue;
      // end covers both the read and the write, and the model grows to it so memmove stays in the
      // buffer: a 100-byte model and 20 bytes moved from 150 to 10 give end 170, and bytes 10 to
      // 29 become zeros read from the gap.
      uint64_t end = std::max(m.source, m.destination) + m.length;
      if (model.size() < std::max<uint64_t>(end, m.destination + m.length)) {
        // Reading past the end reads zero; writing grows with a zero gap.
        model.resize(end, 0);
      }
      // memmove because source and destination may overlap.
      std::memmove(model.data() + m.destination, model.data() + m.source, m.length);
    }
    Replay replay;
    replayMoves(old.size(), moves, &replay);
    // Bytes no piece covers stay zero, like the model's gap.
    Bytes replayed(replay.size, 0);
    for (const Copy& piece : replay.pieces) {
      // Every piece must read only from OLD and land inside the replay's size.
      ASSERT_LE(piece.source + piece.length, old.size());
      ASSERT_LE(piece.destination + piece.length, replay.size);
      std::copy(old.begin() + static_cast<long>(piece.source),
                old.begin() + static_cast<long>(piece.source + piece.length),
                replayed.begin() + static_cast<long>(piece.destination));
    }
    // The model grew to hold every read; the target only to every write.
    uint64_t written = old.size();
    // The target grows only to the furthest write: in the example above written stays 100, though
    // the model grew to 170 for the read.
    for (const Copy& m : moves) {
      if (m.length > 0) written = std::max(written, m.destination + m.length);
    }
    ASSERT_EQ(replay.size, written);
    // Cutting the model back drops bytes that were only read, so it compares byte for byte with
    // the replay.
    model.resize(written);
    EXPECT_TRUE(replayed == model);
  }
}

}  // namespace
