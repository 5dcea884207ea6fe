/*
 * Writes a container out as script text through a caller-supplied sink and context pointer,
 * counting lines in facts. listPatch surveys the stream, then makes a first pass with a Notes rule
 * tracker. That pass learns whether any command breaks a writing rule and whether the listing
 * would assemble back exactly, both of which the header comments report. The header follows, then
 * a second pass with a fresh tracker that emits each command's scriptLine with its note. Text from
 * outside the stream, such as the file name and the ending description, goes through commentText
 * so each comment ends with its own line.
 */
#include "builder/script/listing.h"

#include <cstdio>
#include <cstring>

#include "builder/script/rules.h"

namespace {

std::string hexNumber(uint64_t v) {
  // 24 characters fit "0x", sixteen hexadecimal digits and the terminating NUL.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx",
                static_cast<unsigned long long>(v));
  return text;
}

std::string decimal(uint64_t v) {
  return std::to_string(static_cast<unsigned long long>(v));
}

bool printable(uint8_t b) { return b >= 0x20 && b <= 0x7E; }

// Runs of this many printable bytes read better as a string.
constexpr size_t kMinStringRun = 8;

// A byte that starts a run of at least kMinStringRun printable bytes is written with the whole run
// as one quoted string, escaping only '"' and '\\', which the lexer reads back. Any other byte
// becomes two upper-case digits. For example, "Hi" then 0x00 gives "48 69 00", because the 2-byte
// run is too short.
std::string writeData(const uint8_t* data, uint64_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(static_cast<size_t>(length) * 3);
  for (uint64_t i = 0; i < length;) {
    uint64_t run = 0;
    while (i + run < length && printable(data[i + run])) ++run;
    if (!out.empty()) out.push_back(' ');
    if (run >= kMinStringRun) {
      out.push_back('"');
      for (uint64_t k = i; k < i + run; ++k) {
        if (data[k] == '"' || data[k] == '\\') out.push_back('\\');
        out.push_back(static_cast<char>(data[k]));
      }
      out.push_back('"');
      i += run;
      continue;
    }
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
    ++i;
  }
  return out;
}

// Whether a script can give every value of the command: each below 2^63.
bool valuesFit(const Command& c) {
  // The lexer refuses numbers above kMaxPosition, so a command holding one cannot be written back
  // as it is. A Write's length is not checked here.
  switch (c.op) {
    case OpCheck:
    case OpFill:
      return c.offset <= kMaxPosition && c.length <= kMaxPosition;
    case OpMove:
      return c.source <= kMaxPosition && c.destination <= kMaxPosition &&
             c.length <= kMaxPosition;
    case OpResize:
      return c.size <= kMaxPosition;
    default:
      return !isWriteOp(c.op) || c.offset <= kMaxPosition;
  }
}

std::string commandsLine(const StreamSurvey& s) {
  const CommandCounts& n = s.counts;
  char text[256];
  // ", end 1" is added only when the stream ends with an End command.
  std::snprintf(text, sizeof text,
                "# commands: %llu: check %llu, move %llu, fill %llu, resize "
                "%llu, write %llu (%llu relative, %llu data bytes)%s",
                static_cast<unsigned long long>(s.commands),
                static_cast<unsigned long long>(n.checks),
                static_cast<unsigned long long>(n.moves),
                static_cast<unsigned long long>(n.fills),
                static_cast<unsigned long long>(n.resizes),
                static_cast<unsigned long long>(n.writes),
                static_cast<unsigned long long>(n.relativeWrites),
                static_cast<unsigned long long>(n.writtenBytes),
                s.ending == StreamEnding::End ? ", end 1" : "");
  return text;
}

// What each command breaks, the result digest exempt.
struct Notes {
  const StreamSurvey* survey;
  WritingRules rules;

  // rules.next runs before the result-digest test so the tracker sees every command in order. A
  // result digest is noted as such even if it breaks a rule. A value past 2^63 clears exact
  // without setting unsafe, and it hides any breach. The return is empty when nothing needs
  // noting.
  std::string next(const Command& c, uint64_t at, bool* unsafe, bool* exact) {
    Breach breach = rules.next(c);
    bool isResultDigest =
        survey->hasResultDigest && at == survey->resultDigestAt;
    if (isResultDigest) return "result digest";
    if (!valuesFit(c)) {
      *exact = false;
      return "a value at or past 2^63, which no script gives";
    }
    if (breach == Breach::None) return "";
    *unsafe = true;
    return std::string("unsafe: ") + breachText(breach);
  }
};

