// The writing rules every container follows (builder/script/grammar.h):
// what a script may say without --allow-unsafe, and what a listing marks
// unsafe.
#pragma once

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
