// Windows side of the tools' file and process services: wide paths and the
// wide command line throughout, 64-bit sizes and positions, mappings of
// whole files, sparse temporary files and the write-through replacing rename.
// windows.h first: the headers below need its definitions.
#include <windows.h>

#include <shellapi.h>
#include <winioctl.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "platform/files.h"
#include "platform/temporaries.h"
#include "platform/wide_text.h"

namespace platform {
namespace {

// wide and narrow copy char16_t into wchar_t unit by unit, which keeps every code unit only when
// the two types have the same size.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 wchar_t");

// Converts without the path form, for console text and for GetFullPathNameW input.
std::wstring wide(const std::string& text) {
  std::u16string units = utf8ToUtf16(text);
  return std::wstring(units.begin(), units.end());
}

std::string narrow(const wchar_t* text, size_t length) {
  std::u16string units(text, text + length);
  return utf16ToUtf8(units.data(), units.size());
}

// What GetFullPathNameW makes of path; empty when it fails.
std::u16string fullPathOf(const std::u16string& path) {
  // A first call with no buffer returns the size needed, terminator included. The second returns
  // the length without it.
  const wchar_t* text = reinterpret_cast<const wchar_t*>(path.c_str());
  DWORD needed = GetFullPathNameW(text, 0, nullptr, nullptr);
  if (path.empty() || needed == 0) return std::u16string();
  std::wstring full(needed, L'\0');
  DWORD n = GetFullPathNameW(text, needed, &full[0], nullptr);
  // An n of needed or more means the result grew between the two calls, for example because the
  // current directory changed. It is treated as failure.
  if (n == 0 || n >= needed) return std::u16string();
  return std::u16string(full.begin(), full.begin() + n);
}

// Every path the tools hand to Windows, whatever its length.
std::wstring widePath(const std::string& path) {
  std::u16string given = utf8ToUtf16(path);
  // systemPathForm receives both the path as given and its full form. An empty full form stands
  // for failure.
  std::u16string form = systemPathForm(given, fullPathOf(given));
  return std::wstring(form.begin(), form.end());
}

std::string systemMessage(DWORD code) {
  wchar_t* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its address
  // through the pointer argument, so it must be released with LocalFree.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (n > 0 && text != nullptr) message = narrow(text, n);
  if (text != nullptr) LocalFree(text);
  // Trailing line breaks, spaces and periods are trimmed so the message reads well after "cannot
  // open path: ".
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' ||
          message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  // When the system has no text, the number itself is shown.
  if (message.empty()) message = "system error " + std::to_string(code);
  return message;
}

std::string systemError(const std::string& what, const std::string& path) {
  // GetLastError must be read right after the failing call, before any other API call can reset
  // it.
  return what + " " + path + ": " + systemMessage(GetLastError());
}

HANDLE handleOf(FileHandle file) { return reinterpret_cast<HANDLE>(file); }

// Other processes may go on reading, writing, renaming or deleting a file this process has open.
// The interrupt cleanup relies on the delete share.
constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Directories and devices are refused before they are opened.
bool isRegularFile(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

HANDLE openForReading(const std::string& path, std::string* error) {
  std::wstring wide = widePath(path);
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, kShareAll, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *error = GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES &&
                     !isRegularFile(wide)
                 ? "not a regular file: " + path
                 : systemError("cannot open", path);
    return INVALID_HANDLE_VALUE;
  }
  // GetFileType rejects pipes, consoles and character devices that the attribute check lets
  // through.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    *error = "not a regular file: " + path;
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

}  // namespace

const char kNativeStubName[] = "patcher.exe";

bool mapFile(const std::string& path, Mapping* mapping, std::string* error) {
  *mapping = Mapping{};
  // openForReading has already set error on failure.
  HANDLE file = openForReading(path, error);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) {
    *error = systemError("cannot read", path);
    CloseHandle(file);
    return false;
  }
  // Only with a 32-bit size_t can a file be larger than one view can cover.
  if (static_cast<uint64_t>(size.QuadPart) > SIZE_MAX) {
    *error = "too large to map: " + path;
    CloseHandle(file);
    return false;
  }
  // CreateFileMappingW fails on a file of zero length, so an empty file is returned with null data
  // and size 0 and no mapping.
  if (size.QuadPart > 0) {
    // The view keeps the mapping, and the mapping the file, for its life.
    HANDLE section =
        CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    void* view = section != nullptr
                     ? MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0)
                     : nullptr;
    // The error is captured before CloseHandle, which could overwrite the last error.
    if (view == nullptr) *error = systemError("cannot read", path);
    if (section != nullptr) CloseHandle(section);
    if (view == nullptr) {
      CloseHandle(file);
      return false;
    }
    mapping->data = static_cast<const uint8_t*>(view);
  }
  mapping->size = static_cast<uint64_t>(size.QuadPart);
  CloseHandle(file);
  return true;
}