// The Unicode code point of the UTF-8 sequence at text[i], and its length;
// 0 when the bytes there are no valid, shortest sequence of one.
size_t decodeUtf8(const std::string& text, size_t i, uint32_t* point) {
  const uint8_t lead = static_cast<uint8_t>(text[i]);
  size_t length = lead < 0x80                    ? 1
                  : lead >= 0xC2 && lead <= 0xDF ? 2
                  : lead >= 0xE0 && lead <= 0xEF ? 3
                  : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                 : 0;
  // The size test keeps a truncated sequence at the end of text from reading past it.
  if (length == 0 || length > text.size() - i) return 0;
  // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four.
  uint32_t v = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    const uint8_t b = static_cast<uint8_t>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b & 0x3F);
  }
  static const uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // Overlong forms, values past 0x10FFFF and surrogates are refused. C0 80 gives 0, while E2 80 A8
  // gives 0x2028 with length 3.
  if (v < kSmallest[length] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    return 0;
  }
  *point = v;
  return length;
}

// Characters that break a line or turn text around where a listing is
// read: C1 controls (NEL among them), the line and paragraph separators,
// and the bidirectional embeddings, overrides and isolates.
bool breaksDisplay(uint32_t point) {
  return (point >= 0x80 && point <= 0x9F) || point == 0x2028 ||
         point == 0x2029 || (point >= 0x202A && point <= 0x202E) ||
         (point >= 0x2066 && point <= 0x2069);
}

}  // namespace

