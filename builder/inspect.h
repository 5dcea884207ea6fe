// Reading a patch back: where its container sits, the header, the check
// block, and every command, with bounds checked at each step.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "builder/emit.h"

struct ParsedCommand {
  uint64_t at = 0;  // offset of the op byte in the container
  Command command;  // a Check's digest and a Write's data are not kept
  uint8_t digest[kDigestSize] = {};  // a Check's
  bool inCheckBlock = false;
};

struct PatchSummary {
  uint64_t fileSize = 0;
  uint64_t stubSize = 0;
  uint64_t containerSize = 0;  // trailer value
  uint8_t version[3] = {};
  uint8_t reserved = 0;
  uint64_t lengthField = 0;
  std::vector<ParsedCommand> checkBlock;
  CommandCounts counts;
  uint64_t commands = 0;  // End included
  uint64_t trailingBytes = 0;  // between End and the trailer
  // The result digest: a Check at offset 0 outside the check block as the
  // last command before End, over the whole patched file.
  bool hasResultDigest = false;
  uint64_t resultSize = 0;
  uint8_t resultDigest[kDigestSize] = {};
};

// commands, when not null, receives every command in stream order.
bool inspectPatch(const std::string& path, PatchSummary* summary,
                  std::vector<ParsedCommand>* commands, std::string* error);
