/*
 * Reads one script line left to right through the single cursor p. Failing methods write
 * "name:line:column: expected ..." into the caller's string and return false, so a caller can
 * return the result directly. Most failures first move p back to the offending token so the column
 * points at it. Numbers are capped at kMaxPosition while they are read. Bytes from hexadecimal
 * pairs and C-escaped strings are appended to the caller's shared data vector. Blanks and '#'
 * decide where a token or the line ends.
 */
#include "builder/script/lexer.h"

#include <cstdio>
#include <cstring>

#include "engine/container.h"

namespace {

// '\r' counts as a blank, so a trailing carriage return is skipped like a space.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// -1 for a non-digit is what callers test to tell whether a hexadecimal digit stands there.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void ScriptLexer::skipBlanks() {
  while (p < end && isBlank(*p)) ++p;
}

bool ScriptLexer::atLineEnd() {
  skipBlanks();
  // A '#' after any blanks ends the line, so everything past it is comment.
  return p == end || *p == '#';
}

bool ScriptLexer::atBreak() const { return p == end || isBlank(*p); }

std::string ScriptLexer::keyword() {
  const char* word = p;
  while (p < end && *p >= 'a' && *p <= 'z') ++p;
  std::string out(word, p);
  // A lower-case word glued to something else, as in "write1", is rejected whole: the cursor
  // rewinds and the result is empty. "Write" also gives an empty word, since 'W' stops the loop at
  // once.
  if (p < end && !isBlank(*p) && *p != '#') {
    p = word;
    out.clear();
  }
  return out;
}

bool ScriptLexer::takeWord(const char* word, bool commentEnds) {
  size_t n = std::strlen(word);
  if (static_cast<size_t>(end - p) < n || std::memcmp(p, word, n) != 0) {
    return false;
  }
  const char* after = p + n;
  // With commentEnds, "auto#x" matches "auto"; without it, the '#' makes the match fail and p
  // stays put.
  if (after != end && !isBlank(*after) && !(commentEnds && *after == '#')) {
    return false;
  }
  p = after;
  return true;
}

char ScriptLexer::takeSign() {
  if (p == end || (*p != '+' && *p != '-')) return 0;
  return *p++;
}

bool ScriptLexer::expectEnd() {
  if (atLineEnd()) return true;
  return fail("expected the end of the line or a # comment");
}

bool ScriptLexer::failOn(uint32_t otherLine, uint32_t at,
                         const std::string& expected) {
  // The line number stays changed after this, so later messages on this lexer also report
  // otherLine.
  line = otherLine;
  return fail(at, expected, false);
}

std::string ScriptLexer::found() const {
  if (p == end || *p == '#') return "the end of the line";
  const char* q = p;
  while (q < end && !isBlank(*q) && q - p < 24) ++q;
  return "\"" + std::string(p, q) + (q < end && !isBlank(*q) ? "...\"" : "\"");
}

bool ScriptLexer::fail(uint32_t at, const std::string& expected,
                       bool showFound) {
  char where[64];
  std::snprintf(where, sizeof where, ":%u:%u: ", line, at);
  *error = name + where + expected;
  if (showFound) *error += ", found " + found();
  return false;
}

bool ScriptLexer::number(const char* what, uint64_t* value) {
  skipBlanks();
  const char* start = p;
  uint64_t v = 0;
  bool any = false;
  bool tooBig = false;
  // 0x counts only with a hexadecimal digit after it. "0xg" falls to decimal, reads the 0, and is
  // then refused because 'x' follows it.
  if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') &&
      hexValue(p[2]) >= 0) {
    p += 2;
    for (int d; p < end && (d = hexValue(*p)) >= 0; ++p) {
      // tooBig is tested before the shift and never cleared, so later digits that wrap v cannot
      // hide the overflow. All digits are still consumed so the error covers the whole token.
      if (v > (kMaxPosition >> 4)) tooBig = true;
      v = (v << 4) | static_cast<uint64_t>(d);
      any = true;
    }
  } else {
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
      uint64_t d = static_cast<uint64_t>(*p - '0');
      // This is the condition under which v * 10 + d would pass kMaxPosition, tested without
      // overflowing.
      if (v > (kMaxPosition - d) / 10) tooBig = true;
      v = v * 10 + d;
      any = true;
    }
  }
  // A number glued to other characters, such as "12ab", is no number.
  if (any && p < end && !isBlank(*p) && *p != '#') any = false;
  if (!any) {
    p = start;
    return fail(std::string("expected ") + what +
                " (decimal or 0x hexadecimal)");
  }
  // This also catches a hexadecimal value that passes kMaxPosition only on its last digit.
  if (tooBig || v > kMaxPosition) {
    p = start;
    return fail(std::string("expected ") + what + " below 2^63");
  }
  *value = v;
  return true;
}

