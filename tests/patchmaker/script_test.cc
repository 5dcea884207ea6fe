// Scripts: every line form assembled by the writing rules and compared with
// the tests' own container builder, every refusal with its line and column,
// check auto, and listings of random containers from the fuzz model
// assembled back byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "builder/inspect.h"
#include "builder/script/assemble.h"
#include "builder/script/check_auto.h"
#include "builder/script/listing.h"
#include "builder/script/parser.h"
#include "engine/sha256.h"
#include "random_container.h"
#include "testutil.h"

namespace {

// Builds lower-case hex, two digits per byte with the high nibble first, so 0xEB becomes "eb"; the
// tests use it to put a digest into check lines.
std::string hexOf(const Bytes& b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t v : b) {
    out.push_back(kDigits[v >> 4]);
    out.push_back(kDigits[v & 15]);
  }
  return out;
}

// What parse() returns: ok and error come from the parser's Status, and script is whatever
// parseScript filled in.
struct Parsed {
  bool ok = false;
  std::string error;
  Script script;
};

// The script is always given the name "s", which is why every refusal expected below starts with
// "s:"; unsafe is passed straight through to the parser.
Parsed parse(const std::string& text, bool unsafe = false) {
  Parsed p;
  Status status = parseScript(reinterpret_cast<const uint8_t*>(text.data()), text.size(), "s",
                              unsafe, &p.script);
  p.ok = status.ok();
  p.error = status.message;
  return p;
}

// The container a script assembles into (no check auto, no result digest
// added).
Bytes assemble(const Script& script) {
  std::vector<uint8_t> container;
  assembleContainer(script, {}, nullptr, &container, nullptr);
  return container;
}

// The SHA-256 digest of the bytes "region", used as the digest field of every check line;
// kDigestHex is its 64-character lower-case form.
const Bytes kDigest = sha256Of(bytesOf("region"));
const std::string kDigestHex = hexOf(kDigest);

// One script paired with the builder calls it should equal; the loop appends End, so expected
// leaves it out.
struct FormCase {
  const char* name;
  std::string script;
  ContainerBuilder expected;
};

