/*
 * Turns a text patch script into a patch file. A Parser reads it line by line into a Script whose
 * commands keep offsets into one shared byte pool, and WritingRules checks each command's order
 * and target as it goes. assembleScript drives the rest in order: parse, then choose regions for
 * check auto from the bytes the Writes and Fills determine, then assemble the command container.
 * Given OLD, it also patches OLD in a simulation to learn the result digest and assembles again
 * with it. The container goes into the patch through PatchWriter between begin and finish, is
 * optionally tried on a copy of OLD by the engine, and is committed last.
 */
#include "builder/script.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "builder/extents.h"
#include "builder/inspect.h"
#include "builder/patching.h"
#include "builder/simulate.h"
#include "engine/sha256.h"
#include "platform/files.h"

// Each Breach becomes the text placed after name:line:column: in a parse error; None yields an
// empty string.
const char* breachText(Breach breach) {
  switch (breach) {
    case Breach::None:
      return "";
    case Breach::CheckAfterCommands:
      return "a Check after other commands is never evaluated: expected "
             "Checks in the check block at the start, or one result digest "
             "(offset 0) as the last command";
    case Breach::MoveAfterWrite:
      return "a Move after a Write: expected every Move before the first "
             "Write";
    case Breach::RelativeAfterCheckBlock:
      return "expected an absolute offset: where the check block leaves the "
             "position depends on the file";
    case Breach::RelativeAfterMove:
      return "expected an absolute offset: where a Move leaves the position "
             "depends on its chunking";
    case Breach::StepBackwards:
      return "a relative step only moves forward: expected +STEP or an "
             "absolute offset";
    case Breach::PastTop:
      return "expected a range that ends below 2^63: the patcher fails on "
             "positions beyond";
  }
  return "";
}

// Fed every command of a script in order. Checks met while checkBlock is still set form the check
// block, and each leaves the position unknown. The first other command closes the block for good.
// One breach comes back per command: an unplaced Write takes the reason held in unknownBecause
// over a PastTop from stepCommand, while a Move after a Write keeps PastTop in preference to
// MoveAfterWrite.
Breach WritingRules::next(const Command& c) {
  if (c.op == OpCheck) {
    if (!checkBlock) return Breach::CheckAfterCommands;
    position.known = false;
    unknownBecause = Breach::RelativeAfterCheckBlock;
    return Breach::None;
  }
  checkBlock = false;
  const Effect e = stepCommand(c, &position);
  Breach breach = e.fails ? Breach::PastTop : Breach::None;
  if (isWriteOp(c.op)) {
    if (!e.placed) breach = unknownBecause;
    sawWrite = true;
    unknownBecause = Breach::RelativeAfterCheckBlock;
    return breach;
  }
  if (c.op == OpMove) {
    if (breach == Breach::None && sawWrite) breach = Breach::MoveAfterWrite;
    // Where a Move leaves the position depends on its chunking: a script
    // does not count on it.
    position.known = false;
    // So an unplaced Write that follows is blamed on the Move rather than on the check block.
    unknownBecause = Breach::RelativeAfterMove;
  }
  return breach;
}

// ---------------------------------------------------------------------------
// Parsing

namespace {

// Newline is not listed because parse splits the text at '\n' first; '\r' counts as blank so lines
// ending in CRLF parse like LF ones.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// -1 for any character that is not a hexadecimal digit, which callers use both to stop a scan and
// to reject input.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One Parser serves one parse. p walks the current line between lineStart and end. The bytes of
// Writes and the digests of Checks are appended to out->data, and each command remembers where its
// bytes start. follow runs the ordering rules after each command.
class Parser {
 public:
  Parser(const std::string& scriptName, bool allowUnsafe, Script* script)
      : name(scriptName), unsafe(allowUnsafe), out(script) {}

  bool parse(const char* text, uint64_t size, std::string* error);

 private:
  // One line.
  bool parseLine();
  bool parseWrite(ScriptCommand* sc);
  bool parseBytes(uint64_t* count);
  bool parseString(uint64_t* count);
  bool parseNumber(const char* what, uint64_t* value);
  bool parseDigest();
  bool expectEnd();
  // The rules for a command just parsed.
  bool follow(ScriptCommand* sc);

  void skipBlanks() {
    while (p < end && isBlank(*p)) ++p;
  }
  bool atLineEnd() {
    skipBlanks();
    return p == end || *p == '#';
  }
  // Columns count from 1 at lineStart, so the first character of a line is column 1.
  uint32_t column() const { return static_cast<uint32_t>(p - lineStart) + 1; }
  // The token at p, as the error shows it.
  std::string found() const;
  bool fail(uint32_t at, const std::string& expected, bool showFound);
  bool fail(const std::string& expected) { return fail(column(), expected, true); }

