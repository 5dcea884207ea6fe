// Files and process services for the tools that make patches: read-only
// mappings of whole files, temporary files written at positions, the atomic
// replace of a finished file, and the process's arguments, own path and text
// output. files_posix.cc and files_windows.cc implement the same functions.
//
// Paths are narrow strings: on POSIX the bytes the system uses; on Windows
// UTF-8 (with lone surrogates kept as three-byte sequences, so every name
// the system can hold survives), converted to UTF-16 only here.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace platform {

// The whole file, read-only; data is null for an empty file.
struct Mapping {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
};

bool mapFile(const std::string& path, Mapping* mapping, std::string* error);
void unmapFile(Mapping* mapping);
// Drops the mapped pages of [offset, offset + length) from the process's
// memory; they come back from the page cache when touched again.
void releasePages(const Mapping& mapping, uint64_t offset, uint64_t length);
// Asks for large pages behind [data, data + length) of memory not yet
// touched: fewer address-translation misses where a large table is read or
// written in no order. Only a hint; some systems ignore it.
void adviseLargePages(void* data, uint64_t length);

// An open file: a descriptor on POSIX, a handle on Windows.
using FileHandle = intptr_t;
inline constexpr FileHandle kNoFile = -1;

// Creates a new, empty file in directory with a unique name beginning with
// "." + stem, open for reading and writing, and marked sparse where the file
// system needs that for holes; the process holds it until it is removed or
// renamed into place. kNoFile (with error) when it cannot, and when
// directory is empty: never the current directory by default.
FileHandle createTemporaryFile(const std::string& directory,
                               const std::string& stem, std::string* path,
                               std::string* error);
// Reads or writes exactly count bytes at offset; false when that fails
// (reading past the end fails too).
bool readAt(FileHandle file, uint8_t* buffer, uint64_t count, uint64_t offset);
bool writeAt(FileHandle file, const uint8_t* buffer, uint64_t count,
             uint64_t offset);
// Makes the file exactly size bytes; growing it leaves a hole.
bool setFileSize(FileHandle file, uint64_t size);
bool fileSize(FileHandle file, uint64_t* size);
void closeFile(FileHandle file);
// A buffered stream over the file that takes it over: closing the stream
// closes the file. Null on failure, when the file is closed already.
FILE* streamOverFile(FileHandle file, const char* mode);
// Passes the stream's buffer to the file and the file to the disk.
bool syncStream(FILE* stream);

// Removes the file; a temporary file is no longer held then.
bool removeFile(const std::string& path);
// Moves from to to, replacing what is there, and makes the rename durable;
// a temporary file moved into place is no longer held.
bool replaceFile(const std::string& from, const std::string& to,
                 std::string* error);

// What a tool exits with when the user interrupted it: 128 + the signal's
// number on POSIX (130 for Ctrl+C), 130 on Windows.
inline constexpr int kInterruptedStatus = 130;
// From now on an interruption (SIGINT, SIGTERM, SIGHUP; a console's Ctrl+C,
// Ctrl+Break, close, logoff or shutdown) removes every temporary file the
// process still holds (createTemporaryFile) and ends it with the status
// above, so that no half-written file survives it.
void removeTemporaryFilesOnInterrupt();
// Lets whoever may read the file run it, as a compiler's output can be run.
bool makeRunnable(const std::string& path, std::string* error);

bool sameFile(const std::string& a, const std::string& b);
// Whether path names a regular file that can be opened for reading.
bool isReadableFile(const std::string& path, std::string* error);
// Whether path names a folder a new file can be created in: it exists and
// is a folder, and (on POSIX) this process may write into it. The error
// names the folder.
bool isWritableFolder(const std::string& path, std::string* error);
// The directory part of path ("." when it has none).
std::string directoryOf(const std::string& path);
std::string joinPath(const std::string& directory, const std::string& name);
// The path made absolute against the current directory; as it is when that
// fails.
std::string fullPath(const std::string& path);
// When the file's content last changed, in the system's own units (later is
// larger); false when it cannot be read.
bool lastWriteTime(const std::string& path, int64_t* time);
// The folder for temporary files (TMPDIR or /tmp; Windows' GetTempPathW,
// however long); empty when the system names none.
std::string temporaryDirectory();

// The date and time of day now, in the system's time zone.
struct LocalTime {
  int year = 1980;
  int month = 1;  // 1 to 12
  int day = 1;    // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
};
LocalTime localTimeNow();

// The process's arguments in the path encoding above, element 0 the program.
std::vector<std::string> processArguments(int argc, char** argv);
// The running executable's full path; empty when it cannot be found.
std::string executablePath();
// The path as the patch engine takes paths.
std::wstring enginePath(const std::string& path);

enum class StandardStream { Output, Error };
// Text in the path encoding: on a Windows console through its wide output,
// so every character shows; elsewhere the bytes as they are.
void writeText(StandardStream stream, const std::string& text);
bool isTerminal(StandardStream stream);

// The machine this program runs on, for choosing a native patcher stub.
extern const char kNativeStubName[];

}  // namespace platform
