// Writes the seed corpus of container_fuzzer: the containers and targets of
// the end-to-end and unit fixtures, in the fuzzer's input layout (flags byte,
// u16 target length, target, container). Usage: make_fuzz_seeds DIR
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/container_builder.h"

namespace {

// One mebibyte. The transfer-chunk sizes in this file are built from it, such as the 2.5 MiB
// upward Move and the 3 MiB offsets past the fuzzer's file size limit.
constexpr uint64_t kMiB = 1 << 20;
// The largest signed 64-bit value. Seeds place writes and moves right at it or across it to reach
// the top of the offset range.
constexpr uint64_t kTop = 0x7FFFFFFFFFFFFFFFull;
// Set once from argv before any seed is emitted. emit joins it with each seed name.
std::string outDir;
// Counted by emit and printed at the end as the number of files written.
int written = 0;

// Gives the same bytes for the same count and seed on every run, so the seed corpus can be
// reproduced. Different seeds give different fixtures.
Bytes pattern(size_t count, uint32_t seed) {
  Bytes out(count);
  // The +1 keeps seed 0 from starting at zero, a state the xorshift steps below would never leave.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < count; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Each output byte is the top byte of the state after three xorshift steps.
    out[i] = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// The fuzzer's flags: the harness appends the trailer; streams are
// positioned as msvcrt does.
constexpr uint8_t kAppendTrailer = 1;
constexpr uint8_t kLikeMsvcrt = 2;
// The harness wraps the container file in a signed PE image; a mode byte
// (fuzz/harness.h's TableMode) and a u16 table size precede the container.
constexpr uint8_t kWrapped = 4;

// Lays out one fuzzer input: the flags byte, the target length as a little-endian u16, the target,
// then the file. Every target in this file is at most 0x8000 bytes, so the length always fits in
// two bytes.
void emit(const std::string& name, const Bytes& target, const Bytes& file, uint8_t flags) {
  Bytes input{flags};
  appendLe(&input, target.size(), 2);
  input.insert(input.end(), target.begin(), target.end());
  input.insert(input.end(), file.begin(), file.end());
  std::string path = outDir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  // A failed open, write or close ends the program with status 1, so no partial corpus goes
  // unnoticed.
  if (f == nullptr || std::fwrite(input.data(), 1, input.size(), f) != input.size() ||
      std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  ++written;
}

// Header and stream; the harness appends the trailer.
void seed(const std::string& name, const Bytes& target, const ContainerBuilder& b,
          uint8_t flags = kAppendTrailer) {
  // The builder's output ends with the 8-byte trailer.
  Bytes file = b.build();
  // Dropping the trailer here and setting kAppendTrailer gives the same container back. The
  // harness appends size+8 as a u64 after the rest, so the trailer points back at the header
  // again.
  file.resize(file.size() - 8);
  emit(name, target, file, flags);
}

// Header and stream in a signed PE image whose table is named as mode says.
void seedSigned(const std::string& name, const Bytes& target, const ContainerBuilder& b,
                uint8_t mode, uint16_t tableSize) {
  // The mode byte and u16 table size are what splitContainerInput reads after the target when flag
  // bit 2 is set. Sizes above 0x1FFF are masked there.
  Bytes file{mode};
  appendLe(&file, tableSize, 2);
  Bytes container = b.build();
  // The trailer is dropped, as in seed. The harness re-appends it before wrapping the container in
  // the PE image.
  file.insert(file.end(), container.begin(), container.end() - 8);
  emit(name, target, file, kAppendTrailer | kWrapped);
}

// The whole container file as it is, trailer included.
void seedFile(const std::string& name, const Bytes& target, const Bytes& file) {
  // With flags 0 the harness appends nothing. The container must then end exactly where the file
  // does, or, as in the behind-image seed, after leading bytes.
  emit(name, target, file, 0);
}

}  // namespace

int main(int argc, char** argv) {
  // Exit status 2 for a wrong argument count, and 1 for an I/O failure in emit.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  outDir = argv[1];
  const Bytes dots = bytesOf("........");

  // The worked example: check block, an upward Move, absolute and relative
  // Writes; once on the original and once on the patched target.
  {
    Bytes old = pattern(0x3000, 11);
    Bytes inserted = pattern(16, 12);
    // The patched target is the old one with 16 bytes inserted at 0x1000. This is what the upward
    // Move of 0x2000 bytes by 16 plus the Write at 0x1000 produce.
    Bytes patched(old.begin(), old.begin() + 0x1000);
    patched.insert(patched.end(), inserted.begin(), inserted.end());
    patched.insert(patched.end(), old.begin() + 0x1000, old.end());
    // Bytes 0x20-0x22 and 0x24-0x25 change; 0x23 keeps its old value.
    const uint8_t changes[][2] = {
        {0x20, 0xAA}, {0x21, 0xBB}, {0x22, 0xCC}, {0x24, 0xDD}, {0x25, 0xEE}};
    for (const auto& c : changes) patched[c[0]] = c[1];
    ContainerBuilder b;
    // The check compares patched bytes 0x20..0x27, so it fails on old and matches on patched. The
    // relative Write 0x18 steps 1 past 0x23, where the absolute Write of three bytes at 0x20
    // ended. It therefore puts DD EE at 0x24 and 0x25, as changes has them.
    b.checkContent(0x20, Bytes(patched.begin() + 0x20, patched.begin() + 0x28))
        .move(0x1000, 0x1010, 0x2000)
        .write(0x12, 0x1000, inserted)
        .write(0x10, 0x20, {0xAA, 0xBB, 0xCC})
        .write(0x18, 0x01, {0xDD, 0xEE})
        .end();
    seed("worked-example", old, b);
    seed("worked-example-patched", patched, b);
    // 64 leading bytes, then the whole container, trailer included.
    Bytes whole = pattern(64, 3);  // behind a program image
    Bytes container = b.build();
    whole.insert(whole.end(), container.begin(), container.end());
    seedFile("worked-example-behind-image", old, whole);
  }

  // The failure lines of the catalogue.
  seedFile("no-container", bytesOf("keep"), pattern(200, 5));
  seedFile("version-1.0.1", bytesOf("keep"), ContainerBuilder().version(1, 0, 1).end().build());
  seedFile("version-255.0.0", bytesOf("keep"), ContainerBuilder().version(255, 0, 0).end().build());
  seedFile("version-0.255.255", bytesOf("keep"),
           ContainerBuilder().version(0, 255, 255).writeAbsolute(0, bytesOf("v")).end().build());
  seed("unknown-05", bytesOf("keep"), ContainerBuilder().raw({0x05}).end());
  seed("unknown-7f", bytesOf("keep"), ContainerBuilder().raw({0x7F}).end());
  // The length field asks for 8 bytes, but only three follow, and no end record.
  seed("truncated-write", bytesOf("keep"),
       ContainerBuilder().raw({0x11, 0x00, 0x08, 0x00, 1, 2, 3}));
  seed("header-and-end", bytesOf("keep"), ContainerBuilder().end());
  seedFile("reserved-and-length-ignored", dots,
           ContainerBuilder()
               .reserved(0x5A)
               .lengthField(3)
               .writeAbsolute(2, bytesOf("r"))
               .end()
               .build());
  seed("unknown-after-writes", dots,
       ContainerBuilder()
           .writeAbsolute(1, bytesOf("a"))
           .writeRelative(1, bytesOf("b"))
           .raw({0x05})
           .end());

  // Every Write form, relative ones after an absolute Write of "AB" at 3.
  for (unsigned op = 0x10; op <= 0x1F; ++op) {
    // Bits 1-2 of the opcode pick the offset. For example, 0x13 gives (0x13>>1)&3 = 1, so it uses
    // 0x1234.
    const uint64_t offsets[] = {0x7B, 0x1234, 0x12345, 0x2345};
    uint64_t offset = offsets[(op >> 1) & 3];
    ContainerBuilder b;
    // Opcodes with bit 3 set are the relative forms. They get an absolute Write first, so their
    // step starts from a known position.
    if (op & 0x08) b.writeAbsolute(3, bytesOf("AB"));
    // Odd opcodes carry 300 bytes and even ones 200.
    b.write(static_cast<uint8_t>(op), offset, pattern((op & 1) ? 300 : 200, op))
        .writeRelative(0, {0xE7})
        .end();
    // The name is "write-" plus two hex digits, far below 32 chars.
    char name[32];
    std::snprintf(name, sizeof name, "write-%02x", op);
    seed(name, Bytes(16, 0x55), b);
  }
  seed("write-65536", {}, ContainerBuilder().write(0x11, 0, pattern(65536, 7)).end());
  seed("write-one-byte-len16", {}, ContainerBuilder().write(0x11, 0, {0x42}).end());
  seed("write-past-4gib", bytesOf("head"),
       ContainerBuilder()
           .writeAbsolute(0x100001234ull, bytesOf("far"))
           .writeRelative(1, bytesOf("!"))
           .end());
  seed("relative-steps", Bytes(32, '.'),
       ContainerBuilder()
           .writeRelative(2, bytesOf("a"))
           .writeRelative(0, bytesOf("bc"))
           .writeRelative(1, bytesOf("d"))
           .checkContent(0, bytesOf("nothing"))
           .writeRelative(3, bytesOf("e"))
           .writeAbsolute(20, bytesOf("f"))
           .writeRelative(0, bytesOf("g"))
           .end());
  // Two bytes at kTop-1 end exactly at kTop.
  seed("writes-at-the-top", dots,
       ContainerBuilder()
           .write(0x16, kTop - 1, bytesOf("xy"))
           .writeAbsolute(0, bytesOf("never"))
           .end());
  // A step of ~0 from just past offset 4 wraps a 64-bit position.
  seed("relative-step-overflows", dots,
       ContainerBuilder().writeAbsolute(4, bytesOf("x")).write(0x1E, ~0ull, bytesOf("y")).end());

  // Detection: all regions matching, one differing, empty regions, regions
  // past the end, a Check outside the check block.
  {
    Bytes target = pattern(600, 21);
    // a is target bytes 10..265 and c is 300..555, 256 bytes each, so both checks match.
    Bytes a(target.begin() + 10, target.begin() + 266),
        c(target.begin() + 300, target.begin() + 556);
    seed("check-all-match", target,
         ContainerBuilder()
             .checkContent(10, a)
             .checkContent(300, c)
             .writeAbsolute(0, bytesOf("w"))
             .end());
    seed("check-all-match-then-unknown", target,
         ContainerBuilder().checkContent(10, a).raw({0x7F}).end());
    seed("check-second-differs", target,
         ContainerBuilder()
             .checkContent(10, a)
             .checkContent(300, bytesOf("other"))
             .writeRelative(0, {0xE7})
             .end());
    // An empty region 4400 bytes past the 600-byte target, against the digest of no bytes.
    seed("check-empty-region-past-end", target,
         ContainerBuilder().check(5000, 0, sha256Of({})).writeRelative(0, {0xE7}).end());
    seed("check-empty-region-wrong-digest", target,
         ContainerBuilder().check(5000, 0, sha256Of(bytesOf("x"))).writeRelative(0, {0xE7}).end());
    // 500+101 = 601, one past the 600-byte target.
    seed("check-region-one-byte-too-long", target,
         ContainerBuilder().check(500, 101, sha256Of({})).writeRelative(0, {0xE7}).end());
    // Bytes 500..599 end exactly at the target's end.
    seed("check-region-at-the-end", target,
         ContainerBuilder()
             .checkContent(500, Bytes(target.begin() + 500, target.end()))
             .raw({0x02})
             .end());
    seed("check-offset-2-63", target, ContainerBuilder().check(1ull << 63, 4, sha256Of({})).end());
    seed("check-after-write", target,
         ContainerBuilder().writeAbsolute(0, bytesOf("w")).checkContent(0, bytesOf("w")).end());
    // The check block is followed by two raw bytes and no end record.
    seed("check-block-cut", target, ContainerBuilder().checkContent(10, a).raw({0x01, 0x00}));
  }

  // Moves both ways, across chunks, degenerate and refused ones.
  {
    Bytes t = pattern(0x4000, 31);
    seed("move-up-overlapping", t,
         ContainerBuilder().move(0x100, 0x180, 0x1000).writeRelative(0, {0xE7}).end());
    seed("move-down-overlapping", t,
         ContainerBuilder().move(0x180, 0x100, 0x1000).writeRelative(0, {0xE7}).end());
    // The destination 0x10000 lies past the 0x4000-byte target.
    seed("move-up-past-end", t, ContainerBuilder().move(0, 0x10000, 0x2800).end());
    // 0x3F00+0x400 = 0x4300 reads 0x300 bytes past the target's end.
    seed("move-source-past-end", t, ContainerBuilder().move(0x3F00, 0x10, 0x400).end());
    // 2.5 MiB moved to 1 MiB reaches 3.5 MiB. That spans several chunks and passes kFileSizeLimit
    // (2 MiB+0x1234).
    seed("move-up-multi-chunk", t,
         ContainerBuilder().move(0, kMiB, 2 * kMiB + kMiB / 2).writeRelative(0, {0xE7}).end());
    // After the resize to 3 MiB, the source 1 MiB..3 MiB+5 runs 5 bytes past the end.
    seed("move-down-multi-chunk", t,
         ContainerBuilder()
             .resize(3 * kMiB)
             .move(kMiB, 0, 2 * kMiB + 5)
             .writeRelative(0, {0xE7})
             .end());
    seed("move-same-place", t,
         ContainerBuilder()
             .writeAbsolute(7, bytesOf("p"))
             .move(5, 5, 1000)
             .writeRelative(0, {0xE7})
             .end());
    seed("move-empty-lengths", t,
         ContainerBuilder().move(0, 9, 0).move(0, 9, 1ull << 63).writeRelative(0, {0xE7}).end());
    seed("move-after-buffered-write", t,
         ContainerBuilder().writeAbsolute(0x40, bytesOf("buffered")).move(0x40, 0x2000, 8).end());
    // kTop-5 plus 100 bytes crosses the top of the offset range.
    seed("move-past-the-top", t, ContainerBuilder().move(kTop - 5, 0, 100).end());
  }

  // Fills and resizes.
  {
    Bytes t = pattern(0x800, 41);
    // 256 + 1 MiB + 1 bytes, so the Fill crosses a chunk boundary.
    seed("fill-across-a-chunk", t,
         ContainerBuilder().fill(256, kMiB + 1, 0xAA).writeRelative(0, {0xE7}).end());
    // The Fill starts at 0x1000, past the 0x800-byte target.
    seed("fill-past-end", t, ContainerBuilder().fill(0x1000, 0x20, 0x11).end());
    seed("fill-empty-far-away", t,
         ContainerBuilder().fill(0x3000, 0, 0x11).writeRelative(0, {0xE7}).end());
    seed("fill-2-63", t,
         ContainerBuilder().fill(0x10, 1ull << 63, 0x11).writeRelative(0, {0xE7}).end());
    seed("resize-up", t, ContainerBuilder().resize(0x1800).writeRelative(0, {0xE7}).end());
    seed("resize-zero", t,
         ContainerBuilder()
             .writeAbsolute(0x10, bytesOf("z"))
             .resize(0)
             .writeRelative(0, {0xE7})
             .end());
    Bytes big = pattern(0x8000, 42);
    // The absolute Write at 0x5000 leaves the position above the 0x4000 cut, so the following
    // relative Write starts beyond the new end.
    seed("resize-cut-below-position", big,
         ContainerBuilder()
             .writeAbsolute(0x5000, pattern(100, 43))
             .resize(0x4000)
             .writeRelative(0, {0xE7})
             .end());
    seed("resize-2-63", t, ContainerBuilder().resize(1ull << 63).end());
  }

  // The size-limit fault cases of the end-to-end suite (64 KiB limit there).
  {
    const uint64_t limit = 64 * 1024;
    // A 32 KiB target, half the limit, so only later commands cross it.
    Bytes t(limit / 2, '.');
    // limit+10 puts B just past the 64 KiB limit.
    seed("limit-write", t,
         ContainerBuilder()
             .writeAbsolute(0, bytesOf("A"))
             .writeAbsolute(limit + 10, bytesOf("B"))
             .end());
    seed("limit-fill", t,
         ContainerBuilder().writeAbsolute(0, bytesOf("A")).fill(16, 5 * kMiB, 0xF1).end());
    seed("limit-move-forward", t,
         ContainerBuilder()
             .writeAbsolute(0, bytesOf("A"))
             .move(limit / 2, limit / 4, 5 * kMiB)
             .end());
    seed("limit-move-backward", t,
         ContainerBuilder().writeAbsolute(0, bytesOf("A")).move(0, 5 * kMiB, kMiB + 5).end());
    seed("limit-resize", t,
         ContainerBuilder().writeAbsolute(0, bytesOf("A")).resize(5 * kMiB).end());
  }

  // Bytes past the fuzzer's file size limit that wait in the stream's buffer
  // until a later command positions it, with msvcrt's positioning, which does
  // not report that their flush failed.
  {
    // 3 MiB lies past kFileSizeLimit (2 MiB+0x1234), so bytes written there cannot be flushed.
    const uint64_t far = 3 * kMiB;
    Bytes t = pattern(0x2000, 51);
    // Returns a fresh builder on each call, so each seed appends its own follow-up command to the
    // same lost write.
    auto lost = [&] {
      return ContainerBuilder().writeAbsolute(0, bytesOf("A")).writeAbsolute(far, bytesOf("lost"));
    };
    // Bit 1 asks for msvcrt-style positioning alongside the appended trailer.
    const uint8_t flags = kAppendTrailer | kLikeMsvcrt;
    seed("msvcrt-lost-write-then-fill", t, lost().fill(64, 16, 0xF1).end(), flags);
    seed("msvcrt-lost-write-then-write", t, lost().writeAbsolute(128, bytesOf("next")).end(),
         flags);
    seed("msvcrt-lost-write-then-move", t, lost().move(0x1000, 64, 16).end(), flags);
    seed("msvcrt-lost-fill-then-write", t,
         ContainerBuilder().fill(far, 16, 0xF1).writeAbsolute(128, bytesOf("next")).end(), flags);
    seed("msvcrt-lost-move-then-fill", t,
         ContainerBuilder().move(far + 64, far, 16).fill(64, 16, 0xF1).end(), flags);
  }

  // Signed images: the container before the table, and the tables that
  // leave a file without one.
  {
    Bytes t = pattern(0x400, 61);
    auto patch = [] {
      return ContainerBuilder()
          .move(0x10, 0x30, 0x100)
          .writeAbsolute(0x10, bytesOf("signed"))
          .end();
    };
    // Listed in TableMode's order, so index mode names enumerator mode.
    const char* modes[] = {"at-end",   "appended",        "past-the-file", "over-the-headers",
                           "wrapping", "empty-directory", "injected",      "no-security-entry"};
    for (uint8_t mode = 0; mode < 8; ++mode) {
      seedSigned(std::string("signed-") + modes[mode], t, patch(), mode, 0x208);
    }
    // Mode 0 is AtEnd. A table size of 4 is below 8, so splitContainerInput marks the file as
    // having no place where the container must end.
    seedSigned("signed-table-smaller-than-its-header", t, patch(), 0, 4);
  }

  // Guard records: of the target or another file, of the result or
  // another; a target the check block takes for patched.
  {
    constexpr uint8_t kGuard = 8, kGuardOfTarget = 16, kGuardOfResult = 32;
    Bytes t = pattern(0x300, 71);
    auto patch = [] {
      return ContainerBuilder()
          .checkContent(0x20, bytesOf("guarded"))
          .writeAbsolute(0x20, bytesOf("guarded"))
          .end();
    };
    // Builds the same patch each time, drops its trailer as seed does, and emits it with the guard
    // bits on top of kAppendTrailer.
    auto guarded = [&](const std::string& name, const Bytes& target, uint8_t bits) {
      Bytes file = patch().build();
      file.resize(file.size() - 8);
      emit(name, target, file, kAppendTrailer | kGuard | bits);
    };
    guarded("guard-of-target-and-result", t, kGuardOfTarget | kGuardOfResult);
    guarded("guard-of-another-file", t, kGuardOfResult);
    guarded("guard-of-another-result", t, kGuardOfTarget);
    Bytes looksPatched = t;
    const char kText[] = "guarded";
    // The seven characters without the terminator, at 0x20, so the check block's content at 0x20
    // matches this target.
    std::copy(kText, kText + 7, looksPatched.begin() + 0x20);
    guarded("guard-looks-patched", looksPatched, kGuardOfTarget);
  }

  // Reports the count that emit kept.
  std::printf("%d seeds written to %s\n", written, outDir.c_str());
  return 0;
}
