/*
 * Turns a stub and a container into a finished patch file. The stub is written first and the
 * container directly after it. The container is then moved up to open a gap, and the alignment
 * zeros and an optional guard record are written into that gap. For a PE stub, the CheckSum is
 * then computed over the final bytes and stored. PatchWriter runs this on a temporary file beside
 * the output, in the order open, begin, writing on stream(), finish, commit; discard removes the
 * temporary file whenever the sequence stops short of commit.
 */
#include "builder/patchfile.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "engine/container.h"
#include "engine/peimage.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace {

// One 1 MiB buffer of this size is reused for shifting the container and for summing the file.
constexpr uint64_t kPiece = uint64_t{1} << 20;

// Fits the reader callback that readPeHeaders takes; an offset above kMaxPosition fails instead of
// being cast to a negative seek.
bool readFileAt(void* context, uint64_t offset, uint8_t* out, size_t count) {
  FILE* file = static_cast<FILE*>(context);
  return offset <= kMaxPosition &&
         platform::seekStream(file, static_cast<int64_t>(offset), SEEK_SET) &&
         std::fread(out, 1, count, file) == count;
}

bool writeFileAt(FILE* file, uint64_t offset, const uint8_t* bytes,
                 size_t count) {
  return offset <= kMaxPosition &&
         platform::seekStream(file, static_cast<int64_t>(offset), SEEK_SET) &&
         std::fwrite(bytes, 1, count, file) == count;
}

struct Memory {
  const uint8_t* data;
  uint64_t size;
};

// offset is checked first so that size - offset cannot wrap, and count is compared with the room
// left so offset + count cannot overflow: size 10, offset 8, count 3 fails because 3 > 2.
bool readMemory(void* context, uint64_t offset, uint8_t* out, size_t count) {
  const Memory* m = static_cast<const Memory*>(context);
  if (offset > m->size || count > m->size - offset) return false;
  std::memcpy(out, m->data + offset, count);
  return true;
}

// Moves [from, from + length) up by shift bytes, the highest piece first so
// that nothing is overwritten before it is read.
bool shiftUp(FILE* file, uint64_t from, uint64_t length, uint64_t shift,
             uint8_t* buffer) {
  // For length 2.5 MiB, the pieces moved are [1.5, 2.5), then [0.5, 1.5), then [0, 0.5) MiB past
  // from.
  uint64_t left = length;
  while (left > 0) {
    uint64_t n = std::min(left, kPiece);
    left -= n;
    if (!readFileAt(file, from + left, buffer, static_cast<size_t>(n)) ||
        !writeFileAt(file, from + left + shift, buffer,
                     static_cast<size_t>(n))) {
      return false;
    }
  }
  return true;
}

bool setChecksum(FILE* file, uint64_t size, uint8_t* buffer,
                 PatchFileFacts* facts) {
  PeHeaders pe;
  // A stub whose headers do not read as PE is left as it is and counts as success, with peImage
  // false.
  if (!readPeHeaders(size, readFileAt, file, &pe)) return true;
  facts->peImage = true;
  PeChecksum sum(pe.checksumAt);
  // The sum reads the file back after the gap is filled, so it covers the final layout.
  for (uint64_t at = 0; at < size; at += kPiece) {
    uint64_t n = std::min(size - at, kPiece);
    if (!readFileAt(file, at, buffer, static_cast<size_t>(n))) return false;
    sum.update(buffer, static_cast<size_t>(n));
  }
  facts->checksum = sum.finish();
  uint8_t field[4];
  encodeLe(field, facts->checksum, 4);
  return writeFileAt(file, pe.checksumAt, field, sizeof field);
}

}  // namespace

uint64_t alignmentPadding(uint64_t stubSize, uint64_t containerSize) {
  // Stub 1000 and container 1005 give 2005 % 8 = 5, so 3 zero bytes and a 2008-byte file.
  uint64_t tail = (stubSize + containerSize) % kPatchAlignment;
  return tail == 0 ? 0 : kPatchAlignment - tail;
}

Status checkOutputAndInputs(const std::string& outputPath,
                            const std::vector<std::string>& inputs) {
  // Before any input is opened: a patch that cannot be put in place is
  // known before the work of making it.
  std::string error;
  if (!platform::isWritableFolder(platform::directoryOf(outputPath), &error)) {
    return badInput(error);
  }
  for (const std::string& in : inputs) {
    // The sameFile check also catches a different path naming the same file.
    if (in == outputPath || platform::sameFile(in, outputPath)) {
      return badInput("the output " + outputPath + " would overwrite an input");
    }
  }
  for (const std::string& in : inputs) {
    if (!platform::isReadableFile(in, &error)) return badInput(error);
  }
  return okStatus();
}

