/*
 * Maps one decoded command to its Effect and moves the shared TargetPosition past it; every
 * failure goes through failing, which forgets the position.
 */
#include "engine/effects.h"

namespace {

Effect failing(Effect e, TargetPosition* position) {
  e.fails = true;
  position->known = false;
  return e;
}

}  // namespace

Effect stepCommand(const Command& c, TargetPosition* position) {
  Effect e;
  if (isWriteOp(c.op)) {
    e.kind = EffectKind::Write;
    e.length = c.length;
    e.start = c.offset;
    if (c.op & WriteRelative) {
      // From an unknown position the landing place is unknowable: start stays the raw step and the
      // position stays unknown.
      if (!position->known) {
        e.placed = false;
        return e;
      }
      if (!staysBelowTop(position->at, c.offset)) {
        e.start = position->at + c.offset;
        return failing(e, position);
      }
      e.start = position->at + c.offset;
    }
    if (!staysBelowTop(e.start, e.length)) return failing(e, position);
    *position = TargetPosition{true, e.start + e.length};
    return e;
  }
  switch (c.op) {
    case OpEnd:
      e.kind = EffectKind::End;
      break;
    case OpMove:
      // A self-move or empty length stays Nothing and leaves the position untouched.
      if (c.source == c.destination || isEmptyLength(c.length)) break;
      e.kind = EffectKind::Move;
      e.source = c.source;
      e.start = c.destination;
      e.length = c.length;
      // For the position set below: an upward Move of 0x180000 bytes ends its last, lowest chunk
      // at destination + 0x80000.
      if (!staysBelowTop(c.source, c.length) ||
          !staysBelowTop(c.destination, c.length)) {
        return failing(e, position);
      }
      // Downward lowest chunk first, upward highest first: the last chunk
      // written ends the range, or is the lowest one.
      *position = TargetPosition{
          true, c.source > c.destination
                    ? c.destination + c.length
                    : c.destination + (c.length - 1) % kChunkSize + 1};
      break;
    case OpFill: {
      // An empty Fill still sets the position, to its offset, since its length becomes 0.
      bool empty = isEmptyLength(c.length);
      e.kind = empty ? EffectKind::Nothing : EffectKind::Fill;
      e.start = c.offset;
      e.length = empty ? 0 : c.length;
      if (!staysBelowTop(e.start, e.length)) return failing(e, position);
      *position = TargetPosition{true, e.start + e.length};
      break;
    }
    case OpResize:
      e.kind = EffectKind::Resize;
      e.size = c.size;
      // A Resize changes no position, whatever the size.
      if (c.size > kMaxPosition) return failing(e, position);
      break;
    default:  // a Check outside the check block: passed over
      break;
  }
  return e;
}
