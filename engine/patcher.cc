#include "engine/patcher.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/blockops.h"
#include "engine/effects.h"

#include "frontend/report.h"
#include "platform/platform.h"

uint8_t Patcher::writeBuffer[kWriteBufferSize];

void Patcher::setTargetPath(const std::wstring& path) { targetPath = path; }

void Patcher::setContainerPath(const std::wstring& path) {
  containerPath = path;
}

void Patcher::setMessageSink(MessageSink sink, void* context) {
  messageSink = sink;
  messageSinkContext = context;
}

int Patcher::reportError(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  int n = reportErrorTo(messageSink, messageSinkContext, format, args);
  va_end(args);
  return n;
}

FILE* Patcher::openFile(const std::wstring& path, const char* mode) {
  FILE* stream = platform::openStream(path, mode);
  if (stream == nullptr) {
    reportError(L"ERROR: open file %ls failed\n\n", path.c_str());
  }
  return stream;
}

void Patcher::computeVersion() { version = packVersion(header); }

bool Patcher::apply() {
  runOutcome = RunOutcome::OpenFailed;  // until both files are open
  target = openFile(targetPath, "rb+");
  if (target == nullptr) return false;
  container = openFile(containerPath, "rb");
  if (container == nullptr) {
    std::fclose(target);
    target = nullptr;
    return false;
  }

  int64_t headerOffset = 0;
  locateContainer(&headerOffset);
  if (!hasPatchMagic(header)) {
    runOutcome = RunOutcome::NotAPatch;
    closeFiles();
    reportError(L"ERROR: not support patch file %ls\n\n",
                containerPath.c_str());
    return false;
  }
  computeVersion();
  if (version > kMaxSupportedVersion) {
    runOutcome = RunOutcome::NewerVersion;
    closeFiles();
    std::wstring major = toWide(formatNarrow("%hhu", header.versionMajor));
    std::wstring minor = toWide(formatNarrow("%hhu", header.versionMinor));
    std::wstring patch = toWide(formatNarrow("%hhu", header.versionPatch));
    reportError(L"ERROR: not support patch file version %ls.%ls.%ls\n\n",
                major.c_str(), minor.c_str(), patch.c_str());
    return false;
  }
  bool patched = isAlreadyPatched();
  if (guarded) {
    // A guarded patch knows the whole file before it writes: the patched
    // file is patched already, the file it was made for is patched, and any
    // other is left as it is, also one that the check block takes for
    // patched.
    TargetDigest digest;
    if (!hashTarget(&digest)) {
      closeFiles();
      return false;
    }
    if (digest.is(guard.newSize, guard.newDigest)) {
      patched = true;
    } else if (patched) {
      return refuseTarget(
          RunOutcome::NotPatchedFile,
          L"ERROR: %ls looks patched but differs from the patched file\n\n");
    } else if (!digest.is(guard.oldSize, guard.oldDigest)) {
      return refuseTarget(
          RunOutcome::WrongFile,
          L"ERROR: %ls is not the file this patch was made for\n\n");
    }
  }
  if (patched) {
    runOutcome = RunOutcome::AlreadyPatched;
    closeFiles();  // nothing was written, so nothing can be lost here
    reportError(L"ERROR: %ls was already patched\n\n", targetPath.c_str());
    return true;
  }

  bool ok = rewindContainer(headerOffset) ? runCommands() : failTruncated();
  if (ok && guarded) {
    // What the commands made must be the patched file.
    TargetDigest digest;
    if (!flushWrites() || std::fflush(target) != 0 || std::ferror(target)) {
      ok = failWrite();
    } else if (!hashTarget(&digest)) {
      ok = false;
    } else if (!digest.is(guard.newSize, guard.newDigest)) {
      return refuseTarget(
          RunOutcome::ResultDiffers,
          L"ERROR: patching %ls did not give the patched file\n\n");
    }
  }
  if (!closeFiles() && ok) ok = failWrite();
  return ok;
}

bool Patcher::TargetDigest::is(uint64_t otherSize,
                               const uint8_t otherDigest[kDigestSize]) const {
  return size == otherSize &&
         std::memcmp(digest, otherDigest, kDigestSize) == 0;
}

bool Patcher::hashTarget(TargetDigest* out) {
  switch (hashStream(target, &out->size, out->digest)) {
    case HashResult::Done:
      return true;
    case HashResult::OutOfMemory:
      return failOutOfMemory();
    case HashResult::ReadFailed:
      break;
  }
  runOutcome = RunOutcome::ReadFailed;
  reportError(L"ERROR: read file %ls failed\n\n", targetPath.c_str());
  return false;
}

bool Patcher::refuseTarget(RunOutcome outcome, const wchar_t* format) {
  runOutcome = outcome;
  closeFiles();
  reportError(format, targetPath.c_str());
  return false;
}

namespace {

bool readStreamAt(void* context, uint64_t offset, uint8_t* out, size_t count) {
  FILE* stream = static_cast<FILE*>(context);
  return offset <= kMaxPosition &&
         platform::seekStream(stream, static_cast<int64_t>(offset), SEEK_SET) &&
         std::fread(out, 1, count, stream) == count;
}

}  // namespace

