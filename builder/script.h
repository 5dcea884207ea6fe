// Patches as text. A script holds a command stream, one command a line;
// create --script assembles it into a container, inspect --list writes one
// from any container (builder/listing.h).
//
//   write OFFSET BYTES [op OP]   absolute Write
//   write +STEP BYTES [op OP]    relative Write: STEP bytes past the end of
//                                the previous operation
//   fill OFFSET LENGTH VALUE
//   move SOURCE DESTINATION LENGTH
//   resize SIZE
//   check OFFSET LENGTH DIGEST   DIGEST: 64 hexadecimal digits
//   check auto                   regions the script's Writes and Fills
//                                determine, with their digests
//   guard OLD_SIZE OLD_DIGEST NEW_SIZE NEW_DIGEST
//                                not a command: the guard record before the
//                                container (engine/container.h); the patch
//                                refuses every file but one of OLD_SIZE
//                                bytes with OLD_DIGEST, and checks that it
//                                made NEW_SIZE bytes with NEW_DIGEST
//
// Numbers are decimal or 0x hexadecimal, each below 2^63; # starts a
// comment; End is implied. BYTES are hexadecimal byte pairs separated by
// blanks (EB 05), double-quoted strings with C escapes ("Hi\x00"), or
// several of those in a row. OP is a Write's op byte, given where it is not
// the narrowest for the Write's mode, offset and length (listings note it so
// that the container comes back byte for byte).
//
// A script is assembled by the writing rules of every container: narrowest
// fields, Writes over 65536 bytes split into relative pieces with step 0.
// What breaks a rule (Breach) is refused with its line and column, unless
// unsafe scripts are allowed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "builder/checkblock.h"
#include "builder/emit.h"
#include "builder/patchfile.h"
#include "builder/status.h"
#include "engine/container.h"
#include "engine/effects.h"

enum class Breach {
  None,
  CheckAfterCommands,  // a Check after other commands, not the result digest
  MoveAfterWrite,
  RelativeAfterCheckBlock,  // where the position depends on the file
  RelativeAfterMove,        // where it depends on the Move's chunking
  StepBackwards,
  PastTop,  // a range that reaches 2^63, where the patcher fails
};

// What the rule expects instead, in words.
const char* breachText(Breach breach);

// The writing rules, followed command by command. Checks outside the check
// block are reported as CheckAfterCommands: whether one is the result
// digest (offset 0, the last command) only its caller can know.
class WritingRules {
 public:
  // A Write counts with its whole data, however it is split.
  Breach next(const Command& command);
  bool positionKnown() const { return position.known; }
  uint64_t positionAt() const { return position.at; }

 private:
  bool checkBlock = true;
  bool sawWrite = false;
  // 0 until a check block leaves it to the file (engine/effects.h).
  TargetPosition position;
  Breach unknownBecause = Breach::None;
};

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

// Reads a script. A failure's message is "name:line:column: what was
// expected" (and what stood there).
Status parseScript(const uint8_t* text, uint64_t size, const std::string& name,
                   bool allowUnsafe, Script* script);

// The regions check auto stands for: up to kMaxCheckRegions of at most
// kCheckRegionLength bytes, on bytes that the script's Writes and Fills
// determine whatever the file, spread over them; with old, only on bytes
// where old differs, so that old is never taken for patched. Where no Move
// or Resize follows the last Write or Fill, one region ends on the last
// byte it writes, so that a run that stops before it is not taken for
// patched where the file held another byte there. Fails when there are
// none, or a Write's position depends on the file.
Status chooseAutoRegions(const Script& script, const uint8_t* old,
                         uint64_t oldSize, bool haveOld,
                         std::vector<CheckRegion>* regions);

// The container (header, stream, trailer) of a parsed script, check auto
// standing for regions; with resultDigest, the result digest is added
// after the commands.
struct ResultRecord {
  uint64_t size = 0;
  uint8_t digest[kDigestSize] = {};
};
void assembleContainer(const Script& script,
                       const std::vector<CheckRegion>& regions,
                       const ResultRecord* resultDigest,
                       std::vector<uint8_t>* container, CommandCounts* counts);

struct ScriptRequest {
  std::string scriptPath;
  std::string outputPath;
  std::string stubPath;
  // With oldPath: check auto keeps to bytes where OLD differs, the result
  // digest is that of OLD patched, a patch whose check block holds at a
  // stop point of a run on OLD with bytes still to come is refused (unless
  // unsafe scripts are allowed), and (with verify) the patch is applied to
  // a temporary copy of OLD with the engine, which must give that result.
  std::string oldPath;
  bool allowUnsafe = false;
  bool verify = true;
  // With oldPath: a guard record of OLD and the result (a guard line of the
  // script's own must be that one).
  bool guard = false;
  // Where the verification copy goes; empty means the system's temporary
  // directory.
  std::string tempDirectory;
};

struct ScriptStats {
  uint64_t lines = 0;
  CommandCounts commands;
  uint64_t autoRegions = 0;
  bool resultDigest = false;
  uint64_t resultSize = 0;
  uint64_t containerSize = 0;
  PatchFileFacts file;  // the layout of the patch written
  bool verified = false;
  // With OLD: whether every stop point of a run on OLD was followed, and
  // (allowed unsafe scripts only) the line of the command after which a
  // run that stops leaves OLD taken for patched while bytes are still to
  // come; 0 for none.
  bool stopPointsFollowed = false;
  uint64_t earlyMatchLine = 0;
};

// Writes PATCH (the stub and the assembled container) as PatchWriter writes
// every patch (builder/patchfile.h): on failure no PATCH was written.
Status assembleScript(const ScriptRequest& request, ScriptStats* stats);