void unmapFile(Mapping* mapping) {
  // UnmapViewOfFile takes only the base address; the size is not needed.
  if (mapping->data != nullptr) UnmapViewOfFile(mapping->data);
  *mapping = Mapping{};
}

void releasePages(const Mapping& mapping, uint64_t offset, uint64_t length) {
  if (mapping.data == nullptr || offset >= mapping.size) return;
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  uint64_t pageSize = info.dwPageSize > 0 ? info.dwPageSize : 4096;
  // Only whole pages inside the range are affected, rounded as on POSIX: start rounds up and end
  // rounds down.
  uint64_t start = (offset + pageSize - 1) / pageSize * pageSize;
  uint64_t end =
      length > mapping.size - offset ? mapping.size : offset + length;
  end = end / pageSize * pageSize;
  if (end <= start) return;
  // Unlocking pages that are not locked takes them out of the working set;
  // the call reports that they were not locked, which is expected.
  VirtualUnlock(const_cast<uint8_t*>(mapping.data) + start,
                static_cast<SIZE_T>(end - start));
}

// Large pages on Windows need a privilege and an allocation of their own;
// memory the builder already holds stays as it is.
void adviseLargePages(void* data, uint64_t length) {
  (void)data;
  (void)length;
}

FileHandle createTemporaryFile(const std::string& directory,
                               const std::string& stem, std::string* path,
                               std::string* error) {
  if (directory.empty()) {
    *error = "no folder for temporary files";
    return kNoFile;
  }
  // Seeded once for the process from the performance counter, process id and tick count. The | 1
  // keeps the state nonzero so the seed is not taken again.
  static uint64_t state = 0;
  if (state == 0) {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    state = (static_cast<uint64_t>(counter.QuadPart) ^
             (uint64_t{GetCurrentProcessId()} << 32) ^ GetTickCount()) |
            1;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = joinPath(directory, temporaryName(stem, &state));
    noteTemporary(candidate.c_str());
    // CREATE_NEW fails when the name exists, so an existing file is never opened or truncated.
    HANDLE h = CreateFileW(widePath(candidate).c_str(),
                           GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD code = GetLastError();
      forgetTemporary(candidate.c_str());
      // Both codes mean the name is taken, so the loop tries the next name. Any other failure
      // stops the search.
      if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
      *error =
          "cannot create a file in " + directory + ": " + systemMessage(code);
      return kNoFile;
    }
    // Holes stay holes only in a sparse file; where the file system has no
    // such files they are written as zeros, which is still correct.
    DWORD returned = 0;
    // A failure here is ignored: the file stays usable, just not sparse.
    DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned,
                    nullptr);
    *path = candidate;
    return reinterpret_cast<FileHandle>(h);
  }
  *error = "cannot create a file in " + directory + ": no free name";
  return kNoFile;
}

