#include "builder/patchfile.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "engine/container.h"
#include "engine/peimage.h"
#include "platform/platform.h"

namespace {

constexpr uint64_t kPiece = uint64_t{1} << 20;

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
  if (!readPeHeaders(size, readFileAt, file, &pe)) return true;
  facts->peImage = true;
  PeChecksum sum(pe.checksumAt);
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
  uint64_t tail = (stubSize + containerSize) % kPatchAlignment;
  return tail == 0 ? 0 : kPatchAlignment - tail;
}

bool acceptStub(const uint8_t* data, uint64_t size, const std::string& path,
                std::string* error) {
  Memory memory{data, size};
  PeHeaders pe;
  if (readPeHeaders(size, readMemory, &memory, &pe) && pe.hasSecurityEntry &&
      pe.tableSize != 0) {
    *error = "the stub " + path +
             " carries a signature; sign the patch once it is made, not "
             "the stub";
    return false;
  }
  ContainerLocation location;
  PatchHeader header;
  if (findContainer(data, size, &location, &header)) {
    *error = "the stub " + path +
             " already carries a patch; use the plain patcher";
    return false;
  }
  return true;
}

bool finishPatchFile(FILE* file, uint64_t stubSize, uint64_t containerSize,
                     const GuardRecord* guard, PatchFileFacts* facts,
                     std::string* error) {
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
  if (!buffer) {
    *error = "not enough memory";
    return false;
  }
  bool ok = std::fflush(file) == 0;
  if (ok && betweenSize > 0) {
    ok = shiftUp(file, stubSize, containerSize, betweenSize, buffer.get()) &&
         writeFileAt(file, stubSize, between, betweenSize);
  }
  ok = ok && setChecksum(file, facts->size, buffer.get(), facts) &&
       std::fflush(file) == 0;
  if (!ok) *error = "cannot write the patch file";
  return ok;
}
