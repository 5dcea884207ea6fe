// Stream positioning that behaves like msvcrt's, for platform::
// setStreamPositioning: the flush inside a positioning is made and its
// result dropped (a failure stays only in the stream's error indicator, and
// the buffer is emptied either way), and the positioning itself succeeds. A
// relative positioning counts from the position before the flush.
#pragma once

#include <cstdint>
#include <cstdio>

inline bool positionLikeMsvcrt(FILE* stream, int64_t offset, int origin) {
  if (origin == SEEK_CUR) {
    offset += ftello(stream);
    origin = SEEK_SET;
  }
  std::fflush(stream);
  return fseeko(stream, static_cast<off_t>(offset), origin) == 0;
}
