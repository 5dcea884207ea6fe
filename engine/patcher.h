// One patching run: opens the target and the file carrying the container,
// detects an already patched target and otherwise executes the command stream
// on the target in place.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/container.h"
#include "engine/messages.h"
#include "engine/writebatch.h"

// What ended a run.
enum class RunOutcome {
  NotRun,          // apply has not been called
  Patched,         // the command stream ran to its End
  AlreadyPatched,  // every check region held its digest; nothing written
  OpenFailed,      // the target or the container file could not be opened
  NotAPatch,       // no container behind the file's last bytes
  NewerVersion,    // the container's version is above kMaxSupportedVersion
  UnknownCommand,  // the commands before it stay applied
  Truncated,       // the command stream ends before its End
  WriteFailed,     // a write, positioning or size change of the target failed
  OutOfMemory,     // a transfer buffer could not be obtained
  // A guarded patch (a guard record before the header) compares the whole
  // target with the files it records:
  WrongFile,       // not the file the patch was made for; nothing written
  NotPatchedFile,  // every check region matched, but the whole file is not
                   // the patched one; nothing written
  ResultDiffers,   // after End the target is not the patched file
  ReadFailed,      // the target could not be read to compare it
};

class Patcher {
 public:
  Patcher() = default;
  Patcher(const Patcher&) = delete;
  Patcher& operator=(const Patcher&) = delete;

  void setTargetPath(const std::wstring& path);
  void setContainerPath(const std::wstring& path);
  // Where this run's diagnostics go instead of standard output (see
  // engine/messages.h); discardMessages runs it silently.
  void setMessageSink(MessageSink sink, void* context);
  // True when the target was patched or found already patched. Both files
  // are closed when it returns; every diagnostic has been printed.
  bool apply();
  // What ended the run: Patched or AlreadyPatched when apply returned true.
  RunOutcome outcome() const { return runOutcome; }

 private:
  // Opens path as a buffered stream; on failure prints the open-failure
  // line.
  FILE* openFile(const std::wstring& path, const char* mode);
  // A diagnostic, printf-style: to the run's sink, or standard output.
  int reportError(const wchar_t* format, ...);
  void computeVersion();
  bool locateContainer(int64_t* headerOffset);
  bool rewindContainer(int64_t headerOffset);
  bool skipContainer(uint64_t count);
  bool runCommands();
  bool executeWrite(const Command& write);
  bool writeAt(bool absolute, uint64_t offset, uint32_t length,
               const uint8_t* data);
  bool readContainer(void* bytes, size_t count);
  bool isAlreadyPatched();
  bool checkBlockMatches();
  bool moveBlock(uint64_t source, uint64_t destination, uint64_t length);
  bool fillBlock(uint64_t offset, uint64_t length, uint8_t value);
  bool resizeTarget(uint64_t size);
  bool flushWrites();
  bool closeFiles();  // false when the target's last data did not reach it
  bool failTruncated();
  bool failWrite();
  bool failOutOfMemory();
  // The whole target's size and SHA-256, for a guarded patch. False when it
  // cannot be read; the run's outcome and line are set then.
  struct TargetDigest {
    uint64_t size = 0;
    uint8_t digest[kDigestSize] = {};
    bool is(uint64_t otherSize, const uint8_t otherDigest[kDigestSize]) const;
  };
  bool hashTarget(TargetDigest* out);
  // Closes both files, then prints format with the target's path.
  bool refuseTarget(RunOutcome outcome, const wchar_t* format);

  std::wstring targetPath;
  std::wstring containerPath;
  FILE* target = nullptr;
  FILE* container = nullptr;
  PatchHeader header{};
  uint32_t version = 0;
  RunOutcome runOutcome = RunOutcome::NotRun;
  MessageSink messageSink = nullptr;
  void* messageSinkContext = nullptr;
  // Command stream bytes not yet read: the stream ends where the trailer
  // begins, so a stream without End never reads the trailer as commands.
  uint64_t streamLeft = 0;
  uint64_t streamSize = 0;
  // The guard record, when the container file has one.
  bool guarded = false;
  GuardRecord guard;
  // Writes executed but not yet passed to the target stream.
  WriteBatch pendingWrites;

  // Carries each Write's data from the container to the target.
  static uint8_t writeBuffer[kWriteBufferSize];
};