  std::string name;
  // When set, rule breaches are accepted instead of failing the parse, and steps backward become
  // possible.
  bool unsafe;
  Script* out;
  std::string* error = nullptr;
  const char* lineStart = nullptr;
  const char* p = nullptr;
  const char* end = nullptr;
  uint32_t line = 0;
  WritingRules rules;
  // The parser's own view of the check block: true until a command other than Check is accepted.
  // It is used to place check auto and for the final result-digest test.
  bool checkBlockOpen = true;
  // A Check after other commands at offset 0, accepted if it stays the last
  // command: the result digest.
  bool pendingDigest = false;
  uint32_t pendingLine = 0;
  uint32_t pendingColumn = 0;
};

// Shows up to 24 characters of the token at p, with ... inside the quotes when the token runs on;
// a 30-character token shows its first 24.
std::string Parser::found() const {
  if (p == end || *p == '#') return "the end of the line";
  const char* q = p;
  while (q < end && !isBlank(*q) && q - p < 24) ++q;
  return "\"" + std::string(p, q) + (q < end && !isBlank(*q) ? "...\"" : "\"");
}

// Always returns false, so callers can write return fail(...). The message is name:line:column:
// and the expectation, with ", found" and the token at p only when showFound is set.
bool Parser::fail(uint32_t at, const std::string& expected, bool showFound) {
  char where[64];
  std::snprintf(where, sizeof where, ":%u:%u: ", line, at);
  *error = name + where + expected;
  if (showFound) *error += ", found " + found();
  return false;
}

// Reads hexadecimal only when 0x is followed by a hex digit, so 0x alone reads as decimal 0 and
// then fails on the x. Overflow only sets tooBig and the loop runs on, so the whole token is
// consumed first. On an error p is reset to start, so the message shows the token from its
// beginning. The token must end at a blank, # or the line end, so 12ab is rejected.
bool Parser::parseNumber(const char* what, uint64_t* value) {
  skipBlanks();
  const char* start = p;
  uint64_t v = 0;
  bool any = false;
  bool tooBig = false;
  if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
      hexValue(p[2]) >= 0) {
    p += 2;
    for (int d; p < end && (d = hexValue(*p)) >= 0; ++p) {
      // Any v above kMaxPosition >> 4 exceeds kMaxPosition once shifted; the v > kMaxPosition test
      // after the loop covers the rest.
      if (v > (kMaxPosition >> 4)) tooBig = true;
      v = (v << 4) | static_cast<uint64_t>(d);
      any = true;
    }
  } else {
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
      uint64_t d = static_cast<uint64_t>(*p - '0');
      // v * 10 + d exceeds kMaxPosition exactly when v > (kMaxPosition - d) / 10 in integer
      // arithmetic, so overflow is flagged before the multiplication could wrap.
      if (v > (kMaxPosition - d) / 10) tooBig = true;
      v = v * 10 + d;
      any = true;
    }
  }
  if (any && p < end && !isBlank(*p) && *p != '#') any = false;
  if (!any) {
    p = start;
    return fail(std::string("expected ") + what +
                " (decimal or 0x hexadecimal)");
  }
  if (tooBig || v > kMaxPosition) {
    p = start;
    return fail(std::string("expected ") + what + " below 2^63");
  }
  *value = v;
  return true;
}

// Appends the string's bytes straight to out->data and adds them to *count; p starts on the
// opening quote. Escapes follow C, plus \e. \x takes one or two hex digits, never more: "\x414" is
// the byte 0x41 then '4'. Octal takes up to three digits and at most \377, so \400 fails. Escape
// errors point at the backslash; a trailing backslash or missing quote reports the opening quote's
// column.
bool Parser::parseString(uint64_t* count) {
  uint32_t opening = column();
  ++p;  // the opening quote
  std::vector<uint8_t>& data = out->data;
  while (p < end && *p != '"') {
    uint8_t byte = static_cast<uint8_t>(*p);
    if (*p != '\\') {
      data.push_back(byte);
      ++p;
      ++*count;
      continue;
    }
    const char* escape = p++;
    if (p == end) break;
    char e = *p++;
    switch (e) {
      case 'n': byte = '\n'; break;
      case 't': byte = '\t'; break;
      case 'r': byte = '\r'; break;
      case 'a': byte = '\a'; break;
      case 'b': byte = '\b'; break;
      case 'f': byte = '\f'; break;
      case 'v': byte = '\v'; break;
      case 'e': byte = 0x1B; break;
      case '\\': case '"': case '\'': case '?': byte = static_cast<uint8_t>(e); break;
      case 'x': {
        int high = p < end ? hexValue(*p) : -1;
        if (high < 0) {
          p = escape;
          return fail("expected \\x and one or two hexadecimal digits");
        }
        ++p;
        int low = p < end ? hexValue(*p) : -1;
        if (low >= 0) ++p;
        byte = static_cast<uint8_t>(low >= 0 ? high * 16 + low : high);
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          unsigned v = static_cast<unsigned>(e - '0');
          for (int i = 0; i < 2 && p < end && *p >= '0' && *p <= '7'; ++i) {
            v = v * 8 + static_cast<unsigned>(*p++ - '0');
          }
          if (v > 0xFF) {
            p = escape;
            return fail("expected an octal escape up to \\377");
          }
          byte = static_cast<uint8_t>(v);
          break;
        }
        p = escape;
        return fail("expected a C escape (\\n \\t \\r \\0 \\xHH \\\\ \\\" ...)");
    }
    data.push_back(byte);
    ++*count;
  }
  if (p == end) {
    return fail(opening, "expected a closing \" before the end of the line",
                false);
  }
  ++p;  // the closing quote
  return true;
}

// Reads hex pairs and quoted strings in any mix until the line end, a # comment, or the word op
// that starts the op note, which it leaves for parseWrite. A pair must end at a blank, #, a quote
// or the line end, so 414 or 4g fail, while 41 "BC" gives three bytes. *count is reset here, and
// no bytes at all is an error.
bool Parser::parseBytes(uint64_t* count) {
  *count = 0;
  for (;;) {
    if (atLineEnd()) break;
    if (*p == '"') {
      if (!parseString(count)) return false;
      continue;
    }
    if (end - p >= 2 && p[0] == 'o' && p[1] == 'p' &&
        (end - p == 2 || isBlank(p[2]))) {
      break;  // the op note
    }
    int high = hexValue(*p);
    int low = end - p >= 2 ? hexValue(p[1]) : -1;
    bool pair = high >= 0 && low >= 0 &&
                (end - p == 2 || isBlank(p[2]) || p[2] == '#' || p[2] == '"');
    if (!pair) {
      return fail(
          "expected hexadecimal byte pairs separated by blanks or a quoted "
          "string");
    }
    out->data.push_back(static_cast<uint8_t>(high * 16 + low));
    ++*count;
    p += 2;
  }
  if (*count == 0) return fail("expected at least one byte to write");
  return true;
}