// Leaves header all zero when the trailer does not lead to 16 readable bytes,
// which the magic test then refuses.
bool Patcher::locateContainer(int64_t* headerOffset) {
  header = PatchHeader{};
  if (!platform::seekStream(container, 0, SEEK_END)) return false;
  int64_t size = platform::tellStream(container);
  ContainerLocation location;
  if (size < 0 || !findContainer(static_cast<uint64_t>(size), readStreamAt,
                                 container, &location, &header)) {
    return false;
  }
  *headerOffset = static_cast<int64_t>(location.headerOffset);
  guarded = location.guarded;
  guard = location.guard;
  streamSize = location.streamSize;
  streamLeft = streamSize;
  // Detection reads on from the first byte after the header.
  return platform::seekStream(container, *headerOffset + kHeaderSize, SEEK_SET);
}

bool Patcher::rewindContainer(int64_t headerOffset) {
  streamLeft = streamSize;
  return platform::seekStream(container, headerOffset + kHeaderSize, SEEK_SET);
}

bool Patcher::readContainer(void* bytes, size_t count) {
  if (count > streamLeft) return false;
  streamLeft -= count;
  return std::fread(bytes, 1, count, container) == count;
}

bool Patcher::skipContainer(uint64_t count) {
  if (count > streamLeft) return false;
  streamLeft -= count;
  return platform::seekStream(container, static_cast<int64_t>(count), SEEK_CUR);
}

// Executes commands until End. A failure has printed its line; the caller
// closes the files.
bool Patcher::runCommands() {
  uint8_t fields[kMaxFieldsSize];
  for (;;) {
    uint8_t op = 0;
    size_t fieldsSize = 0;
    if (!readContainer(&op, 1)) return failTruncated();
    bool known = commandFieldsSize(op, &fieldsSize);
    // Every command but a Write or a Check touches the target, and sees the
    // Writes before it.
    if (!isWriteOp(op) && op != OpCheck && !flushWrites()) return failWrite();
    if (!known) {
      runOutcome = RunOutcome::UnknownCommand;
      std::wstring text = toWide(formatNarrow("%02hhX", op));
      reportError(L"ERROR: unknown patch command %ls\n\n", text.c_str());
      return false;
    }
    if (op == OpCheck) {
      // Only the check block counts, and detection has read it already.
      if (!skipContainer(fieldsSize)) return failTruncated();
      continue;
    }
    if (!readContainer(fields, fieldsSize)) return failTruncated();
    const Command command = decodeFields(op, fields);
    bool done = false;
    switch (op) {
      case OpEnd:
        runOutcome = RunOutcome::Patched;
        return true;
      case OpMove:
        done = moveBlock(command.source, command.destination, command.length);
        break;
      case OpFill:
        done = fillBlock(command.offset, command.length, command.value);
        break;
      case OpResize:
        done = resizeTarget(command.size);
        break;
      default:  // every op left is a Write
        done = executeWrite(command);
        break;
    }
    if (!done) return false;
  }
}

bool Patcher::executeWrite(const Command& write) {
  uint32_t length = static_cast<uint32_t>(write.length);
  if (!readContainer(writeBuffer, length)) return failTruncated();
  return writeAt((write.op & WriteRelative) == 0, write.offset, length,
                 writeBuffer);
}

bool Patcher::writeAt(bool absolute, uint64_t offset, uint32_t length,
                      const uint8_t* data) {
  uint64_t start = offset;
  if (!absolute) {
    // Gathered Writes have not moved the stream yet; the position is behind
    // the last of them.
    int64_t here = pendingWrites.active()
                       ? static_cast<int64_t>(pendingWrites.end())
                       : platform::tellStream(target);
    if (here < 0 || !staysBelowTop(static_cast<uint64_t>(here), offset)) {
      return failWrite();
    }
    start = static_cast<uint64_t>(here) + offset;
  }
  // The last byte written must still be a valid position.
  if (!staysBelowTop(start, length)) return failWrite();
  if (!pendingWrites.accepts(start, length) && !flushWrites()) {
    return failWrite();
  }
  pendingWrites.add(start, data, length);
  return true;
}

bool Patcher::flushWrites() { return pendingWrites.flush(target); }

bool Patcher::closeFiles() {
  if (container != nullptr) std::fclose(container);
  container = nullptr;
  bool ok = true;
  if (target != nullptr) {
    // A flush inside a positioning may have failed with only the error
    // indicator to tell; fclose reports its own flush alone.
    ok = !std::ferror(target);
    if (std::fclose(target) != 0) ok = false;
  }
  target = nullptr;
  return ok;
}

// Gathered Writes are commands already executed: they reach the target
// before a failure is reported, and failing to write them is the failure.
bool Patcher::failTruncated() {
  if (!flushWrites()) return failWrite();
  runOutcome = RunOutcome::Truncated;
  reportError(L"ERROR: patch file %ls is truncated\n\n", containerPath.c_str());
  return false;
}

bool Patcher::failWrite() {
  runOutcome = RunOutcome::WriteFailed;
  flushWrites();  // what can still be written is
  reportError(L"ERROR: write file %ls failed\n\n", targetPath.c_str());
  return false;
}

bool Patcher::failOutOfMemory() {
  runOutcome = RunOutcome::OutOfMemory;
  reportError(L"ERROR: out of memory\n\n");
  return false;
}