TEST(Script, EveryLineFormAssemblesByTheWritingRules) {
  // 70000 bytes is more than 65536, so this Write must be split: the first 65536 bytes go as an
  // absolute Write at 0x100 and the remaining 4464 as a relative Write with step 0. The i * 7 + 1
  // pattern keeps the bytes of the two pieces distinct.
  Bytes big(70000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + 1);
  std::string bigLine = "write 0x100";
  for (uint8_t b : big) {
    char pair[4];
    // Each byte adds a space and two upper-case digits; the buffer of 4 holds those three
    // characters and the terminating NUL.
    std::snprintf(pair, sizeof pair, " %02X", b);
    bigLine += pair;
  }
  // Each name states the rule it exercises. The first two cases must give the same container
  // because 4199072 is 0x4012A0. The case of 257 bytes needs a two-byte length because the count
  // exceeds what a one-byte length holds.
  std::vector<FormCase> cases = {
      {"hexadecimal pairs", "write 0x4012A0 EB 05\n",
       ContainerBuilder().writeAbsolute(0x4012A0, Bytes{0xEB, 0x05})},
      {"decimal offset, lower-case pairs", "write 4199072 eb 05",
       ContainerBuilder().writeAbsolute(4199072, Bytes{0xEB, 0x05})},
      {"a string with C escapes", "write 0x10 \"Hi\\x00\\n\\t\\\\\\\"\\101\\0\"",
       ContainerBuilder().writeAbsolute(0x10, Bytes{'H', 'i', 0, '\n', '\t', '\\', '"', 'A', 0})},
      {"strings and pairs in a row", "write 0 \"ab\" 0D 0A \"c#d\"",
       ContainerBuilder().writeAbsolute(0, Bytes{'a', 'b', 0x0D, 0x0A, 'c', '#', 'd'})},
      {"a relative Write steps from the end of the one before",
       "write 0x1000 AA BB\nwrite +3 CC\nwrite +0 DD",
       ContainerBuilder()
           .writeAbsolute(0x1000, Bytes{0xAA, 0xBB})
           .writeRelative(3, Bytes{0xCC})
           .writeRelative(0, Bytes{0xDD})},
      {"a relative Write first, without a check block, counts from 0", "write +5 AA",
       ContainerBuilder().writeRelative(5, Bytes{0xAA})},
      {"257 bytes take a two-byte length", "write 0 \"" + std::string(257, 'x') + "\"",
       ContainerBuilder().writeAbsolute(0, Bytes(257, 'x'))},
      {"over 65536 bytes split into relative pieces with step 0", bigLine,
       ContainerBuilder()
           .writeAbsolute(0x100, Bytes(big.begin(), big.begin() + 65536))
           .writeRelative(0, Bytes(big.begin() + 65536, big.end()))},
      {"fill, move and resize", "move 0x1000 0x1010 0x2000\nfill 0x40 24 0xAB\nresize 12345",
       ContainerBuilder().move(0x1000, 0x1010, 0x2000).fill(0x40, 24, 0xAB).resize(12345)},
      {"a Write after a Fill may step from its end", "fill 64 16 0\nwrite +1 01",
       ContainerBuilder().fill(64, 16, 0).writeRelative(1, Bytes{1})},
      {"the check block, then a Move and an absolute Write",
       "check 0x20 8 " + kDigestHex + "\ncheck 0X40 0 " + kDigestHex +
           "\nmove 0 16 32\nwrite 0x30 01",
       ContainerBuilder()
           .check(0x20, 8, kDigest)
           .check(0x40, 0, kDigest)
           .move(0, 16, 32)
           .writeAbsolute(0x30, Bytes{1})},
      {"a result digest last", "write 0 01\ncheck 0 1 " + kDigestHex,
       ContainerBuilder().writeAbsolute(0, Bytes{1}).check(0, 1, kDigest)},
      {"op bytes wider than the narrowest", "write 0x20 AA op 0x17\nwrite +1 BB op 0x1f",
       ContainerBuilder().write(0x17, 0x20, Bytes{0xAA}).write(0x1F, 1, Bytes{0xBB})},
      {"comments, blank lines, CRLF and a byte order mark",
       "\xEF\xBB\xBF# a patch\r\n\r\n  write 0x10 AA # the jump\r\n\t# done\r\n",
       ContainerBuilder().writeAbsolute(0x10, Bytes{0xAA})},
      {"nothing but comments is a container of End alone", "# nothing\n", ContainerBuilder()},
  };
  // SCOPED_TRACE labels any failure with the case name. The ASSERT ends the whole test at the
  // first script that does not parse. end().build() appends the End command that the scripts only
  // imply.
  for (FormCase& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.script);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(assemble(p.script), c.expected.end().build());
  }
}

// Only the first script has a Check at offset 0 after a command, so only it gets a result digest.
// In the second the Check comes before the Write and belongs to the check block, and the third has
// no commands at all.
TEST(Script, ResultDigestIsTheLastCheckAtOffsetZeroAfterTheCommands) {
  EXPECT_TRUE(parse("write 0 01\ncheck 0 1 " + kDigestHex).script.hasResultDigest);
  EXPECT_FALSE(parse("check 0 1 " + kDigestHex + "\nwrite 0 01").script.hasResultDigest);
  EXPECT_FALSE(parse("check 0 1 " + kDigestHex).script.hasResultDigest);
}

// acceptedWhenUnsafe is what a parse with unsafe set must report. Cases marked true are refused
// only by the writing rules, and the rest stay refused either way.
struct RefusalCase {
  const char* name;
  std::string script;
  std::string error;  // "line:column: " and the start of the text
  bool acceptedWhenUnsafe;
};