// Takes exactly 2 * kDigestSize hex digits ending at a blank, # or the line end, and appends
// kDigestSize bytes to out->data. Callers note out->data.size() beforehand to find them.
bool Parser::parseDigest() {
  skipBlanks();
  const char* q = p;
  while (q < end && hexValue(*q) >= 0) ++q;
  if (q - p != 2 * static_cast<long>(kDigestSize) ||
      (q < end && !isBlank(*q) && *q != '#')) {
    return fail("expected a SHA-256 digest of 64 hexadecimal digits");
  }
  for (; p < q; p += 2) {
    out->data.push_back(static_cast<uint8_t>(hexValue(p[0]) * 16 + hexValue(p[1])));
  }
  return true;
}

bool Parser::expectEnd() {
  if (atLineEnd()) return true;
  return fail("expected the end of the line or a # comment");
}

// A target is an absolute offset, +STEP for a relative step, or -STEP. A step back is accepted
// only when unsafe and the rules know the position, and it becomes an absolute offset: at position
// 100, -10 becomes offset 90. The op chosen below sizes its length field for at most
// kWriteBufferSize bytes; assembleContainer splits longer Writes unless an op note fixes the op.
bool Parser::parseWrite(ScriptCommand* sc) {
  Command& c = sc->command;
  skipBlanks();
  uint32_t targetColumn = column();
  bool relative = false;
  bool backwards = false;
  if (p < end && (*p == '+' || *p == '-')) {
    relative = true;
    backwards = *p == '-';
    ++p;
    // A blank after the sign is rejected, so the sign always belongs to the number.
    if (p == end || isBlank(*p)) {
      return fail("expected a step right after the sign");
    }
  }
  if (!parseNumber(relative ? "a step" : "an offset", &c.offset)) return false;
  if (backwards) {
    // Only where the position is known can a step back be written as the
    // absolute offset it names.
    if (!unsafe || !rules.positionKnown() || c.offset > rules.positionAt()) {
      return fail(targetColumn, breachText(Breach::StepBackwards), false);
    }
    c.offset = rules.positionAt() - c.offset;
    relative = false;
  }
  // The offset of this Write's bytes in the pool; parse turns it into a pointer once the pool
  // stops growing.
  sc->dataAt = out->data.size();
  if (!parseBytes(&c.length)) return false;
  c.op = writeOp(relative, c.offset,
                 static_cast<uint32_t>(std::min<uint64_t>(c.length, kWriteBufferSize)));
  if (!atLineEnd()) {
    // "op", then the op byte.
    p += 2;
    uint32_t opColumn = (skipBlanks(), column());
    uint64_t op = 0;
    if (!parseNumber("an op byte", &op)) return false;
    // The note's byte must be a Write op no larger than 0xFF, and its relative bit must match the
    // target. Its width field (bits 1 and 2) must hold at least the narrowest code for the offset.
    // Its length field must allow the byte count: kWriteBufferSize with WriteLen16 set, else 256.
    bool fits = isWriteOp(static_cast<uint8_t>(op)) && op <= 0xFF &&
                ((op & WriteRelative) != 0) == relative &&
                narrowestWidthCode(c.offset) <= ((op >> 1) & 3) &&
                c.length <= ((op & WriteLen16) ? kWriteBufferSize : 256u);
    if (!fits) {
      char text[160];
      std::snprintf(text, sizeof text,
                    "expected the op byte of %s Write (0x%02X to 0x%02X) "
                    "whose fields hold %s 0x%llx and %llu bytes",
                    relative ? "a relative" : "an absolute",
                    relative ? 0x18 : 0x10, relative ? 0x1F : 0x17,
                    relative ? "step" : "offset",
                    static_cast<unsigned long long>(c.offset),
                    static_cast<unsigned long long>(c.length));
      return fail(opColumn, text, false);
    }
    c.op = static_cast<uint8_t>(op);
    // An explicit op is emitted as one command, never split, and counts as one command when
    // commands are mapped back to lines.
    sc->explicitOp = true;
  }
  return expectEnd();
}

// A pending result digest must stay the last command: unless unsafe, any later command fails at
// the pending Check's own line and column. check auto is only allowed before any other command. A
// Check at offset 0 after other commands is not failed but held as a result-digest candidate;
// every other breach fails unless unsafe.
bool Parser::follow(ScriptCommand* sc) {
  const Command& c = sc->command;
  if (pendingDigest && !unsafe) {
    // line is moved to the pending Check's, so fail reports where that Check stands rather than
    // the current line.
    line = pendingLine;
    return fail(pendingColumn, breachText(Breach::CheckAfterCommands), false);
  }
  pendingDigest = false;
  if (sc->checkAuto && !checkBlockOpen) {
    return fail(sc->column, "expected check auto in the check block at the start",
                false);
  }
  Breach breach = rules.next(c);
  if (c.op != OpCheck) checkBlockOpen = false;
  if (breach == Breach::CheckAfterCommands && c.offset == 0) {
    // The result digest, if nothing follows.
    pendingDigest = true;
    pendingLine = sc->line;
    pendingColumn = sc->column;
    return true;
  }
  if (breach != Breach::None && !unsafe) {
    return fail(sc->column, breachText(breach), false);
  }
  return true;
}

