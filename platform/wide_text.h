// UTF-8 and UTF-16, both ways, for the paths and texts that cross the
// Windows interfaces. A lone surrogate (a Windows file name may hold one)
// becomes a three-byte sequence of its own and comes back unchanged, so a
// name survives the round trip; bytes that are no UTF-8 read as U+FFFD.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

std::u16string utf8ToUtf16(const std::string& text);
std::string utf16ToUtf8(const char16_t* text, size_t length);

}  // namespace platform
