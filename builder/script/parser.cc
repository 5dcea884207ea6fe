/*
 * Turns script text into a Script. parse splits the text into lines, skipping a leading UTF-8 byte
 * order mark, and hands each line to parseLine through a fresh ScriptLexer. parseLine reads one
 * command by its keyword and appends Write data and Check digests to the shared out->data, noting
 * where each begins. follow then runs the command through WritingRules before it is stored. A
 * guard line fills out->guard instead and is no command. After the last line, parse sets the data
 * pointers and decides whether a final Check is the result digest.
 */
#include "builder/script/parser.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "builder/script/lexer.h"
#include "builder/script/rules.h"

namespace {

// The commands of a script, line by line, each followed by the writing
// rules as it is read.
class Parser {
 public:
  Parser(const std::string& scriptName, bool allowUnsafe, Script* script)
      : name(scriptName), unsafe(allowUnsafe), out(script) {}

  bool parse(const char* text, uint64_t size, std::string* error);

 private:
  // One line.
  bool parseLine();
  bool parseWrite(ScriptCommand* sc);
  // The rules for a command just parsed.
  bool follow(ScriptCommand* sc);

  std::string name;
  bool unsafe;
  Script* out;
  std::string* error = nullptr;
  // Points at the current line's stack lexer only while parseLine runs; it is null between lines.
  ScriptLexer* lex = nullptr;  // the line being read
  // Counts lines from 1 as they are read and becomes out->lines.
  uint32_t line = 0;
  WritingRules rules;
  // True until the first command other than a Check passes follow; check auto is taken only while
  // it holds.
  bool checkBlockOpen = true;
  // A Check after other commands at offset 0, accepted if it stays the last
  // command: the result digest.
  bool pendingDigest = false;
  // Where the pending Check stood, so that a later command's failure is reported at that Check.
  uint32_t pendingLine = 0;
  uint32_t pendingColumn = 0;
};

bool Parser::parseWrite(ScriptCommand* sc) {
  Command& c = sc->command;
  lex->skipBlanks();
  // Noted before the sign, so that a refused backward step is reported at the sign.
  uint32_t targetColumn = lex->column();
  char sign = lex->takeSign();
  bool relative = sign != 0;
  bool backwards = sign == '-';
  if (relative && lex->atBreak()) {
    return lex->fail("expected a step right after the sign");
  }
  if (!lex->number(relative ? "a step" : "an offset", &c.offset)) return false;
  if (backwards) {
    // Only where the position is known can a step back be written as the
    // absolute offset it names.
    if (!unsafe || !rules.positionKnown() || c.offset > rules.positionAt()) {
      return lex->fail(targetColumn, breachText(Breach::StepBackwards), false);
    }
    // Example: with the position at 100, -30 becomes the absolute offset 70; a step of 101 is
    // refused.
    c.offset = rules.positionAt() - c.offset;
    relative = false;
  }
  // Only the offset is kept because out->data may reallocate as later lines append to it; parse
  // sets the pointer at the end.
  sc->dataAt = out->data.size();
  if (!lex->bytes(&out->data, &c.length)) return false;
  // The op is chosen with the length capped at kWriteBufferSize, while c.length keeps the full
  // count of bytes read.
  c.op = writeOp(
      relative, c.offset,
      static_cast<uint32_t>(std::min<uint64_t>(c.length, kWriteBufferSize)));
  if (!lex->atLineEnd()) {
    // "op", then the op byte.
    lex->takeWord("op", false);
    lex->skipBlanks();
    uint32_t opColumn = lex->column();
    uint64_t op = 0;
    if (!lex->number("an op byte", &op)) return false;
    // The given op must be a Write op whose relative bit matches the sign and whose width code
    // (bits 1 and 2) is at least the narrowest that holds the offset. Its length flag must allow
    // the length: up to kWriteBufferSize with WriteLen16, else 256. Example: 0x14 has width code
    // (0x14 >> 1) & 3 = 2.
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
      return lex->fail(opColumn, text, false);
    }
    c.op = static_cast<uint8_t>(op);
    sc->explicitOp = true;
  }
  return lex->expectEnd();
}

bool Parser::follow(ScriptCommand* sc) {
  const Command& c = sc->command;
  // Reaching here means a command follows a pending Check at offset 0, so that Check is no result
  // digest; without allowUnsafe the failure points at that Check.
  if (pendingDigest && !unsafe) {
    return lex->failOn(pendingLine, pendingColumn,
                       breachText(Breach::CheckAfterCommands));
  }
  pendingDigest = false;
  // check auto belongs in the leading block of Checks and is refused after any other command, even
  // with allowUnsafe.
  if (sc->checkAuto && !checkBlockOpen) {
    return lex->fail(sc->column,
                     "expected check auto in the check block at the start",
                     false);
  }
  Breach breach = rules.next(c);
  if (c.op != OpCheck) checkBlockOpen = false;
  // Held back rather than refused, even without allowUnsafe: it stands only if no command follows,
  // which the next call or the end of parse decides.
  if (breach == Breach::CheckAfterCommands && c.offset == 0) {
    // The result digest, if nothing follows.
    pendingDigest = true;
    pendingLine = sc->line;
    pendingColumn = sc->column;
    return true;
  }
  if (breach != Breach::None && !unsafe) {
    return lex->fail(sc->column, breachText(breach), false);
  }
  return true;
}