// The keyword is the run of lowercase letters at the line start. If anything but a blank or #
// follows it, it is cleared, and the line fails as an unknown command at the word's start.
bool Parser::parseLine() {
  if (atLineEnd()) return true;
  ScriptCommand sc;
  sc.line = line;
  sc.column = column();
  const char* word = p;
  while (p < end && *p >= 'a' && *p <= 'z') ++p;
  std::string keyword(word, p);
  if (p < end && !isBlank(*p) && *p != '#') keyword.clear();
  Command& c = sc.command;
  if (keyword == "write") {
    if (!parseWrite(&sc)) return false;
  } else if (keyword == "fill") {
    c.op = OpFill;
    uint64_t value = 0;
    if (!parseNumber("an offset", &c.offset) ||
        !parseNumber("a length", &c.length) ||
        !parseNumber("a byte value", &value)) {
      return false;
    }
    if (value > 0xFF) {
      return fail(sc.column, "expected a fill value of 0 to 255", false);
    }
    c.value = static_cast<uint8_t>(value);
    if (!expectEnd()) return false;
  } else if (keyword == "move") {
    c.op = OpMove;
    if (!parseNumber("a source offset", &c.source) ||
        !parseNumber("a destination offset", &c.destination) ||
        !parseNumber("a length", &c.length) || !expectEnd()) {
      return false;
    }
  } else if (keyword == "resize") {
    c.op = OpResize;
    if (!parseNumber("a size", &c.size) || !expectEnd()) return false;
  } else if (keyword == "check") {
    c.op = OpCheck;
    skipBlanks();
    if (end - p >= 4 && std::memcmp(p, "auto", 4) == 0 &&
        (end - p == 4 || isBlank(p[4]) || p[4] == '#')) {
      p += 4;
      if (out->hasCheckAuto) {
        return fail(sc.column, "expected check auto once", false);
      }
      sc.checkAuto = true;
      out->hasCheckAuto = true;
      if (!expectEnd()) return false;
    } else {
      // Numbers add nothing to the pool, so the digest parsed after them lands at dataAt.
      sc.dataAt = out->data.size();
      if (!parseNumber("an offset or auto", &c.offset) ||
          !parseNumber("a length", &c.length) || !parseDigest() ||
          !expectEnd()) {
        return false;
      }
    }
  } else if (keyword == "guard") {
    // Not a command: the record before the container.
    if (out->hasGuard) return fail(sc.column, "expected guard once", false);
    // The guard's digests pass through the pool only to reuse parseDigest: both are copied out and
    // the pool is cut back to at. Returning early skips follow, so a guard line takes no part in
    // the writing rules or the check block.
    GuardRecord& g = out->guard;
    size_t at = out->data.size();
    if (!parseNumber("the size of the file the patch is for", &g.oldSize) ||
        !parseDigest() ||
        !parseNumber("the size of the patched file", &g.newSize) ||
        !parseDigest() || !expectEnd()) {
      return false;
    }
    std::memcpy(g.oldDigest, out->data.data() + at, kDigestSize);
    std::memcpy(g.newDigest, out->data.data() + at + kDigestSize, kDigestSize);
    out->data.resize(at);
    out->hasGuard = true;
    out->guardLine = sc.line;
    return true;
  } else {
    p = word;
    return fail("expected a command: write, fill, move, resize, check or "
                "guard");
  }
  if (!follow(&sc)) return false;
  out->commands.push_back(sc);
  return true;
}

bool Parser::parse(const char* text, uint64_t size, std::string* message) {
  error = message;
  const char* stop = text + size;
  const char* at = text;
  // A byte order mark some editors put first.
  if (size >= 3 && std::memcmp(at, "\xEF\xBB\xBF", 3) == 0) at += 3;
  // Each pass handles one line ending at '\n' or the end of the text; line counts from 1, and the
  // first failing line stops the parse.
  while (at < stop) {
    ++line;
    const char* newline =
        static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(stop - at)));
    lineStart = p = at;
    end = newline != nullptr ? newline : stop;
    if (!parseLine()) return false;
    at = newline != nullptr ? newline + 1 : stop;
  }
  out->lines = line;
  // A Check after the commands stands as the result digest when it is last.
  out->hasResultDigest = pendingDigest;
  // With unsafe, the flag is taken from the last command itself: an explicit Check at offset 0
  // after the check block has closed.
  if (!out->commands.empty() && unsafe) {
    const ScriptCommand& last = out->commands.back();
    out->hasResultDigest = last.command.op == OpCheck && !last.checkAuto &&
                           last.command.offset == 0 && !checkBlockOpen;
  }
  // Pointers into data are set only now, because push_back during parsing may reallocate the pool
  // and move earlier bytes.
  for (ScriptCommand& sc : out->commands) {
    if (isWriteOp(sc.command.op)) sc.command.data = out->data.data() + sc.dataAt;
    if (sc.command.op == OpCheck && !sc.checkAuto) {
      sc.command.digest = out->data.data() + sc.dataAt;
    }
  }
  return true;
}

}  // namespace

// script is reset first, so nothing from an earlier parse remains; on failure it holds what was
// parsed up to the error.
Status parseScript(const uint8_t* text, uint64_t size, const std::string& name,
                   bool allowUnsafe, Script* script) {
  *script = Script{};
  Parser parser(name, allowUnsafe, script);
  std::string error;
  if (!parser.parse(reinterpret_cast<const char*>(text), size, &error)) {
    return badInput(error);
  }
  return okStatus();
}

// ---------------------------------------------------------------------------
// check auto

