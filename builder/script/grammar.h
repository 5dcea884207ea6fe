// Patches as text: the script form of a command stream, one command a
// line. create --script assembles a script into a container
// (builder/script/assemble.h); inspect --list writes one from any container
// (builder/script/listing.h), which assembles back into the same container
// byte for byte. kScriptGrammar below is the form's one description:
// patchmaker create --help prints it, and the README and the man page point
// to it.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/container.h"

inline constexpr char kScriptGrammar[] =
    "Scripts: one command a line; numbers decimal or 0x hexadecimal, each\n"
    "below 2^63; # starts a comment; End is implied.\n"
    "  write OFFSET BYTES [op OP]     an absolute Write\n"
    "  write +STEP BYTES [op OP]      a relative Write: STEP bytes past the\n"
    "                                 end of the previous operation\n"
    "  fill OFFSET LENGTH VALUE\n"
    "  move SOURCE DESTINATION LENGTH\n"
    "  resize SIZE\n"
    "  check OFFSET LENGTH DIGEST     DIGEST: the SHA-256 of the region's\n"
    "                                 patched content, 64 hexadecimal digits\n"
    "  check auto                     up to four regions of at most 256 bytes\n"
    "                                 that the script's Writes and Fills set,\n"
    "                                 one on the last byte a final Write or\n"
    "                                 Fill writes\n"
    "  guard OLD_SIZE OLD_DIGEST NEW_SIZE NEW_DIGEST\n"
    "                                 not a command: the guard record; the\n"
    "                                 patch refuses every file but OLD and\n"
    "                                 checks that it made NEW\n"
    "BYTES are hexadecimal byte pairs separated by blanks (EB 05), double-\n"
    "quoted strings with C escapes (\"Hi\\x00\"), or several of those in a\n"
    "row. OP keeps a Write's op byte where it is wider than the narrowest for\n"
    "its mode, offset and length, as listings note it.\n"
    "The writing rules: Checks stand first (the check block), except one at\n"
    "offset 0 as the last command (the result digest); Moves stand before\n"
    "the first Write; the first Write after the check block or a Move is\n"
    "absolute; steps only go forward; no range reaches 2^63. What breaks a\n"
    "rule is refused with SCRIPT:LINE:COLUMN: and what was expected, unless\n"
    "--allow-unsafe. Writes over 65536 bytes are split into relative pieces\n"
    "with step 0.\n";

// One line of a parsed script that does something.
struct ScriptCommand {
  bool checkAuto = false;
  // Write: op as given or the narrowest for the first piece; offset the
  // absolute offset or the step; length the whole data (any length: longer
  // than kWriteBufferSize without an explicit op, it is split). Check: the
  // digest. Pointers are set once parsing ends; data counts from there.
  Command command;
  uint64_t dataAt = 0;  // offset of a Write's data or a Check's digest in data
  bool explicitOp = false;
  uint32_t line = 0;
  uint32_t column = 0;
};

// A parsed script.
struct Script {
  std::vector<ScriptCommand> commands;
  std::vector<uint8_t> data;  // Write data and Check digests
  // The last command is the result digest: a Check at offset 0 outside the
  // check block.
  bool hasResultDigest = false;
  bool hasCheckAuto = false;
  // A guard line: the record to write before the container.
  bool hasGuard = false;
  uint32_t guardLine = 0;
  GuardRecord guard;
  uint64_t lines = 0;
};