TEST(Script, RefusalsNameTheLineTheColumnAndWhatWasExpected) {
  // A space and the digest hex, to follow a Check's offset and length.
  const std::string d = " " + kDigestHex;
  // Columns count from 1 and point where the expected thing should start. "  jump" gives column 3
  // because of its two leading spaces, and "resize 9223372036854775808" gives 8, the first digit.
  // In the case of 257 bytes, "write 0 \"" takes columns 1 to 9, the x's take 10 to 266, the
  // closing quote is at 267 and " op " ends at 271, so the op value starts at 272.
  std::vector<RefusalCase> cases = {
      {"an unknown command", "write 0 01\n  jump 0x10", "s:2:3: expected a command", false},
      {"End is implied", "end", "s:1:1: expected a command", false},
      {"a number at 2^63", "resize 9223372036854775808", "s:1:8: expected a size below 2^63",
       false},
      {"a hexadecimal number at 2^63", "write 0x8000000000000000 01",
       "s:1:7: expected an offset below 2^63", false},
      {"no number", "fill 0x10 x 1", "s:1:11: expected a length (decimal or 0x", false},
      {"pairs run together", "write 0 EB05", "s:1:9: expected hexadecimal byte pairs", false},
      {"a single digit", "write 0 E B", "s:1:9: expected hexadecimal byte pairs", false},
      {"no bytes", "write 0x10", "s:1:11: expected at least one byte", false},
      {"an empty string", "write 0 \"\"", "s:1:11: expected at least one byte", false},
      {"a string left open", "write 0 \"abc", "s:1:9: expected a closing \"", false},
      {"an unknown escape", "write 0 \"a\\qb\"", "s:1:11: expected a C escape", false},
      {"\\x without digits", "write 0 \"\\xg\"", "s:1:10: expected \\x and one or two", false},
      {"a short digest", "check 0 4 abcd", "s:1:11: expected a SHA-256 digest", false},
      {"a fill value over 255", "fill 0 1 256", "s:1:1: expected a fill value of 0 to 255", false},
      {"something after the command", "resize 10 20", "s:1:11: expected the end of the line",
       false},
      {"an op byte for the other mode", "write 0x20 AA op 0x18",
       "s:1:18: expected the op byte of an absolute Write", false},
      {"an op byte too narrow for the offset", "write 0x1234 AA op 0x10",
       "s:1:20: expected the op byte of an absolute Write", false},
      {"an op byte with a one-byte length for 257 bytes",
       "write 0 \"" + std::string(257, 'x') + "\" op 0x10", "s:1:272: expected the op byte", false},
      {"check auto twice", "check auto\ncheck auto", "s:2:1: expected check auto once", false},
      {"check auto after the commands", "write 0 01\ncheck auto",
       "s:2:1: expected check auto in the check block", false},
      {"a Check after other commands, not last", "write 0 01\ncheck 0 1" + d + "\nwrite 1 02",
       "s:2:1: a Check after other commands is never evaluated", true},
      {"a Check after other commands, not at offset 0", "write 0 01\ncheck 4 1" + d,
       "s:2:1: a Check after other commands is never evaluated", true},
      {"a Move after a Write", "write 0 01\n move 0 8 8",
       "s:2:2: a Move after a Write: expected every Move before the first Write", true},
      {"a relative Write after the check block", "check 0 1" + d + "\nwrite +1 01",
       "s:2:1: expected an absolute offset: where the check block leaves", true},
      {"a relative Write after a Move", "write 0 01\nmove 0 8 8\nwrite +0 01",
       "s:2:1: a Move after a Write", true},
      {"a relative Write directly after a Move", "move 0 8 8\nwrite +0 01",
       "s:2:1: expected an absolute offset: where a Move leaves", true},
      {"a step backwards", "write 0x10 01 02 03\nwrite -2 AA",
       "s:2:7: a relative step only moves forward", true},
      {"a step backwards where the position is not known", "move 0 8 8\nwrite -2 AA",
       "s:2:7: a relative step only moves forward", false},
      {"a Write that reaches 2^63", "write 0x7FFFFFFFFFFFFFFF 01 02",
       "s:1:1: expected a range that ends below 2^63", true},
      {"a Fill that reaches 2^63", "fill 0x7FFFFFFFFFFFFF00 0x100 1",
       "s:1:1: expected a range that ends below 2^63", true},
  };
  // Only the start of the message is compared, so the parser may explain further after it. The
  // second parse with unsafe set decides which refusals are rules of style and which are hard
  // errors.
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = parse(c.script);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error.substr(0, c.error.size()), c.error) << p.error;
    EXPECT_EQ(parse(c.script, true).ok, c.acceptedWhenUnsafe);
  }
}

// A step backwards, allowed, becomes the absolute Write it names.
TEST(Script, AllowedStepBackwardsIsWrittenAsAbsolute) {
  // The first Write covers 0x10 to 0x12 and ends at 0x13, so a step of -2 lands on 0x11, which
  // must be written as an absolute Write.
  Parsed p = parse("write 0x10 01 02 03\nwrite -2 AA", true);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(assemble(p.script), ContainerBuilder()
                                    .writeAbsolute(0x10, Bytes{1, 2, 3})
                                    .writeAbsolute(0x11, Bytes{0xAA})
                                    .end()
                                    .build());
}

