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

// Paths this long or longer go to Windows in their extended-length form
// (\\?\C:\..., \\?\UNC\server\share\...), the only one it opens past
// MAX_PATH whatever the system's settings: MAX_PATH less the 12 characters
// a folder must leave for a file name in it.
inline constexpr size_t kLongPathFrom = 260 - 12;

// The path to hand to Windows for given, whose full form is full (what
// GetFullPathNameW makes of it: separators as backslashes, . and ..
// resolved; empty when that failed): given as it is while full is shorter
// than kLongPathFrom, or when it is extended already, a device path
// (\\.\) or has no full form; otherwise full in the extended form.
std::u16string systemPathForm(const std::u16string& given,
                              const std::u16string& full);

}  // namespace platform
