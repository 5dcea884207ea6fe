#include "frontend/report.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <iterator>
#include <memory>
#include <vector>

#include "engine/messages.h"
#include "platform/platform.h"

const char kDoneText[] = "\xCD\xEA\xB3\xC9";
const char kFailedText[] = "\xCA\xA7\xB0\xDC";

namespace {

std::wstring selfPathCache;

// The longest message accepted; paths are at most a few thousand characters.
constexpr size_t kMaxMessageSize = size_t{1} << 22;

// vswprintf's length, or -1 when the message does not fit: too small a
// buffer gives -1 (ISO) or the length needed (mingw).
int formatMessage(wchar_t* buffer, size_t size, const wchar_t* format,
                  va_list args) {
  int n = std::vswprintf(buffer, size, format, args);
  return n >= 0 && static_cast<size_t>(n) < size ? n : -1;
}

void deliver(MessageSink sink, void* context, const wchar_t* text, int n) {
  if (sink != nullptr) {
    sink(text, static_cast<size_t>(n), context);
  } else {
    platform::writeStandardOutput(text, static_cast<size_t>(n));
  }
}

}  // namespace

int reportErrorTo(MessageSink sink, void* context, const wchar_t* format,
                  va_list args) {
  // Short messages are formatted on the stack, without the heap: "out of
  // memory" must be printable when there is none left. Nothing here is
  // shared, so that runs on several threads keep their messages apart.
  wchar_t messageBuffer[1024];
  va_list again;
  va_copy(again, args);
  int n = formatMessage(messageBuffer, std::size(messageBuffer), format, again);
  va_end(again);
  if (n >= 0) {
    deliver(sink, context, messageBuffer, n);
    return n;
  }
  // Longer messages retry with more room.
  std::vector<wchar_t> buffer(2 * std::size(messageBuffer));
  for (;;) {
    va_copy(again, args);
    n = formatMessage(buffer.data(), buffer.size(), format, again);
    va_end(again);
    if (n >= 0) {
      deliver(sink, context, buffer.data(), n);
      return n;
    }
    if (buffer.size() >= kMaxMessageSize) return -1;
    buffer.resize(buffer.size() * 2);
  }
}

int reportError(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  int n = reportErrorTo(nullptr, nullptr, format, args);
  va_end(args);
  return n;
}

std::string formatNarrow(const char* format, ...) {
  char small[64];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  std::string out;
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    out = small;
  } else if (n > 0) {
    size_t length = std::min(static_cast<size_t>(n), kFormatBufferSize - 1);
    out.assign(length + 1, '\0');
    std::vsnprintf(&out[0], length + 1, format, again);
    out.resize(length);
  }
  va_end(again);
  return out;
}

std::wstring toWideCodePage(const std::string& text, unsigned codePage) {
  // A conversion the platform cannot make yields an empty text.
  int n = platform::multiByteToWideChar(codePage, text.c_str(), nullptr, 0);
  if (n <= 0) return std::wstring();
  // The program's own texts (a few digits, the outcome) convert on the stack
  // and fit the string's own storage, so that the outcome can still be shown
  // when the heap is exhausted.
  wchar_t small[16];
  std::unique_ptr<wchar_t[]> large;
  wchar_t* buffer = small;
  if (static_cast<size_t>(n) > std::size(small)) {
    large.reset(new wchar_t[static_cast<size_t>(n)]);
    buffer = large.get();
  }
  if (platform::multiByteToWideChar(codePage, text.c_str(), buffer, n) <= 0) {
    return std::wstring();
  }
  return std::wstring(buffer);
}

std::wstring toWide(const std::string& text) {
  return toWideCodePage(text, platform::kAnsiCodePage);
}

const std::wstring& selfPath() {
  if (!selfPathCache.empty()) return selfPathCache;
  selfPathCache.assign(kSelfPathCapacity, L'\0');
  size_t n = platform::moduleFileName(&selfPathCache[0], kSelfPathCapacity);
  selfPathCache.resize(n);
  if (platform::kBackslashIsSeparator) {
    for (wchar_t& c : selfPathCache) {
      if (c == L'\\') c = L'/';
    }
  }
  return selfPathCache;
}