namespace {

// The bytes a region of the determined map holds.
std::vector<uint8_t> bytesOf(const ExtentMap& known, const Script& script,
                             uint64_t start, uint64_t length) {
  std::vector<uint8_t> out;
  std::vector<ExtentMap::Piece> pieces;
  known.collect(start, length, &pieces);
  // Stored extents copy their bytes from the script's pool at e.from; the others repeat e.value.
  for (const ExtentMap::Piece& piece : pieces) {
    const Extent& e = piece.second;
    if (e.kind == ExtentKind::Stored) {
      const uint8_t* from = script.data.data() + e.from;
      out.insert(out.end(), from, from + e.length);
    } else {
      out.insert(out.end(), static_cast<size_t>(e.length), e.value);
    }
  }
  return out;
}

// Differing positions, one per stride at most; the stride doubles whenever
// the sample fills, so that it stays spread over everything.
class Sample {
 public:
  static constexpr size_t kMax = 4096;
  uint64_t next() const { return allowedFrom; }
  // Once kMax positions are held, every second one is kept (indices 0, 2, 4, ...) and the stride
  // doubles. The sample therefore never grows past kMax and stays spread over the whole range.
  // next() then asks callers to skip at least one stride past the last position added.
  void add(uint64_t position) {
    if (positions.size() == kMax) {
      size_t kept = 0;
      for (size_t i = 0; i < positions.size(); i += 2) {
        positions[kept++] = positions[i];
      }
      positions.resize(kept);
      stride *= 2;
    }
    positions.push_back(position);
    allowedFrom = position + stride;
  }
  const std::vector<uint64_t>& all() const { return positions; }

 private:
  std::vector<uint64_t> positions;
  // Starts at one region length, so positions taken while callers honour next() lie at least
  // kCheckRegionLength apart.
  uint64_t stride = kCheckRegionLength;
  uint64_t allowedFrom = 0;
};

CheckRegion regionOf(const ExtentMap& known, const Script& script,
                     uint64_t start, uint64_t length) {
  // The digest covers the determined bytes of the range; callers keep the range inside one
  // interval so every byte of it is determined.
  CheckRegion region;
  region.offset = start;
  region.length = length;
  std::vector<uint8_t> content = bytesOf(known, script, start, length);
  sha256(content.data(), content.size(), region.digest);
  return region;
}

// A region ending on the byte the run writes last: wherever the file held
// another byte there, it differs until the run's very end, so that a run
// that stopped part way is not taken for patched. Where four regions stand
// already, the one nearest to it gives way.
void addLastWrittenRegion(
    const ExtentMap& known, const Script& script,
    const std::vector<std::pair<uint64_t, uint64_t>>& intervals,
    uint64_t last, std::vector<CheckRegion>* regions) {
  // Nothing is added when a region already covers the last written byte.
  for (const CheckRegion& r : *regions) {
    if (r.offset <= last && last - r.offset < r.length) return;
  }
  if (regions->size() >= kMaxCheckRegions) {
    // The gap from a region's end when it lies below last, otherwise from last to its start.
    auto distance = [&](const CheckRegion& r) {
      uint64_t end = r.offset + r.length;
      return end <= last ? last - end : r.offset - last;
    };
    regions->erase(std::min_element(
        regions->begin(), regions->end(),
        [&](const CheckRegion& a, const CheckRegion& b) {
          return distance(a) < distance(b);
        }));
  }
  // upper_bound finds the first interval starting above last; the one before it holds last, since
  // the last written byte is determined.
  auto in = std::upper_bound(
      intervals.begin(), intervals.end(), last,
      [](uint64_t v, const std::pair<uint64_t, uint64_t>& i) {
        return v < i.first;
      });
  --in;
  uint64_t end = last + 1;
  // The region ends on last and reaches back up to kCheckRegionLength bytes, never before the
  // interval's start: interval [1000, 1100) with last 1099 gives at most 100 bytes.
  uint64_t start = end - std::min(kCheckRegionLength, end - in->first);
  // Regions below it keep their bytes.
  for (const CheckRegion& r : *regions) {
    if (r.offset < end && r.offset + r.length > start) {
      start = r.offset + r.length;
    }
  }
  regions->push_back(regionOf(known, script, start, end - start));
  // Kept in offset order, the order the container's Checks take.
  std::sort(regions->begin(), regions->end(),
            [](const CheckRegion& a, const CheckRegion& b) {
              return a.offset < b.offset;
            });
}

}  // namespace

