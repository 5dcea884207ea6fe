// The names the index, the suffix sort and the literals read their inputs
// by; the rest of the builder uses platform/files.h directly, which these
// are.
#pragma once

#include <cstdint>

#include "platform/files.h"

using FileView = platform::Mapping;

inline void releaseView(const FileView& view, uint64_t offset,
                        uint64_t length) {
  platform::releasePages(view, offset, length);
}

inline void adviseLargePages(void* data, uint64_t length) {
  platform::adviseLargePages(data, length);
}
