// Windows side of the platform layer: the Win32 and msvcrt interfaces the
// contract in platform.h is named after, called as they are. Positions and
// sizes go through the 64-bit variants, so a 32-bit build patches targets
// beyond 4 GiB.
// windows.h first: the headers below need its definitions.
#include <windows.h>

#include <shellapi.h>

#include <io.h>
#include <locale.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/platform.h"

namespace platform {
namespace {

// The console behind standard output, or null when it goes to a file or a
// pipe (or nowhere).
HANDLE standardOutputConsole() {
  int descriptor = _fileno(stdout);
  if (descriptor < 0) return nullptr;
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
  DWORD mode = 0;
  if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) {
    return nullptr;
  }
  return handle;
}

// Diagnostics are converted in pieces of this many UTF-16 code units, on the
// stack: "out of memory" must be printable when the heap has nothing left.
constexpr int kOutputPiece = 256;
// Bytes a piece may take: an ANSI code page needs at most two per code unit.
constexpr int kOutputPieceBytes = 4 * kOutputPiece;

// A console gets the encoded text as UTF-16 again, converted back from the
// same code page: each character that code page has shows as it is, also
// where the console's own code page lacks it and a conversion to that would
// lose it.
void writeConsole(HANDLE console, UINT codePage, const char* bytes, int count) {
  wchar_t wide[kOutputPieceBytes];
  int n =
      MultiByteToWideChar(codePage, 0, bytes, count, wide, kOutputPieceBytes);
  const wchar_t* p = wide;
  DWORD left = n > 0 ? static_cast<DWORD>(n) : 0;
  while (left > 0) {
    DWORD done = 0;
    if (!WriteConsoleW(console, p, left, &done, nullptr) || done == 0) return;
    p += done;
    left -= done;
  }
}

// The code page of the C runtime's locale, which main sets to the user's
// default: the user's regional format may have another ANSI code page than
// the system. While the runtime is still in its "C" locale, as when the
// user's default could not be set, this is 0: CP_ACP, the ANSI code page.
UINT outputCodePage() { return ___lc_codepage_func(); }

}  // namespace

const bool kBackslashIsSeparator = true;

// Nothing to guard: the CRT keeps descriptors 0 to 2 for the standard
// streams even when they have no handle, so no file opened later can take
// their place, and a pipe nobody reads fails the write without a signal.
void initializeProcess() {}

wchar_t** commandLineArguments(int, char**, int* count) {
  return CommandLineToArgvW(GetCommandLineW(), count);
}

void freeArguments(wchar_t** arguments) { LocalFree(arguments); }

size_t moduleFileName(wchar_t* buffer, size_t capacity) {
  if (capacity == 0) return 0;
  DWORD room = capacity > MAXDWORD ? MAXDWORD : static_cast<DWORD>(capacity);
  DWORD n = GetModuleFileNameW(nullptr, buffer, room);
  // Older systems leave a cut path unterminated.
  if (n >= room) {
    buffer[room - 1] = L'\0';
    return room;
  }
  return n;
}

void showMessageBox(const wchar_t* text) {
  MessageBoxW(nullptr, text, L"", MB_OK);
}

int multiByteToWideChar(unsigned codePage, const char* text, wchar_t* output,
                        int capacity) {
  return MultiByteToWideChar(codePage, 0, text, -1, output,
                             output == nullptr ? 0 : capacity);
}

void writeStandardOutput(const wchar_t* text, size_t length) {
  UINT codePage = outputCodePage();
  HANDLE console = standardOutputConsole();
  // On screen in order, and before the call returns, so before any outcome
  // box. A file or a pipe gets the bytes through stdout's text mode, which
  // turns each "\n" into 0D 0A; its buffer reaches the file when it fills or
  // the process ends.
  if (console != nullptr) std::fflush(stdout);
  char bytes[kOutputPieceBytes];
  while (length > 0) {
    int n = length < kOutputPiece ? static_cast<int>(length) : kOutputPiece;
    // Both halves of a surrogate pair go into one piece, so the result is
    // that of converting the whole text at once.
    if (static_cast<size_t>(n) < length && n > 1 &&
        IS_HIGH_SURROGATE(text[n - 1])) {
      --n;
    }
    // Flags 0 let the system pick a best-fit look-alike or '?' for what the
    // code page lacks, one code unit at a time, so a message is never cut
    // short by a character it cannot show.
    int count = WideCharToMultiByte(codePage, 0, text, n, bytes, sizeof bytes,
                                    nullptr, nullptr);
    if (count > 0) {
      if (console != nullptr) {
        writeConsole(console, codePage, bytes, count);
      } else {
        std::fwrite(bytes, 1, static_cast<size_t>(count), stdout);
      }
    }
    text += n;
    length -= static_cast<size_t>(n);
  }
}

FILE* openStream(const std::wstring& path, const char* mode) {
  if (path.find(L'\0') != std::wstring::npos) {
    errno = ENOENT;
    return nullptr;
  }
  wchar_t wideMode[8];
  size_t i = 0;
  for (; mode[i] != '\0' && i + 1 < sizeof wideMode / sizeof wideMode[0]; ++i) {
    wideMode[i] = static_cast<unsigned char>(mode[i]);
  }
  wideMode[i] = L'\0';
  // _wfopen shares the file for reading and writing with everyone.
  return _wfopen(path.c_str(), wideMode);
}

namespace {
// msvcrt flushes inside, drops that flush's result and keeps a failure only
// in the stream's error indicator; the engine consults it.
bool positionNatively(FILE* stream, int64_t offset, int origin) {
  return _fseeki64(stream, offset, origin) == 0;
}
StreamPositioning positioning = positionNatively;
}  // namespace

bool seekStream(FILE* stream, int64_t offset, int origin) {
  return positioning(stream, offset, origin);
}

void setStreamPositioning(StreamPositioning replacement) {
  positioning = replacement != nullptr ? replacement : positionNatively;
}

int64_t tellStream(FILE* stream) { return _ftelli64(stream); }

int streamDescriptor(FILE* stream) { return stream ? _fileno(stream) : -1; }

bool resizeDescriptor(int descriptor, int64_t size) {
  return _chsize_s(descriptor, size) == 0;
}

}  // namespace platform