// Works in two passes. First it steps through the commands to build the map of bytes every run
// leaves. Then it places up to kMaxCheckRegions regions around sample positions, spread evenly or,
// given OLD, where OLD differs. A Write whose place depends on the file makes check auto fail.
Status chooseAutoRegions(const Script& script, const uint8_t* old,
                         uint64_t oldSize, bool haveOld,
                         std::vector<CheckRegion>* regions) {
  regions->clear();
  // What the Writes and Fills leave, whatever the file: Moves and Resizes
  // take away what they may change.
  ExtentMap known;
  TargetPosition position;
  bool checkBlock = true;
  // The last byte the last Write or Fill puts there, unless a Move or a
  // Resize follows it.
  constexpr uint64_t kNone = UINT64_MAX;
  uint64_t lastWritten = kNone;
  for (const ScriptCommand& sc : script.commands) {
    const Command& c = sc.command;
    // Checks are skipped; those of the leading block make the position unknown, as WritingRules
    // does, so relative Writes after them are unplaced.
    if (c.op == OpCheck) {
      if (checkBlock) position.known = false;
      continue;
    }
    checkBlock = false;
    const Effect e = stepCommand(c, &position);
    switch (e.kind) {
      case EffectKind::Write:
        if (!e.placed) {
          char text[160];
          std::snprintf(text, sizeof text,
                        "check auto: the Write at line %u counts from a "
                        "position that depends on the file",
                        sc.line);
          return badInput(text);
        }
        known.assign(e.start,
                     Extent{e.length, ExtentKind::Stored, 0, sc.dataAt});
        lastWritten = e.start + e.length - 1;
        break;
      case EffectKind::Fill:
        known.assign(e.start, Extent{e.length, ExtentKind::Fill, c.value, 0});
        lastWritten = e.start + e.length - 1;
        break;
      case EffectKind::Move:
        // The range a Move affects is dropped from the map, since its bytes depend on the file.
        known.erase(e.start, e.length);
        lastWritten = kNone;
        break;
      case EffectKind::Resize:
        known.truncate(e.size);
        lastWritten = kNone;
        break;
      case EffectKind::Nothing:
      case EffectKind::End:
        break;
    }
  }
  // Adjoining extents form intervals; a region lies within one.
  std::vector<std::pair<uint64_t, uint64_t>> intervals;
  // The map iterates in offset order, so extents that meet merge into one interval: [0, 10) and
  // [10, 30) become [0, 30).
  for (const auto& [start, e] : known) {
    if (!intervals.empty() && intervals.back().second == start) {
      intervals.back().second += e.length;
    } else {
      intervals.emplace_back(start, start + e.length);
    }
  }
  Sample sample;
  uint64_t total = 0;
  for (const auto& [start, stop] : intervals) total += stop - start;
  if (total == 0) {
    return badInput(
        "check auto: no Write or Fill determines any byte of the result");
  }
  if (!haveOld) {
    // Evenly over the determined bytes.
    for (uint64_t k = 0; k < kMaxCheckRegions; ++k) {
      // Target k is floor(total * (2k + 1) / (2K)) for K = kMaxCheckRegions, split into quotient
      // and remainder so the product cannot overflow. For example, total 800 and K = 4 give 100,
      // 300, 500 and 700, counted through the intervals' bytes in order.
      uint64_t target = total / (2 * kMaxCheckRegions) * (2 * k + 1) +
                        total % (2 * kMaxCheckRegions) * (2 * k + 1) /
                            (2 * kMaxCheckRegions);
      for (const auto& [start, stop] : intervals) {
        if (target < stop - start) {
          sample.add(start + target);
          break;
        }
        target -= stop - start;
      }
    }
  } else {
    // Where old differs: a byte it holds otherwise, or lacks. Each
    // interval may give a sample, however close to the one before.
    uint64_t previousEnd = UINT64_MAX;
    for (const auto& [start, e] : known) {
      uint64_t stop = start + e.length;
      // Across adjoining extents the stride carries over; a new interval starts afresh, so each
      // may yield a sample.
      uint64_t from = start == previousEnd ? std::max(start, sample.next()) : start;
      previousEnd = stop;
      for (uint64_t q = from; q < stop;) {
        uint8_t want = e.kind == ExtentKind::Stored
                           ? script.data[e.from + (q - start)]
                           : e.value;
        // Bytes past OLD's end count as differing, since OLD lacks them.
        if (q >= oldSize || old[q] != want) {
          sample.add(q);
          // After a sample, the scan jumps to where the next one is allowed.
          q = std::max(q + 1, sample.next());
        } else {
          ++q;
        }
      }
    }
    if (sample.all().empty()) {
      return badInput(
          "check auto: the file already holds every byte the script's Writes "
          "and Fills set, so no region can tell it from the patched file");
    }
  }
  const std::vector<uint64_t>& samples = sample.all();
  size_t m = samples.size();
  size_t wanted = static_cast<size_t>(std::min<uint64_t>(kMaxCheckRegions, m));
  for (size_t k = 0; k < wanted; ++k) {
    // Picks K of the m samples at odd multiples of m / (2K): m = 10 and K = 4 pick indices 1, 3, 6
    // and 8.
    size_t pick = m == wanted ? k : (2 * k + 1) * m / (2 * wanted);
    uint64_t d = samples[pick];
    auto in = std::upper_bound(
        intervals.begin(), intervals.end(), d,
        [](uint64_t v, const std::pair<uint64_t, uint64_t>& i) {
          return v < i.first;
        });
    --in;
    // The region is centred on the sample where it can be, shifted to stay inside its interval,
    // and shorter when the interval is.
    uint64_t length = std::min(kCheckRegionLength, in->second - in->first);
    uint64_t start = d - in->first >= length / 2 ? d - length / 2 : in->first;
    start = std::min(start, in->second - length);
    bool overlaps = false;
    for (const CheckRegion& r : *regions) {
      if (start < r.offset + r.length && r.offset < start + length) overlaps = true;
    }
    // A region overlapping one already chosen is dropped, so fewer than K may result.
    if (overlaps) continue;
    regions->push_back(regionOf(known, script, start, length));
  }
  if (lastWritten != kNone) {
    addLastWrittenRegion(known, script, intervals, lastWritten, regions);
  }
  return okStatus();
}

// ---------------------------------------------------------------------------
// Assembling