Status acceptStub(const uint8_t* data, uint64_t size, const std::string& path) {
  Memory memory{data, size};
  PeHeaders pe;
  // Only a security entry with a nonzero table counts as a signature.
  if (readPeHeaders(size, readMemory, &memory, &pe) && pe.hasSecurityEntry &&
      pe.tableSize != 0) {
    return badInput("the stub " + path +
                    " carries a signature; sign the patch once it is made, "
                    "not the stub");
  }
  ContainerLocation location;
  PatchHeader header;
  if (findContainer(data, size, &location, &header)) {
    return badInput("the stub " + path +
                    " already carries a patch; use the plain patcher");
  }
  return okStatus();
}

Status finishPatchFile(FILE* file, uint64_t stubSize, uint64_t containerSize,
                       const GuardRecord* guard, PatchFileFacts* facts) {
  *facts = PatchFileFacts{};
  facts->stubSize = stubSize;
  facts->containerSize = containerSize;
  facts->guarded = guard != nullptr;
  // The record is a multiple of 8 bytes long: the alignment is the same with
  // or without it.
  static_assert(kGuardRecordSize % kPatchAlignment == 0);
  facts->padding = alignmentPadding(stubSize, containerSize);
  // Zeros, then the record: what goes between the stub and the container.
  uint8_t between[kPatchAlignment + kGuardRecordSize] = {};
  size_t betweenSize = static_cast<size_t>(facts->padding);
  if (guard != nullptr) {
    encodeGuardRecord(*guard, between + betweenSize);
    betweenSize += kGuardRecordSize;
  }
  facts->size = stubSize + betweenSize + containerSize;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kPiece]);
  if (!buffer) return internalError("not enough memory");
  // Flushing sends the buffered container bytes to the file before they are read back for the
  // shift.
  bool ok = std::fflush(file) == 0;
  if (ok && betweenSize > 0) {
    // The container is shifted first, because the gap overlaps its old start.
    ok = shiftUp(file, stubSize, containerSize, betweenSize, buffer.get()) &&
         writeFileAt(file, stubSize, between, betweenSize);
  }
  ok = ok && setChecksum(file, facts->size, buffer.get(), facts) &&
       std::fflush(file) == 0;
  if (!ok) return ioError("cannot write the patch file");
  return okStatus();
}

PatchWriter::~PatchWriter() {
  // After commit, tempPath is empty, so only an uncommitted temporary file is removed.
  discard();
  platform::unmapFile(&stubView);
}

Status PatchWriter::open(const std::string& output, const std::string& stub,
                         const std::vector<std::string>& inputs) {
  outputPath = output;
  stubPath = stub;
  Status status = checkOutputAndInputs(outputPath, inputs);
  if (!status.ok()) return status;
  std::string error;
  if (!platform::mapFile(stubPath, &stubView, &error)) return ioError(error);
  return acceptStub(stubView.data, stubView.size, stubPath);
}

Status PatchWriter::begin() {
  std::string error;
  platform::FileHandle file = platform::createTemporaryFile(
      platform::directoryOf(outputPath), "patchmaker", &tempPath, &error);
  if (file == platform::kNoFile) return ioError(error);
  // Read back as well: the alignment and the CheckSum are settled once the
  // container is complete.
  out = platform::streamOverFile(file, "w+b");
  // The stub goes first, so the container the caller writes on stream() lands directly after it,
  // as finishPatchFile expects.
  if (out == nullptr ||
      std::fwrite(stubView.data, 1, static_cast<size_t>(stubView.size), out) !=
          stubView.size) {
    return ioError("cannot write " + tempPath);
  }
  return okStatus();
}

Status PatchWriter::finish(uint64_t containerSize, const GuardRecord* guard,
                           PatchFileFacts* facts) {
  Status status =
      finishPatchFile(out, stubView.size, containerSize, guard, facts);
  if (status.ok() && !platform::syncStream(out)) {
    status = ioError("cannot write " + tempPath);
  }
  // The stream is closed whatever happened; a close error is reported only when nothing failed
  // earlier.
  if (std::fclose(out) != 0 && status.ok()) {
    status = ioError("cannot write " + tempPath);
  }
  // Cleared so discard does not close the stream again; tempPath stays for commit or discard.
  out = nullptr;
  std::string error;
  // Runnable like the stub.
  if (status.ok() && !platform::makeRunnable(tempPath, &error)) {
    status = ioError(error);
  }
  return status;
}

Status PatchWriter::commit() {
  std::string error;
  bool replaced = platform::replaceFile(tempPath, outputPath, &error);
  // A failed rename removes the temporary file, leaving the output untouched.
  if (!replaced) {
    discard();
    return ioError(error);
  }
  tempPath.clear();
  return okStatus();
}

void PatchWriter::discard() {
  if (out != nullptr) std::fclose(out);
  out = nullptr;
  if (!tempPath.empty()) platform::removeFile(tempPath);
  tempPath.clear();
}
