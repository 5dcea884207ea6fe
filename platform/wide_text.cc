/*
 * Converts between UTF-16 and UTF-8 and chooses the form in which a path goes to Windows.
 * utf16ToUtf8 joins each valid surrogate pair into one code point and hands every result to
 * appendCodePoint. utf8ToUtf16 reads one sequence at a time, checks it, and splits points above
 * U+FFFF back into pairs. Neither conversion fails: bad input comes out as U+FFFD.
 */
#include "platform/wide_text.h"

#include <cstdint>

namespace platform {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

// Uses 1 to 4 bytes by the size of c; a lone surrogate such as 0xD800 takes the three-byte branch
// and comes out as ED A0 80.
void appendCodePoint(uint32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool isHighSurrogate(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLowSurrogate(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

}  // namespace

std::string utf16ToUtf8(const char16_t* text, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    uint32_t c = text[i];
    // A high surrogate joins only with a low one right after it: D83D DE00 gives 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600, and both units are consumed.
    if (isHighSurrogate(c) && i + 1 < length && isLowSurrogate(text[i + 1])) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
      ++i;
    }
    appendCodePoint(c, &out);
  }
  return out;
}

std::u16string utf8ToUtf16(const std::string& text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    uint8_t lead = static_cast<uint8_t>(text[i]);
    // Lead bytes 0x80 to 0xBF and 0xF8 to 0xFF get 4, which is never valid, so the kSmallest
    // lookup is short-circuited for them.
    size_t extra = lead < 0x80             ? 0
                   : (lead & 0xE0) == 0xC0 ? 1
                   : (lead & 0xF0) == 0xE0 ? 2
                   : (lead & 0xF8) == 0xF0 ? 3
                                           : 4;
    if (extra == 0) {
      out.push_back(lead);
      ++i;
      continue;
    }
    uint32_t c = extra == 1   ? lead & 0x1Fu
                 : extra == 2 ? lead & 0x0Fu
                              : lead & 0x07u;
    // The whole sequence must fit in what is left of text; C3 as the last byte fails here.
    bool valid = extra < 4 && extra <= n - i - 1;
    for (size_t k = 1; valid && k <= extra; ++k) {
      uint8_t b = static_cast<uint8_t>(text[i + k]);
      valid = (b & 0xC0) == 0x80;
      c = (c << 6) | (b & 0x3Fu);
    }
    // Overlong forms and values past U+10FFFF are no UTF-8.
    static const uint32_t kSmallest[4] = {0, 0x80, 0x800, 0x10000};
    valid = valid && c >= kSmallest[extra] && c <= 0x10FFFF;
    // Only the lead byte is consumed, so the bytes after it are read again as leads: C0 80, an
    // overlong zero, becomes two U+FFFD.
    if (!valid) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    // ED A0 80 decodes to 0xD800 and is pushed as one unit rather than as a pair.
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += extra + 1;
  }
  return out;
}

std::u16string systemPathForm(const std::u16string& given,
                              const std::u16string& full) {
  auto startsWith = [](const std::u16string& text, const char16_t* prefix) {
    return text.compare(0, std::char_traits<char16_t>::length(prefix),
                        prefix) == 0;
  };
  // kLongPathFrom is 248; an empty full always takes this branch.
  if (full.size() < kLongPathFrom || startsWith(given, u"\\\\?\\") ||
      startsWith(given, u"\\\\.\\")) {
    return given;
  }
  // A full path that begins with two backslashes is a UNC path: \\server\share\x becomes
  // \\?\UNC\server\share\x.
  if (startsWith(full, u"\\\\")) return u"\\\\?\\UNC\\" + full.substr(2);
  bool drive = full.size() >= 3 && full[1] == u':' && full[2] == u'\\' &&
               ((full[0] >= u'A' && full[0] <= u'Z') ||
                (full[0] >= u'a' && full[0] <= u'z'));
  return drive ? u"\\\\?\\" + full : given;
}

}  // namespace platform
