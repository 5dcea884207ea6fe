// The words of one script line (builder/script/grammar.h): keywords,
// numbers, bytes, digests; and where an error stands, as
// "name:line:column: what was expected, found ...".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ScriptLexer {
 public:
  // The line [start, end) of the script called name; failures write their
  // message to error.
  ScriptLexer(const std::string& scriptName, uint32_t number, const char* start,
              const char* stop, std::string* failure)
      : name(scriptName),
        line(number),
        lineStart(start),
        p(start),
        end(stop),
        error(failure) {}

  void skipBlanks();
  // Only blanks, or blanks and a comment, remain.
  bool atLineEnd();
  uint32_t column() const { return static_cast<uint32_t>(p - lineStart) + 1; }

  // Where the cursor stands, to come back to for an error.
  const char* mark() const { return p; }
  void reset(const char* at) { p = at; }

  // The lower-case word at the cursor; empty when what stands there is no
  // word ended by a blank, a comment or the end.
  std::string keyword();
  // Takes word when it stands at the cursor, ended by a blank or the end
  // (or a comment, with commentEnds).
  bool takeWord(const char* word, bool commentEnds);
  // Takes a sign (+ or -): '+', '-', or 0 when none stands there.
  char takeSign();
  // A blank or the end stands at the cursor.
  bool atBreak() const;

  // A decimal or 0x hexadecimal number below 2^63; what names it in the
  // error.
  bool number(const char* what, uint64_t* value);
  // Hexadecimal byte pairs and quoted strings, up to the end of the line or
  // an op note; at least one byte. count receives how many.
  bool bytes(std::vector<uint8_t>* data, uint64_t* count);
  // 64 hexadecimal digits.
  bool digest(std::vector<uint8_t>* data);
  bool expectEnd();

  // The failure: expected at the cursor, with what stands there.
  bool fail(const std::string& expected) {
    return fail(column(), expected, true);
  }
  bool fail(uint32_t at, const std::string& expected, bool showFound);
  // A failure on an earlier line, without what stood there.
  bool failOn(uint32_t otherLine, uint32_t at, const std::string& expected);

 private:
  bool string(std::vector<uint8_t>* data, uint64_t* count);
  // The token at p, as the error shows it.
  std::string found() const;

  const std::string& name;
  uint32_t line;
  const char* lineStart;
  const char* p;
  const char* end;
  std::string* error;
};