bool ScriptLexer::string(std::vector<uint8_t>* data, uint64_t* count) {
  // The column is taken at the opening quote, so an unclosed string is reported where it began.
  uint32_t opening = column();
  ++p;  // the opening quote
  while (p < end && *p != '"') {
    uint8_t byte = static_cast<uint8_t>(*p);
    if (*p != '\\') {
      data->push_back(byte);
      ++p;
      ++*count;
      continue;
    }
    const char* escape = p++;
    // A backslash as the line's last character ends the loop, and the unclosed-quote error
    // follows.
    if (p == end) break;
    char e = *p++;
    switch (e) {
      case 'n':
        byte = '\n';
        break;
      case 't':
        byte = '\t';
        break;
      case 'r':
        byte = '\r';
        break;
      case 'a':
        byte = '\a';
        break;
      case 'b':
        byte = '\b';
        break;
      case 'f':
        byte = '\f';
        break;
      case 'v':
        byte = '\v';
        break;
      case 'e':
        byte = 0x1B;
        break;
      case '\\':
      case '"':
      case '\'':
      case '?':
        byte = static_cast<uint8_t>(e);
        break;
      // Unlike C, \x takes at most two digits: "\x414" gives 0x41 and then the character '4'.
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
        // An octal escape takes up to three digits. "\0" gives a zero byte, and "\400" (256) is
        // refused.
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
        return fail(
            "expected a C escape (\\n \\t \\r \\0 \\xHH \\\\ \\\" ...)");
    }
    data->push_back(byte);
    ++*count;
  }
  if (p == end) {
    return fail(opening, "expected a closing \" before the end of the line",
                false);
  }
  ++p;  // the closing quote
  return true;
}

bool ScriptLexer::bytes(std::vector<uint8_t>* data, uint64_t* count) {
  *count = 0;
  for (;;) {
    if (atLineEnd()) break;
    if (*p == '"') {
      if (!string(data, count)) return false;
      continue;
    }
    // "op" followed by a blank or the end stops the data, leaving the op note to the caller. No
    // hex pair can begin with 'o', so this cannot swallow data.
    if (end - p >= 2 && p[0] == 'o' && p[1] == 'p' &&
        (end - p == 2 || isBlank(p[2]))) {
      break;  // the op note
    }
    int high = hexValue(*p);
    int low = end - p >= 2 ? hexValue(p[1]) : -1;
    // A pair must be followed by a blank, the end, '#' or a quote: "EB05" is refused, while EB
    // directly followed by a quoted string is allowed.
    bool pair = high >= 0 && low >= 0 &&
                (end - p == 2 || isBlank(p[2]) || p[2] == '#' || p[2] == '"');
    if (!pair) {
      return fail(
          "expected hexadecimal byte pairs separated by blanks or a quoted "
          "string");
    }
    data->push_back(static_cast<uint8_t>(high * 16 + low));
    ++*count;
    p += 2;
  }
  // The count is zero when the line ends at once or the op note comes first.
  if (*count == 0) return fail("expected at least one byte to write");
  return true;
}

bool ScriptLexer::digest(std::vector<uint8_t>* data) {
  skipBlanks();
  const char* q = p;
  while (q < end && hexValue(*q) >= 0) ++q;
  // Exactly 2 * kDigestSize digits, ending at a blank, a comment or the end; on failure p stays
  // after the skipped blanks.
  if (q - p != 2 * static_cast<long>(kDigestSize) ||
      (q < end && !isBlank(*q) && *q != '#')) {
    return fail("expected a SHA-256 digest of 64 hexadecimal digits");
  }
  for (; p < q; p += 2) {
    data->push_back(static_cast<uint8_t>(hexValue(p[0]) * 16 + hexValue(p[1])));
  }
  return true;
}