bool Parser::parseLine() {
  if (lex->atLineEnd()) return true;
  ScriptCommand sc;
  sc.line = line;
  sc.column = lex->column();
  // Marked so that an unknown keyword can be reported from where the word began.
  const char* word = lex->mark();
  std::string keyword = lex->keyword();
  Command& c = sc.command;
  if (keyword == "write") {
    if (!parseWrite(&sc)) return false;
  } else if (keyword == "fill") {
    c.op = OpFill;
    uint64_t value = 0;
    if (!lex->number("an offset", &c.offset) ||
        !lex->number("a length", &c.length) ||
        !lex->number("a byte value", &value)) {
      return false;
    }
    // Numbers above 255 are refused rather than truncated to a byte.
    if (value > 0xFF) {
      return lex->fail(sc.column, "expected a fill value of 0 to 255", false);
    }
    c.value = static_cast<uint8_t>(value);
    if (!lex->expectEnd()) return false;
  } else if (keyword == "move") {
    c.op = OpMove;
    if (!lex->number("a source offset", &c.source) ||
        !lex->number("a destination offset", &c.destination) ||
        !lex->number("a length", &c.length) || !lex->expectEnd()) {
      return false;
    }
  } else if (keyword == "resize") {
    c.op = OpResize;
    if (!lex->number("a size", &c.size) || !lex->expectEnd()) return false;
  } else if (keyword == "check") {
    c.op = OpCheck;
    lex->skipBlanks();
    if (lex->takeWord("auto", true)) {
      // At most one check auto per script, tracked on the Script itself.
      if (out->hasCheckAuto) {
        return lex->fail(sc.column, "expected check auto once", false);
      }
      sc.checkAuto = true;
      out->hasCheckAuto = true;
      if (!lex->expectEnd()) return false;
    } else {
      sc.dataAt = out->data.size();
      if (!lex->number("an offset or auto", &c.offset) ||
          !lex->number("a length", &c.length) || !lex->digest(&out->data) ||
          !lex->expectEnd()) {
        return false;
      }
    }
  } else if (keyword == "guard") {
    // Not a command: the record before the container.
    if (out->hasGuard)
      return lex->fail(sc.column, "expected guard once", false);
    GuardRecord& g = out->guard;
    size_t at = out->data.size();
    if (!lex->number("the size of the file the patch is for", &g.oldSize) ||
        !lex->digest(&out->data) ||
        !lex->number("the size of the patched file", &g.newSize) ||
        !lex->digest(&out->data) || !lex->expectEnd()) {
      return false;
    }
    // The two digests were read into out->data only to parse them. They are copied into the record
    // and the data is cut back to its size before this line, so the guard leaves no bytes there.
    std::memcpy(g.oldDigest, out->data.data() + at, kDigestSize);
    std::memcpy(g.newDigest, out->data.data() + at + kDigestSize, kDigestSize);
    out->data.resize(at);
    out->hasGuard = true;
    out->guardLine = sc.line;
    // Returns before follow: the guard meets no writing rule and is not stored among the commands.
    return true;
  } else {
    lex->reset(word);
    return lex->fail(
        "expected a command: write, fill, move, resize, check or "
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
  while (at < stop) {
    ++line;
    // The last line may lack a newline; it then runs to the end of the text.
    const char* newline = static_cast<const char*>(
        std::memchr(at, '\n', static_cast<size_t>(stop - at)));
    ScriptLexer lexer(name, line, at, newline != nullptr ? newline : stop,
                      error);
    lex = &lexer;
    bool ok = parseLine();
    lex = nullptr;
    if (!ok) return false;
    at = newline != nullptr ? newline + 1 : stop;
  }
  out->lines = line;
  // A Check after the commands stands as the result digest when it is last.
  out->hasResultDigest = pendingDigest;
  // With allowUnsafe any following command clears pendingDigest. The result digest is therefore
  // read from the last command: a Check, not check auto, at offset 0, once the check block has
  // closed.
  if (!out->commands.empty() && unsafe) {
    const ScriptCommand& last = out->commands.back();
    out->hasResultDigest = last.command.op == OpCheck && !last.checkAuto &&
                           last.command.offset == 0 && !checkBlockOpen;
  }
  // Pointers are set only now, when out->data has stopped growing and can no longer move.
  for (ScriptCommand& sc : out->commands) {
    if (isWriteOp(sc.command.op))
      sc.command.data = out->data.data() + sc.dataAt;
    if (sc.command.op == OpCheck && !sc.checkAuto) {
      sc.command.digest = out->data.data() + sc.dataAt;
    }
  }
  return true;
}

}  // namespace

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