void assembleContainer(const Script& script,
                       const std::vector<CheckRegion>& regions,
                       const ResultRecord* resultDigest,
                       std::vector<uint8_t>* container, CommandCounts* counts) {
  container->clear();
  ContainerWriter writer;
  writer.beginInMemory(container);
  // check auto expands in place to one Check per chosen region. Commands that are not Writes, and
  // Writes with an explicit op, go out as written.
  for (const ScriptCommand& sc : script.commands) {
    if (sc.checkAuto) {
      for (const CheckRegion& r : regions) {
        writer.check(r.offset, r.length, r.digest);
      }
      continue;
    }
    Command c = sc.command;
    if (!isWriteOp(c.op) || sc.explicitOp) {
      writer.command(c);
      continue;
    }
    // Pieces of at most kWriteBufferSize bytes; those after the first
    // continue with relative step 0.
    uint64_t left = c.length;
    bool relative = (c.op & WriteRelative) != 0;
    // A Write of 2 * kWriteBufferSize + 1 bytes becomes pieces of kWriteBufferSize,
    // kWriteBufferSize and 1 byte. The first keeps the target, and each piece's data starts past
    // the previous one.
    while (left > 0) {
      uint32_t piece =
          static_cast<uint32_t>(std::min<uint64_t>(left, kWriteBufferSize));
      c.op = writeOp(relative, c.offset, piece);
      c.length = piece;
      writer.command(c);
      c.data += piece;
      c.offset = 0;
      relative = true;
      left -= piece;
    }
  }
  // The result-digest record follows all commands; a null resultDigest leaves it out.
  if (resultDigest != nullptr) {
    writer.resultDigest(resultDigest->size, resultDigest->digest);
  }
  writer.finish();
  if (counts != nullptr) *counts = writer.counts();
}

namespace {

CommandStream streamOf(const std::vector<uint8_t>& container) {
  CommandStream s;
  // The commands sit between the header and the trailer, so both are cut off.
  s.bytes = container.data() + kHeaderSize;
  s.size = container.size() - kHeaderSize - kTrailerSize;
  return s;
}

const char* failureText(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::UnknownCommand: return "it meets an unknown command";
    case RunOutcome::Truncated: return "the command stream is cut short";
    case RunOutcome::WriteFailed:
      return "a command reaches past 16 TiB, where file systems end, or 2^63";
    default: return "it fails";
  }
}

// The script line of the command-th command of the assembled stream (from
// 1): check auto stands for the regions, a long Write for its pieces.
uint64_t lineOfCommand(const Script& script, uint64_t autoRegions,
                       uint64_t command) {
  // Counts the stream's commands as assembleContainer makes them. check auto counts as autoRegions
  // commands (possibly none), and a long Write without an op note as ceil(length /
  // kWriteBufferSize): kWriteBufferSize + 1 bytes counts as 2. An index past all of them yields
  // script.lines.
  uint64_t counted = 0;
  for (const ScriptCommand& sc : script.commands) {
    const Command& c = sc.command;
    uint64_t n = 1;
    if (sc.checkAuto) {
      n = autoRegions;
    } else if (isWriteOp(c.op) && !sc.explicitOp) {
      n = (c.length + kWriteBufferSize - 1) / kWriteBufferSize;
    }
    counted += n;
    if (command <= counted) return sc.line;
  }
  return script.lines;
}

// Both mappings are released when assembleScript returns, on any path.
struct Inputs {
  platform::Mapping script;
  platform::Mapping old;
  ~Inputs() {
    platform::unmapFile(&script);
    platform::unmapFile(&old);
  }
};

// What patching OLD with the assembled container gives: its result digest,
// after the checks that the patch must pass on OLD.
Status resultOnOld(const ScriptRequest& request, const Script& script,
                   const std::vector<CheckRegion>& regions,
                   const std::vector<uint8_t>& container,
                   const platform::Mapping& old, ResultRecord* result,
                   ScriptStats* stats) {
  // The patching of OLD is worked out from the assembled container in memory, before any patch
  // file exists.
  CommandStream stream = streamOf(container);
  PatchSource source;
  source.stream = stream;
  // Without a guard: the result it would record is what this finds.
  source.container = &container;
  PatchingRequest ask;
  ask.filePath = request.oldPath;
  ask.tempDirectory = request.tempDirectory;
  Patching patching;
  Status status = workOutPatching(source, old, ask, &patching);
  if (!status.ok()) return status;
  RunOutcome outcome = patching.run.outcome;
  // AlreadyPatched means OLD already matches the check block, so the patch would leave it
  // untouched.
  if (outcome == RunOutcome::AlreadyPatched) {
    return badInput(request.oldPath +
                    " holds every region of the script's check block: the "
                    "patch would take it for patched");
  }
  // With a temporary copy, the copy's outcome, size and digest are taken; in place, the digest is
  // computed from the run over OLD.
  if (patching.method == PatchingMethod::TemporaryCopy) {
    outcome = patching.copy.outcome;
    result->size = patching.copy.size;
    std::memcpy(result->digest, patching.copy.digest, kDigestSize);
  } else if (outcome == RunOutcome::Patched) {
    ResultDigest digest;
    digestResult(patching.run, stream, old, &digest);
    result->size = patching.run.size;
    std::memcpy(result->digest, digest.digest, kDigestSize);
  }
  if (outcome != RunOutcome::Patched) {
    return badInput("patching " + request.oldPath +
                    " would fail: " + failureText(outcome));
  }
  // findEarlyMatch looks for a command after which a stopped run would leave OLD passing every
  // check. Without allowUnsafe this is an error naming that command's line; otherwise the line is
  // kept in stats.
  EarlyMatch early;
  findEarlyMatch(stream, old, extentLimit(surveyStream(stream).commands),
                 &early);
  stats->stopPointsFollowed = early.followed;
  if (early.found) {
    uint64_t line = lineOfCommand(script, regions.size(), early.command);
    if (!request.allowUnsafe) {
      return badInput(
          request.scriptPath + ":" + std::to_string(line) +
          ": a run that stops in or after this command leaves " +
          request.oldPath +
          " holding every region of the check block while bytes are still "
          "to come, which the next run takes for patched: let a region "
          "watch the byte written last (check auto does where a Write or "
          "Fill ends the script)");
    }
    stats->earlyMatchLine = line;
  }
  // A script's own result digest is its last command, a Check whose length holds the result size;
  // both size and digest must equal what the run gave.
  if (script.hasResultDigest) {
    const Command& own = script.commands.back().command;
    if (own.length != result->size ||
        std::memcmp(own.digest, result->digest, kDigestSize) != 0) {
      char text[96];
      std::snprintf(text, sizeof text, ":%u: the result digest is not that of ",
                    script.commands.back().line);
      return badInput(request.scriptPath + text + request.oldPath + " patched");
    }
  }
  return okStatus();
}

