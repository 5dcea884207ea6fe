/*
 * Describes in words what each Breach expects instead, and follows the writing rules one command
 * at a time. Checks keep the check block open and leave the position unknown, and any other
 * command closes the block. stepCommand advances the tracked position, and next returns the rule
 * the command breaks.
 */
#include "builder/script/rules.h"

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
  // Reached only for a value outside the named cases.
  return "";
}

Breach WritingRules::next(const Command& c) {
  if (c.op == OpCheck) {
    if (!checkBlock) return Breach::CheckAfterCommands;
    position.known = false;
    unknownBecause = Breach::RelativeAfterCheckBlock;
    return Breach::None;
  }
  checkBlock = false;
  const Effect e = stepCommand(c, &position);
  // PastTop when stepCommand reports that the patcher would fail; for a Write, an unplaced
  // position outranks it.
  Breach breach = e.fails ? Breach::PastTop : Breach::None;
  if (isWriteOp(c.op)) {
    // A Write that could not be placed gets the reason its position was lost, such as
    // RelativeAfterMove after a Move.
    if (!e.placed) breach = unknownBecause;
    sawWrite = true;
    unknownBecause = Breach::RelativeAfterCheckBlock;
    return breach;
  }
  if (c.op == OpMove) {
    // An earlier PastTop is kept over MoveAfterWrite.
    if (breach == Breach::None && sawWrite) breach = Breach::MoveAfterWrite;
    // Where a Move leaves the position depends on its chunking: a script
    // does not count on it.
    position.known = false;
    unknownBecause = Breach::RelativeAfterMove;
  }
  return breach;
}