namespace {

// Reads or writes all of count bytes at offset, in pieces a DWORD counts.
template <typename Buffer, typename Transfer>
bool transferAll(Buffer buffer, uint64_t count, uint64_t offset,
                 Transfer transfer) {
  while (count > 0) {
    // Pieces of at most 1 GiB fit the DWORD count of ReadFile and WriteFile.
    DWORD piece =
        count > (DWORD{1} << 30) ? DWORD{1} << 30 : static_cast<DWORD>(count);
    OVERLAPPED at{};
    // The 64-bit offset is split in two: offset 0x100000010 gives Offset 0x10 and OffsetHigh 1. On
    // a handle opened without overlapped I/O the call still completes before it returns.
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD done = 0;
    // done of zero means end of file on a read, so a read past the end fails, as on POSIX.
    if (!transfer(buffer, piece, &done, &at) || done == 0) return false;
    buffer += done;
    count -= done;
    offset += done;
  }
  return true;
}

}  // namespace

bool readAt(FileHandle file, uint8_t* buffer, uint64_t count, uint64_t offset) {
  return transferAll(buffer, count, offset,
                     [&](uint8_t* p, DWORD n, DWORD* done, OVERLAPPED* at) {
                       return ReadFile(handleOf(file), p, n, done, at) != 0;
                     });
}

bool writeAt(FileHandle file, const uint8_t* buffer, uint64_t count,
             uint64_t offset) {
  return transferAll(
      buffer, count, offset,
      [&](const uint8_t* p, DWORD n, DWORD* done, OVERLAPPED* at) {
        return WriteFile(handleOf(file), p, n, done, at) != 0;
      });
}

bool setFileSize(FileHandle file, uint64_t size) {
  if (size > static_cast<uint64_t>(INT64_MAX)) return false;
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  // SetEndOfFile cuts or extends the file at the file pointer, so the pointer is moved to size
  // first. readAt and writeAt pass their positions explicitly, so they do not use the pointer this
  // leaves behind.
  return SetFilePointerEx(handleOf(file), at, nullptr, FILE_BEGIN) &&
         SetEndOfFile(handleOf(file));
}

bool fileSize(FileHandle file, uint64_t* size) {
  LARGE_INTEGER n;
  if (!GetFileSizeEx(handleOf(file), &n)) return false;
  *size = static_cast<uint64_t>(n.QuadPart);
  return true;
}

void closeFile(FileHandle file) {
  if (file != kNoFile) CloseHandle(handleOf(file));
}

FILE* streamOverFile(FileHandle file, const char* mode) {
  // Once _open_osfhandle succeeds, the descriptor owns the handle.
  int descriptor = _open_osfhandle(file, _O_BINARY);
  if (descriptor < 0) {
    // When no descriptor was made, the handle is closed directly.
    closeFile(file);
    return nullptr;
  }
  FILE* stream = _fdopen(descriptor, mode);
  // Closing the descriptor also closes the handle it owns. So on every failure the file is closed,
  // as on POSIX.
  if (stream == nullptr) _close(descriptor);
  return stream;
}

bool syncStream(FILE* stream) {
  if (std::fflush(stream) != 0) return false;
  // The stream's descriptor leads back to the Windows handle, whose cached writes FlushFileBuffers
  // sends to the disk.
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  return h != INVALID_HANDLE_VALUE && FlushFileBuffers(h);
}

bool removeFile(const std::string& path) {
  forgetTemporary(path.c_str());
  return DeleteFileW(widePath(path).c_str()) != 0;
}

bool replaceFile(const std::string& from, const std::string& to,
                 std::string* error) {
  // MOVEFILE_WRITE_THROUGH returns only after the move is on the disk, which takes the place of
  // the directory sync done on POSIX.
  if (!MoveFileExW(widePath(from).c_str(), widePath(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    *error = systemError("cannot replace", to);
    return false;
  }
  // As on POSIX, a failed replace keeps the temporary file held for the interrupt cleanup.
  forgetTemporary(from.c_str());
  return true;
}

namespace {

// Temporary files are opened with FILE_SHARE_DELETE, so a file still open
// is deleted as the process ends.
void deleteTemporary(const char* path) { DeleteFileW(widePath(path).c_str()); }

// Runs on a thread of its own, while the rest of the process goes on.
BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      forEachTemporary(deleteTemporary);
      // ExitProcess does not return, so these events never reach the default case.
      ExitProcess(kInterruptedStatus);
    default:
      // Any other event returns FALSE, which passes it on to the next handler.
      return FALSE;
  }
}

}  // namespace