// The engine applies the finished patch to a copy of OLD: it must give the
// result digest.
Status tryOnOld(const ScriptRequest& request, const std::string& patchPath,
                const platform::Mapping& old, const ResultRecord& result) {
  // Only the engine runs the finished patch at its temporary path, on a copy of OLD. Any other
  // outcome, size or digest is an internal error, with the engine's messages when there are some.
  PatchSource source;
  source.path = patchPath;
  PatchingRequest ask;
  ask.filePath = request.oldPath;
  ask.tempDirectory = request.tempDirectory;
  ask.engineOnly = true;
  Patching patching;
  Status status = workOutPatching(source, old, ask, &patching);
  if (!status.ok()) return status;
  const CopyRun& copy = patching.copy;
  if (copy.outcome == RunOutcome::Patched && copy.size == result.size &&
      std::memcmp(copy.digest, result.digest, kDigestSize) == 0) {
    return okStatus();
  }
  std::string message = "internal error: the engine's result on a copy of " +
                        request.oldPath + " is not the result digest";
  if (!copy.engineMessages.empty()) {
    message += "; the engine said: " + copy.engineMessages;
  }
  return internalError(message);
}

}  // namespace

// The container is first assembled without a result digest, because that digest is known only
// after running the container on OLD. The second assembly happens only when the script has no
// result digest of its own; it appends the record and changes no command.
Status assembleScript(const ScriptRequest& request, ScriptStats* stats) {
  *stats = ScriptStats{};
  bool haveOld = !request.oldPath.empty();
  PatchWriter patch;
  std::vector<std::string> inputs = {request.scriptPath, request.stubPath};
  if (haveOld) inputs.push_back(request.oldPath);
  // The PatchWriter is opened before any input is read; begin, the container write, finish and
  // commit follow in that order.
  Status status = patch.open(request.outputPath, request.stubPath, inputs);
  if (!status.ok()) return status;
  Inputs in;
  std::string error;
  if (!platform::mapFile(request.scriptPath, &in.script, &error) ||
      (haveOld && !platform::mapFile(request.oldPath, &in.old, &error))) {
    return ioError(error);
  }
  Script script;
  status = parseScript(in.script.data, in.script.size, request.scriptPath,
                       request.allowUnsafe, &script);
  if (!status.ok()) return status;
  stats->lines = script.lines;
  std::vector<CheckRegion> regions;
  if (script.hasCheckAuto) {
    status =
        chooseAutoRegions(script, in.old.data, in.old.size, haveOld, &regions);
    if (!status.ok()) return status;
  }
  stats->autoRegions = regions.size();
  std::vector<uint8_t> container;
  assembleContainer(script, regions, nullptr, &container, &stats->commands);

  ResultRecord result;
  if (haveOld) {
    status = resultOnOld(request, script, regions, container, in.old, &result,
                         stats);
    if (!status.ok()) return status;
    if (!script.hasResultDigest) {
      assembleContainer(script, regions, &result, &container,
                        &stats->commands);
    }
  }
  // A result digest is present when the script brings its own or OLD let one be computed; the size
  // comes from that Check's length or from the run.
  stats->resultDigest = script.hasResultDigest || haveOld;
  if (script.hasResultDigest) {
    stats->resultSize = script.commands.back().command.length;
  } else if (haveOld) {
    stats->resultSize = result.size;
  }
  stats->containerSize = container.size();

  // The guard: asked for, of OLD and its result; or the script's own, which
  // must be that one when OLD is known.
  GuardRecord guard;
  // With OLD, the guard is computed from OLD and its result, and a guard in the script must equal
  // it field for field. Without OLD, the script's guard is taken as it stands.
  if (haveOld) {
    guard.oldSize = in.old.size;
    sha256(in.old.data, static_cast<size_t>(in.old.size), guard.oldDigest);
    guard.newSize = result.size;
    std::memcpy(guard.newDigest, result.digest, kDigestSize);
    const GuardRecord& own = script.guard;
    if (script.hasGuard &&
        (own.oldSize != guard.oldSize || own.newSize != guard.newSize ||
         std::memcmp(own.oldDigest, guard.oldDigest, kDigestSize) != 0 ||
         std::memcmp(own.newDigest, guard.newDigest, kDigestSize) != 0)) {
      char text[96];
      std::snprintf(text, sizeof text, ":%u: the guard is not that of ",
                    script.guardLine);
      return badInput(request.scriptPath + text + request.oldPath + " and " +
                      request.oldPath + " patched");
    }
  } else {
    guard = script.guard;
  }
  // A script's guard is always written; one computed from OLD only when request.guard asks for it.
  bool guarded = script.hasGuard || (haveOld && request.guard);
  status = patch.begin();
  if (!status.ok()) return status;
  if (std::fwrite(container.data(), 1, container.size(), patch.stream()) !=
      container.size()) {
    return ioError("cannot write " + patch.temporaryPath());
  }
  status =
      patch.finish(container.size(), guarded ? &guard : nullptr, &stats->file);
  if (!status.ok()) return status;
  // Verification runs on the finished temporary file before commit, so a failure returns without
  // reaching commit.
  if (haveOld && request.verify) {
    status = tryOnOld(request, patch.temporaryPath(), in.old, result);
    if (!status.ok()) return status;
    stats->verified = true;
  }
  return patch.commit();
}