// Parses the text and runs check auto over it. It passes OLD's data and size, or null and 0, plus
// a flag saying whether OLD is present. A failure clears the regions and leaves the reason in
// error. The parse uses EXPECT, so a refused script still reaches chooseAutoRegions.
std::vector<CheckRegion> autoRegions(const std::string& text, const Bytes* old, std::string* error,
                                     bool unsafe = false) {
  Parsed p = parse(text, unsafe);
  EXPECT_TRUE(p.ok) << p.error;
  std::vector<CheckRegion> regions;
  Status status = chooseAutoRegions(p.script, old != nullptr ? old->data() : nullptr,
                                    old != nullptr ? old->size() : 0, old != nullptr, &regions);
  *error = status.message;
  if (!status.ok()) regions.clear();
  return regions;
}

TEST(Script, CheckAutoPicksRegionsOfWhatTheScriptWrites) {
  // The patched file, as far as the script determines it.
  Bytes patched(0x3000, 0);
  // Marks every byte the script sets, so the test can demand that each chosen region lies entirely
  // on such bytes.
  std::vector<bool> determined(patched.size(), false);
  std::string text = "check auto\n";
  std::mt19937_64 rng(9);
  // Four Writes of 600 bytes each. The last one covers 0x2800 to 0x2A57, so the Fill below lies
  // inside it.
  for (uint64_t at : {0x100u, 0x900u, 0x1800u, 0x2800u}) {
    Bytes data = randomBytes(rng, 600);
    text += "write " + std::to_string(at) + " \"";
    for (uint8_t& b : data) {
      // The random bytes are mapped to the letters a to z, so the string needs no escapes and the
      // script text holds exactly the bytes copied into patched.
      b = static_cast<uint8_t>('a' + b % 26);
      text.push_back(static_cast<char>(b));
    }
    text += "\"\n";
    std::copy(data.begin(), data.end(), patched.begin() + at);
    std::fill(determined.begin() + at, determined.begin() + at + 600, true);
  }
  // The Fill covers 0x2900 to 0x29FF and, coming later, overrides those bytes of the last Write in
  // the model.
  text += "fill 0x2900 0x100 0x5A\n";  // over part of the last Write
  std::fill(patched.begin() + 0x2900, patched.begin() + 0x2A00, 0x5A);
  std::fill(determined.begin() + 0x2900, determined.begin() + 0x2A00, true);

  // OLD already holds the first two Writes' bytes.
  Bytes old = patched;
  // XOR with 0xFF changes every byte from 0x1800 on. OLD therefore matches the patched file below
  // 0x1800 and differs from it everywhere after.
  for (size_t i = 0x1800; i < old.size(); ++i) old[i] ^= 0xFF;

  const Bytes* noOld = nullptr;
  const Bytes* withOldFile = &old;
  // The same script is checked once without OLD and once with it.
  for (const Bytes* withOld : {noOld, withOldFile}) {
    SCOPED_TRACE(withOld != nullptr ? "with OLD" : "without OLD");
    std::string error;
    std::vector<CheckRegion> regions = autoRegions(text, withOld, &error);
    ASSERT_FALSE(regions.empty()) << error;
    // At most four regions, each of 1 to 256 bytes.
    EXPECT_LE(regions.size(), 4u);
    bool anyBeforeOldDiffers = false;
    for (const CheckRegion& r : regions) {
      EXPECT_LE(r.length, 256u);
      EXPECT_GT(r.length, 0u);
      for (uint64_t i = r.offset; i < r.offset + r.length; ++i) {
        ASSERT_TRUE(determined[i]) << "region at " << r.offset << " leaves what the script sets";
      }
      Bytes content(patched.begin() + r.offset, patched.begin() + r.offset + r.length);
      // A region's digest must be the SHA-256 of the patched bytes it covers.
      EXPECT_EQ(Bytes(r.digest, r.digest + 32), sha256Of(content));
      // A region that OLD already matched would tell nothing about whether the patch was applied.
      if (withOld != nullptr) {
        Bytes there(old.begin() + r.offset, old.begin() + r.offset + r.length);
        EXPECT_NE(there, content) << "OLD would match the region at " << r.offset;
      }
      // Offsets below 0x1800 are where OLD equals the patched file.
      if (r.offset < 0x1800) anyBeforeOldDiffers = true;
    }
    // Spread over everything written, but with OLD only where it differs.
    EXPECT_EQ(anyBeforeOldDiffers, withOld == nullptr);
    // One region holds the byte the Fill, last, writes last.
    EXPECT_TRUE(std::any_of(regions.begin(), regions.end(), [](const CheckRegion& r) {
      // 0x29FF is the last byte of the Fill. The test holds when offset <= 0x29FF < offset +
      // length.
      return r.offset <= 0x29FF && 0x29FF - r.offset < r.length;
    }));
  }

  std::string error;
  // With OLD equal to the patched file no byte differs, so check auto refuses and says why.
  EXPECT_TRUE(autoRegions(text, &patched, &error).empty());
  EXPECT_NE(error.find("already holds every byte"), std::string::npos) << error;
}