void removeTemporaryFilesOnInterrupt() {
  // TRUE adds the handler to the process's list rather than removing it.
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

// Windows has no mode bit that allows running a file, so there is nothing to set here and the call
// succeeds.
bool makeRunnable(const std::string&, std::string*) { return true; }

bool sameFile(const std::string& a, const std::string& b) {
  BY_HANDLE_FILE_INFORMATION info[2];
  const std::string* paths[2] = {&a, &b};
  for (int i = 0; i < 2; ++i) {
    // FILE_FLAG_BACKUP_SEMANTICS lets a directory be opened too. FILE_READ_ATTRIBUTES is enough
    // access for the file information.
    HANDLE h = CreateFileW(widePath(*paths[i]).c_str(), FILE_READ_ATTRIBUTES,
                           kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = GetFileInformationByHandle(h, &info[i]) != 0;
    CloseHandle(h);
    if (!ok) return false;
  }
  // A volume serial number together with a 64-bit file index identifies one file, whichever paths
  // or links lead to it.
  return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
         info[0].nFileIndexHigh == info[1].nFileIndexHigh &&
         info[0].nFileIndexLow == info[1].nFileIndexLow;
}

bool isReadableFile(const std::string& path, std::string* error) {
  // openForReading applies the same checks mapFile uses, so a file that passes here can also be
  // opened for mapping.
  HANDLE h = openForReading(path, error);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

// Whether a file may be created there is the folder's access list's to
// say, when the file is created.
bool isWritableFolder(const std::string& path, std::string* error) {
  DWORD attributes = GetFileAttributesW(widePath(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    *error = systemError("cannot write into the folder", path);
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    *error = "cannot write into " + path + ": not a folder";
    return false;
  }
  return true;
}

std::string directoryOf(const std::string& path) {
  // Examples: "C:\a\b" gives "C:\a", "C:\a" gives "C:\", "C:x" gives "C:", "\x" gives "\", and "x"
  // gives ".".
  size_t slash = path.find_last_of("/\\");
  bool drive = path.size() >= 2 && path[1] == ':';
  if (slash == std::string::npos) return drive ? path.substr(0, 2) : ".";
  if (slash == 0) return path.substr(0, 1);
  if (drive && slash == 2) return path.substr(0, 3);
  return path.substr(0, slash);
}

std::string joinPath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  char last = directory.back();
  if (last == '/' || last == '\\' ||
      (directory.size() == 2 && directory[1] == ':')) {
    return directory + name;
  }
  return directory + "\\" + name;
}

std::string fullPath(const std::string& path) {
  // Uses the plain wide form rather than widePath, so the result is an ordinary full path
  // converted back to UTF-8.
  std::wstring text = wide(path);
  DWORD needed = GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
  if (path.empty() || needed == 0) return path;
  std::wstring full(needed, L'\0');
  DWORD n = GetFullPathNameW(text.c_str(), needed, &full[0], nullptr);
  if (n == 0 || n >= needed) return path;
  return narrow(full.data(), n);
}

// FILETIME counts 100-nanosecond steps since 1601. Joining its two halves keeps later times
// larger.
bool lastWriteTime(const std::string& path, int64_t* time) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(widePath(path).c_str(), GetFileExInfoStandard,
                            &data)) {
    return false;
  }
  *time = static_cast<int64_t>(
      (uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) |
      data.ftLastWriteTime.dwLowDateTime);
  return true;
}

namespace {

// The value of an environment variable, whatever its length; empty when it
// is not set.
std::wstring environmentVariable(const wchar_t* name) {
  std::wstring value(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetEnvironmentVariableW(name, &value[0],
                                      static_cast<DWORD>(value.size()));
    // On success the length without the terminator is returned; when the buffer is too small, the
    // size needed with it. An unset variable gives 0 and so an empty string.
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    // Grows to the reported size and asks again; the value may change between the calls.
    value.resize(n);
  }
}

}  // namespace

// GetTempPathW's folder; where it fails, as for a TMP or TEMP longer than
// MAX_PATH, the folder it would name, looked up the same way without the
// limit: TMP, TEMP, USERPROFILE, the Windows folder. Never the current
// folder for want of another.
std::string temporaryDirectory() {
  std::wstring folder(MAX_PATH + 2, L'\0');
  DWORD n = GetTempPathW(static_cast<DWORD>(folder.size()), &folder[0]);
  // GetTempPathW returns the length on success, or the size needed when the buffer is too small,
  // or 0 on failure. The two extra units cover a full MAX_PATH path plus its trailing separator.
  if (n > 0 && n < folder.size()) {
    folder.resize(n);
  } else {
    folder.clear();
    for (const wchar_t* name : {L"TMP", L"TEMP", L"USERPROFILE"}) {
      folder = environmentVariable(name);
      if (!folder.empty()) break;
    }
    if (folder.empty()) {
      folder.assign(MAX_PATH, L'\0');
      n = GetWindowsDirectoryW(&folder[0], MAX_PATH);
      // A length of MAX_PATH or more means the name was cut, so it is dropped.
      folder.resize(n < MAX_PATH ? n : 0);
    }
    if (folder.empty()) return std::string();
  }
  std::string path = fullPath(narrow(folder.data(), folder.size()));
  // Trailing separators are removed, but a root such as "C:\" keeps its own: "C:\Temp\" gives
  // "C:\Temp".
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) {
    path.pop_back();
  }
  return path;
}