std::string commentText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const uint8_t b = static_cast<uint8_t>(text[i]);
    char escape[16];
    uint32_t point = 0;
    // point stays 0 for an invalid sequence, so it takes the \x branch and only its first byte is
    // escaped; decoding resumes at the next byte.
    size_t length = decodeUtf8(text, i, &point);
    if (point == '\n' || point == '\r' || point == '\t') {
      out += point == '\n' ? "\\n" : point == '\r' ? "\\r" : "\\t";
    } else if (length == 0 || point < 0x20 || point == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\x%02x", b);
      out += escape;
      length = 1;
    } else if (breaksDisplay(point)) {
      std::snprintf(escape, sizeof escape, "\\u%04x",
                    static_cast<unsigned>(point));
      out += escape;
    } else {
      // Valid sequences are copied unchanged, backslashes included.
      out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

std::string scriptLine(const Command& c) {
  if (isWriteOp(c.op)) {
    bool relative = (c.op & WriteRelative) != 0;
    // A relative Write shows its step in decimal after '+'; an absolute one shows its offset in
    // hexadecimal.
    std::string line =
        "write " + (relative ? "+" + decimal(c.offset) : hexNumber(c.offset)) +
        " " + writeData(c.data, c.length);
    uint8_t narrowest =
        writeOp(relative, c.offset, static_cast<uint32_t>(c.length));
    // The op note appears only when the stored op differs from what writeOp gives, so assembling
    // the plain line picks the same op byte.
    if (c.op != narrowest) {
      char op[16];
      std::snprintf(op, sizeof op, " op 0x%02x", c.op);
      line += op;
    }
    return line;
  }
  switch (c.op) {
    case OpCheck:
      return "check " + hexNumber(c.offset) + " " + decimal(c.length) + " " +
             hexText(c.digest, kDigestSize);
    case OpMove:
      return "move " + hexNumber(c.source) + " " + hexNumber(c.destination) +
             " " + decimal(c.length);
    case OpFill: {
      char value[8];
      std::snprintf(value, sizeof value, "0x%02x", c.value);
      return "fill " + hexNumber(c.offset) + " " + decimal(c.length) + " " +
             value;
    }
    case OpResize:
      return "resize " + decimal(c.size);
    // Ops with no script line, such as End, give an empty string.
    default:
      return "";
  }
}

void listPatch(const PatchFile& patch, const std::string& name, LineSink sink,
               void* context, ListingFacts* facts) {
  *facts = ListingFacts{};
  auto emit = [&](const std::string& line) {
    sink(line, context);
    ++facts->lines;
  };
  const StreamSurvey survey = surveyStream(patch.stream);
  // A first pass for what the header says about the whole.
  {
    // This pass must finish before the header is written, because the header reports facts->unsafe
    // and facts->exact.
    Notes notes{&survey, {}};
    CommandCursor cursor(patch.stream);
    Command c;
    while (cursor.next(&c) && c.op != OpEnd) {
      notes.next(c, cursor.at(), &facts->unsafe, &facts->exact);
    }
  }
  const PatchHeader& h = patch.header;
  std::vector<std::string> differences;
  if (packVersion(h) != kMaxSupportedVersion) {
    char text[64];
    std::snprintf(text, sizeof text, "version %u.%u.%u", h.versionMajor,
                  h.versionMinor, h.versionPatch);
    differences.push_back(text);
  }
  if (h.reserved != 0) differences.push_back("a reserved byte that is not 0");
  // The expected length is the header plus the stream, less any bytes after End.
  if (h.length != kHeaderSize + patch.stream.size - survey.trailingBytes) {
    differences.push_back("a length field that is not the container's");
  }
  if (survey.trailingBytes > 0) {
    differences.push_back(decimal(survey.trailingBytes) +
                          " bytes between End and the trailer");
  }
  if (survey.ending != StreamEnding::End) {
    differences.push_back("a command stream that breaks off: " +
                          commentText(describeEnding(survey)));
  }
  if (!differences.empty()) facts->exact = false;

  uint64_t containerSize = patch.location.end - patch.location.headerOffset;
  emit("# patchmaker script of " + commentText(name));
  uint64_t beforeContainer = patch.location.headerOffset;
  // The guard record sits just before the header, so it is subtracted to get the stub's size.
  if (patch.location.guarded) beforeContainer -= kGuardRecordSize;
  emit("# " + decimal(patch.view.size) + " bytes: a stub of " +
       decimal(beforeContainer) + " bytes, " +
       (patch.location.guarded ? "a guard record, " : "") +
       "and a container of " + decimal(containerSize) + " bytes");
  if (patch.location.signatureSize > 0) {
    emit("# then a signature: a certificate table of " +
         decimal(patch.location.signatureSize) +
         " bytes, which the script does not give back");
  }
  if (patch.location.guarded) {
    const GuardRecord& g = patch.location.guard;
    emit(
        "# the patch refuses every file but the one it was made for, and "
        "checks what it made:");
    emit("guard " + decimal(g.oldSize) + " " +
         hexText(g.oldDigest, kDigestSize) + " " + decimal(g.newSize) + " " +
         hexText(g.newDigest, kDigestSize));
  }
  emit(survey.checkBlock == 0
           ? std::string("# check block: none")
           : "# check block: " + decimal(survey.checkBlock) +
                 (survey.checkBlock == 1 ? " region" : " regions"));
  emit(survey.hasResultDigest
           ? "# result digest: " + hexText(survey.resultDigest, kDigestSize) +
                 " over " + decimal(survey.resultSize) + " bytes"
           : std::string("# result digest: none"));
  emit(commandsLine(survey));
  for (const std::string& d : differences) {
    emit("# the container has " + d +
         "; the script gives a container "
         "written by the rules");
  }
  if (facts->unsafe) {
    emit(
        "# commands marked unsafe break a writing rule: assemble with "
        "--allow-unsafe");
  }
  if (facts->exact) {
    emit(std::string("# create --script gives back this container") +
         (facts->unsafe ? " with --allow-unsafe" : ""));
  }

  // A fresh tracker starts the rules over for the emitting pass; its unsafe and exact outputs are
  // discarded because the header already holds them.
  Notes notes{&survey, {}};
  CommandCursor cursor(patch.stream);
  Command c;
  while (cursor.next(&c) && c.op != OpEnd) {
    bool unused = false;
    std::string note = notes.next(c, cursor.at(), &unused, &unused);
    std::string line = scriptLine(c);
    if (!note.empty()) line += "  # " + note;
    emit(line);
  }
  // Without End, the listing closes by saying why the stream broke off.
  if (survey.ending == StreamEnding::End) {
    emit("# end");
  } else {
    emit("# " + commentText(describeEnding(survey)) +
         ": nothing after it can be read");
  }
}