TEST(Script, CheckAutoLeavesWhatMovesAndResizesMayChange) {
  // These scripts break the writing rules, so every call here passes unsafe and lets the parse
  // succeed.
  std::string error;
  // The Move overwrites the Write; the Resize cuts the Fill: nothing stays.
  EXPECT_TRUE(autoRegions("check auto\nwrite 0x20 01 02 03 04\nmove 0x100 0x10 0x40\n"
                          "fill 0x200 16 1\nresize 0x100",
                          nullptr, &error, true)
                  .empty());
  EXPECT_NE(error.find("no Write or Fill determines"), std::string::npos) << error;
  // A relative Write after the check block lands where the file decides.
  EXPECT_TRUE(autoRegions("check auto\nwrite +1 01", nullptr, &error, true).empty());
  EXPECT_NE(error.find("line 2 counts from a position that depends on the file"), std::string::npos)
      << error;
  // After a Move the position is the chunked copy's; the Write counts from it.
  std::vector<CheckRegion> regions =
      autoRegions("check auto\nmove 0 0x10 0x20\nwrite +2 01 02", nullptr, &error, true);
  ASSERT_EQ(regions.size(), 1u) << error;
  EXPECT_EQ(regions[0].offset, 0x32u);
  EXPECT_EQ(regions[0].length, 2u);
}

// Callback for listPatch: appends each listed line and a newline to the std::string behind
// context.
void collectLine(const std::string& line, void* context) {
  *static_cast<std::string*>(context) += line + "\n";
}

struct Listed {
  std::string text;
  ListingFacts facts;
};

// Puts a seven-byte stub in front of the container and writes the result as the file "patch". It
// then opens that file, lists it under name into text and facts, and closes it again. Every call
// overwrites the same file in dir.
Listed listContainer(const TempDir& dir, const Bytes& container,
                     const std::string& name = "patch") {
  Bytes patch = bytesOf("a stub\n");
  patch.insert(patch.end(), container.begin(), container.end());
  writeFile(dir.file("patch"), patch);
  Listed out;
  PatchFile file;
  Status opened = openPatchFile(dir.file("patch"), &file);
  EXPECT_TRUE(opened.ok()) << opened.message;
  listPatch(file, name, collectLine, &out.text, &out.facts);
  closePatchFile(&file);
  return out;
}

TEST(Listing, RandomContainersAssembleBackByteForByte) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::mt19937_64 rng(77);
  int exact = 0;
  int unsafe = 0;
  int notedOps = 0;
  // 600 random containers without long Moves, with faults in every third one. Each listing is
  // parsed strictly and with unsafe set.
  for (int i = 0; i < 600; ++i) {
    RandomOptions options;
    options.longMoves = false;
    options.faults = i % 3 == 0;
    RandomCase c = randomCase(rng, options);
    Listed listed = listContainer(dir, c.container);
    SCOPED_TRACE("random case " + std::to_string(i) + ":\n" + listed.text.substr(0, 3000));
    // Counts the lines that name an op byte. The scan stops because collectLine ends every line
    // with a newline, so the last find lands on the final character and next + 1 equals the size.
    for (size_t at = 0, next; at < listed.text.size(); at = next + 1) {
      next = listed.text.find('\n', at);
      std::string line = listed.text.substr(at, next - at);
      if (line.find(" op 0x") != std::string::npos) ++notedOps;
    }
    Parsed strict = parse(listed.text);
    Parsed allowed = parse(listed.text, true);
    // When the listing says it is not exact, it must not give the container back: either the
    // script is refused or it assembles to different bytes.
    if (!listed.facts.exact) {
      EXPECT_TRUE(!allowed.ok || assemble(allowed.script) != c.container);
      continue;
    }
    ++exact;
    ASSERT_TRUE(allowed.ok) << allowed.error;
    // An exact listing must assemble back to the identical container once the writing rules are
    // relaxed.
    ASSERT_EQ(assemble(allowed.script), c.container);
    // The listing asks for --allow-unsafe exactly when it is needed.
    EXPECT_EQ(strict.ok, !listed.facts.unsafe) << strict.error;
    if (listed.facts.unsafe) ++unsafe;
  }
  // The lower bounds make sure the random model really produced exact listings, listings that need
  // unsafe, and listings with explicit op bytes.
  EXPECT_GT(exact, 400);
  EXPECT_GT(unsafe, 50);
  EXPECT_GT(notedOps, 100);
}