LocalTime localTimeNow() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  LocalTime out;
  // SYSTEMTIME already counts months from 1 and years in full, so no shifts are needed.
  out.year = now.wYear;
  out.month = now.wMonth;
  out.day = now.wDay;
  out.hour = now.wHour;
  out.minute = now.wMinute;
  out.second = now.wSecond;
  return out;
}

std::vector<std::string> processArguments(int, char**) {
  std::vector<std::string> out;
  int count = 0;
  // argc and argv are ignored. The wide command line is parsed again, so characters the narrow
  // arguments could not hold are kept.
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == nullptr) return out;
  for (int i = 0; i < count; ++i) {
    out.push_back(narrow(arguments[i], std::wcslen(arguments[i])));
  }
  // CommandLineToArgvW returns a single allocation that must be released with LocalFree.
  LocalFree(arguments);
  return out;
}

std::string executablePath() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, &buffer[0],
                                 static_cast<DWORD>(buffer.size()));
    // A return equal to the buffer size means the path was cut, so the buffer is doubled until it
    // reaches 32768 units.
    if (n == 0) return std::string();
    if (n < buffer.size()) return narrow(buffer.data(), n);
    if (buffer.size() >= 32768) return std::string();
    buffer.resize(buffer.size() * 2);
  }
}

std::wstring enginePath(const std::string& path) { return widePath(path); }

namespace {

HANDLE consoleOf(StandardStream stream) {
  HANDLE h = GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE
                                                           : STD_ERROR_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode succeeds only for a console, so output redirected to a file or pipe gives null
  // here.
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) {
    return nullptr;
  }
  return h;
}

}  // namespace

void writeText(StandardStream stream, const std::string& text) {
  FILE* out = stream == StandardStream::Output ? stdout : stderr;
  if (HANDLE console = consoleOf(stream)) {
    // Text already waiting in the C stream is flushed first, so it appears before the console text
    // written below.
    std::fflush(out);
    std::wstring units = wide(text);
    const wchar_t* p = units.data();
    DWORD left = static_cast<DWORD>(units.size());
    while (left > 0) {
      DWORD done = 0;
      // WriteConsoleW may write fewer units than asked, so the loop continues from where it
      // stopped. A failure drops the rest.
      if (!WriteConsoleW(console, p, left, &done, nullptr) || done == 0) {
        return;
      }
      p += done;
      left -= done;
    }
    return;
  }
  std::fwrite(text.data(), 1, text.size(), out);
  // As on POSIX, the error stream is flushed at once. Redirected standard output keeps its buffer.
  if (stream == StandardStream::Error) std::fflush(out);
}

bool isTerminal(StandardStream stream) { return consoleOf(stream) != nullptr; }

}  // namespace platform