TEST(Listing, SaysWhatAScriptCannotGiveBack) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  struct Case {
    const char* name;
    Bytes container;
    const char* note;
  };
  // A valid container followed by two raw bytes after its End.
  Bytes withTail = ContainerBuilder().writeAbsolute(0, Bytes{1}).end().raw(Bytes{9, 9}).build();
  const std::vector<Case> cases = {
      {"an older version", ContainerBuilder().version(0, 5, 0).end().build(), "version 0.5.0"},
      {"a reserved byte", ContainerBuilder().reserved(7).end().build(), "a reserved byte"},
      {"a length field", ContainerBuilder().lengthField(3).end().build(), "a length field"},
      {"bytes after End", withTail, "2 bytes between End and the trailer"},
      {"an unknown command", ContainerBuilder().writeAbsolute(0, Bytes{1}).raw(Bytes{0x05}).build(),
       "unknown command 05 at container offset 20"},
      {"a value past 2^63", ContainerBuilder().resize(uint64_t{1} << 63).end().build(),
       "a value at or past 2^63"},
  };
  // Each container holds something a script cannot express. Its listing must be marked not exact,
  // name the cause, and never claim to give the container back.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Listed listed = listContainer(dir, c.container);
    EXPECT_FALSE(listed.facts.exact);
    EXPECT_NE(listed.text.find(c.note), std::string::npos) << listed.text;
    EXPECT_EQ(listed.text.find("gives back this container"), std::string::npos);
  }
}

// A name (the patch's path) goes into the listing's first comment: whatever
// it holds, that comment ends with its line and the listing assembles back
// into the same container.
TEST(Listing, NamesAreEscapedInTheirComment) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  struct Case {
    const char* what;
    std::string name;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"a line feed and a command", "x\nwrite 0 \"EVIL\"\n#", "x\\nwrite 0 \"EVIL\"\\n#"},
      {"a carriage return", "a\rwrite 0 01", "a\\rwrite 0 01"},
      {"a tab", "a\tb", "a\\tb"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"ESC of a terminal sequence", "a\x1b[2Jb", "a\\x1b[2Jb"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"NEL, a C1 control", "a\xc2\x85z", "a\\u0085z"},
      {"the line separator", "a\xe2\x80\xa8z", "a\\u2028z"},
      {"the paragraph separator", "a\xe2\x80\xa9z", "a\\u2029z"},
      {"a right-to-left override", "a\xe2\x80\xaez", "a\\u202ez"},
      {"a byte that starts nothing", "a\xffz", "a\\xffz"},
      {"a sequence cut short", "a\xe4\xb8", "a\\xe4\\xb8"},
      {"an overlong slash", "a\xc0\xaf", "a\\xc0\\xaf"},
      {"a lone surrogate", "a\xed\xa0\x80", "a\\xed\\xa0\\x80"},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"letters of any script, as they are", "补丁 Ünïcødé 🙂", "补丁 Ünïcødé 🙂"},
      {"a Windows path, as it is", "C:\\patches\\fix.exe", "C:\\patches\\fix.exe"},
  };
  // The same two-command container is listed under every name, so only the first comment line
  // differs between cases.
  const Bytes container =
      ContainerBuilder().writeAbsolute(0x10, bytesOf("patched")).fill(0x40, 3, 0x90).end().build();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // commentText alone must produce the escaped form, with no line break or control character
    // left in it.
    EXPECT_EQ(commentText(c.name), c.shown);
    Listed listed = listContainer(dir, container, c.name);
    // The first line must be the whole comment, so an escaped line feed cannot start a new command
    // line.
    EXPECT_EQ(listed.text.substr(0, listed.text.find('\n')), "# patchmaker script of " + c.shown);
    ASSERT_TRUE(listed.facts.exact);
    // Strict parsing must accept the listing and reproduce the container, showing the name added
    // no commands.
    Parsed parsed = parse(listed.text);
    ASSERT_TRUE(parsed.ok) << parsed.error;
    EXPECT_EQ(assemble(parsed.script), container) << listed.text;
  }
}

}  // namespace
