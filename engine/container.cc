/*
 * Locates, decodes and encodes the patch container appended to a file. findContainer takes the end
 * from findContainerEnd, reads the 8-byte trailer before it, lets locateContainer turn the
 * trailer's value into the header offset, checks the magic, then looks for a guard record directly
 * before the header. Every read goes through a ReadBytes callback and its context; the in-memory
 * overload wraps the buffer in Memory to supply one. The command codec maps each op to its field
 * size, decodes or encodes those fields, and for a Write takes the data that follows them.
 */
#include "engine/container.h"

#include <cstring>

bool locateContainer(uint64_t trailer, uint64_t end,
                     ContainerLocation* location) {
  // A trailer below the header's size leads to fewer than 16 bytes before
  // the end.
  if (trailer < kHeaderSize || trailer > end) return false;
  // The trailer counts back from the end, so the header starts trailer bytes before it: a trailer
  // of 25 and an end of 1000 put the header at 975.
  location->headerOffset = end - trailer;
  location->end = end;
  uint64_t around = kHeaderSize + kTrailerSize;
  // A trailer of 16 to 24 lays the header over the trailer; streamSize is then 0 instead of
  // wrapping below zero. A trailer of 25 leaves a 1-byte stream, End alone.
  location->streamSize = trailer > around ? trailer - around : 0;
  return true;
}

bool findContainerEnd(uint64_t fileSize, ReadBytes read, void* context,
                      uint64_t* end, uint64_t* signatureSize) {
  *end = fileSize;
  *signatureSize = 0;
  PeHeaders pe;
  if (!readPeHeaders(fileSize, read, context, &pe) || !pe.hasSecurityEntry ||
      pe.tableSize == 0) {
    // Not a PE image, or no certificate table: the container ends at the file's end and there is
    // no signature.
    return true;
  }
  // Both fields are 32-bit, so their sum cannot overflow here. The table
  // must follow the headers that name it, hold at least its own header, and
  // be the last thing in the file.
  uint64_t table = pe.tableOffset;
  uint64_t size = pe.tableSize;
  // The table must begin past the 8 bytes of the directory entry that names it.
  if (size < kCertificateHeaderSize || table < pe.securityEntryAt + 8 ||
      table + size != fileSize) {
    return false;
  }
  *end = table;
  *signatureSize = size;
  return true;
}

bool findContainer(uint64_t fileSize, ReadBytes read, void* context,
                   ContainerLocation* location, PatchHeader* header) {
  *location = ContainerLocation{};
  *header = PatchHeader{};
  uint64_t end = 0;
  uint64_t signatureSize = 0;
  // Fewer than 8 bytes before the end hold no trailer; the check also keeps end - kTrailerSize
  // from wrapping.
  if (!findContainerEnd(fileSize, read, context, &end, &signatureSize) ||
      end < kTrailerSize) {
    return false;
  }
  uint8_t trailer[kTrailerSize];
  uint8_t bytes[kHeaderSize];
  if (!read(context, end - kTrailerSize, trailer, kTrailerSize) ||
      !locateContainer(decodeLe(trailer, kTrailerSize), end, location) ||
      !read(context, location->headerOffset, bytes, kHeaderSize)) {
    return false;
  }
  // signatureSize is only recorded once the trailer and header have been read.
  location->signatureSize = signatureSize;
  *header = decodeHeader(bytes);
  if (!hasPatchMagic(*header)) return false;
  // The guard is optional: too few bytes before the header, a failed read or a record that does
  // not match leaves guarded false without failing the locate.
  uint8_t guard[kGuardRecordSize];
  location->guarded = location->headerOffset >= kGuardRecordSize &&
                      read(context, location->headerOffset - kGuardRecordSize,
                           guard, kGuardRecordSize) &&
                      decodeGuardRecord(guard, &location->guard);
  return true;
}

bool decodeGuardRecord(const uint8_t bytes[kGuardRecordSize],
                       GuardRecord* record) {
  // Tag, size and version are all checked before any field is written, so a rejected record is
  // left untouched.
  if (std::memcmp(bytes + 88, kGuardTag, sizeof kGuardTag) != 0 ||
      decodeLe(bytes + 80, 4) != kGuardRecordSize ||
      decodeLe(bytes + 84, 4) != kGuardRecordVersion) {
    return false;
  }
  record->oldSize = decodeLe(bytes, 8);
  std::memcpy(record->oldDigest, bytes + 8, kDigestSize);
  record->newSize = decodeLe(bytes + 40, 8);
  std::memcpy(record->newDigest, bytes + 48, kDigestSize);
  return true;
}

// Fills all 96 bytes, size, version and tag included, so decodeGuardRecord accepts what this
// writes.
void encodeGuardRecord(const GuardRecord& record,
                       uint8_t bytes[kGuardRecordSize]) {
  encodeLe(bytes, record.oldSize, 8);
  std::memcpy(bytes + 8, record.oldDigest, kDigestSize);
  encodeLe(bytes + 40, record.newSize, 8);
  std::memcpy(bytes + 48, record.newDigest, kDigestSize);
  encodeLe(bytes + 80, kGuardRecordSize, 4);
  encodeLe(bytes + 84, kGuardRecordVersion, 4);
  std::memcpy(bytes + 88, kGuardTag, sizeof kGuardTag);
}

namespace {

struct Memory {
  const uint8_t* data;
  uint64_t size;
};

bool readMemory(void* context, uint64_t offset, uint8_t* out, size_t count) {
  const Memory* m = static_cast<const Memory*>(context);
  // Checking offset first keeps size - offset from wrapping, and comparing count against the room
  // left never forms offset + count, which could overflow. A count of 0 at offset == size succeeds
  // without copying.
  if (offset > m->size || count > m->size - offset) return false;
  if (count > 0) std::memcpy(out, m->data + offset, count);
  return true;
}

}  // namespace

bool findContainer(const uint8_t* file, uint64_t fileSize,
                   ContainerLocation* location, PatchHeader* header) {
  Memory memory{file, fileSize};
  return findContainer(fileSize, readMemory, &memory, location, header);
}

PatchHeader decodeHeader(const uint8_t bytes[kHeaderSize]) {
  PatchHeader h;
  std::memcpy(h.magic, bytes, 4);
  h.versionMajor = bytes[4];
  h.versionMinor = bytes[5];
  h.versionPatch = bytes[6];
  h.reserved = bytes[7];
  h.length = decodeLe(bytes + 8, 8);
  return h;
}

void encodeHeader(const PatchHeader& header, uint8_t bytes[kHeaderSize]) {
  std::memcpy(bytes, header.magic, 4);
  bytes[4] = header.versionMajor;
  bytes[5] = header.versionMinor;
  bytes[6] = header.versionPatch;
  bytes[7] = header.reserved;
  encodeLe(bytes + 8, header.length, 8);
}

PatchHeader newHeader(uint64_t streamSize) {
  PatchHeader h{};
  std::memcpy(h.magic, kPatchMagic, 4);
  // The packed version 0x010000 splits into major 1, minor 0, patch 0; reserved stays 0 from the
  // value-initialization above.
  h.versionMajor = static_cast<uint8_t>(kMaxSupportedVersion >> 16);
  h.versionMinor = static_cast<uint8_t>(kMaxSupportedVersion >> 8);
  h.versionPatch = static_cast<uint8_t>(kMaxSupportedVersion);
  // The header's length is the trailer minus its own 8 bytes.
  h.length = kHeaderSize + streamSize;
  return h;
}

uint64_t trailerFor(uint64_t streamSize) {
  // A stream of End alone (1 byte) gives 25, kEmptyContainerSize.
  return kHeaderSize + streamSize + kTrailerSize;
}

CheckRecord decodeCheckRecord(const uint8_t bytes[kCheckRecordSize]) {
  CheckRecord r;
  r.offset = decodeLe(bytes, 8);
  r.length = decodeLe(bytes + 8, 8);
  std::memcpy(r.digest, bytes + 16, kDigestSize);
  return r;
}

bool hasPatchMagic(const PatchHeader& header) {
  return std::memcmp(header.magic, kPatchMagic, 4) == 0;
}

// Reverses newHeader's split: packVersion(newHeader(n)) equals kMaxSupportedVersion.
uint32_t packVersion(const PatchHeader& header) {
  return (uint32_t{header.versionMajor} << 16) |
         (uint32_t{header.versionMinor} << 8) | header.versionPatch;
}

bool commandFieldsSize(uint8_t op, size_t* size) {
  // Op 0x13 has bit 0 set, a 2-byte length, and offset code (0x13 >> 1) & 3 = 1, a 2-byte offset:
  // 4 field bytes.
  if (isWriteOp(op)) {
    *size = writeOffsetWidth(op) + writeLengthWidth(op);
    return true;
  }
  switch (op) {
    case OpEnd:
      *size = 0;
      return true;
    case OpCheck:
      *size = kCheckRecordSize;
      return true;
    case OpMove:
      *size = kMoveFieldsSize;
      return true;
    case OpFill:
      *size = kFillFieldsSize;
      return true;
    case OpResize:
      *size = kResizeFieldsSize;
      return true;
    default:
      return false;
  }
}

Command decodeFields(uint8_t op, const uint8_t* fields) {
  Command c;
  c.op = op;
  if (isWriteOp(op)) {
    unsigned offsetWidth = writeOffsetWidth(op);
    c.offset = decodeLe(fields, offsetWidth);
    // The stored length is one less than the data: a 1-byte field covers 1 to 256 bytes, a 2-byte
    // one up to 65536.
    c.length = decodeLe(fields + offsetWidth, writeLengthWidth(op)) + 1;
    return c;
  }
  switch (op) {
    case OpCheck:
      c.offset = decodeLe(fields, 8);
      c.length = decodeLe(fields + 8, 8);
      c.digest = fields + 16;
      break;
    case OpMove:
      c.source = decodeLe(fields, 8);
      c.destination = decodeLe(fields + 8, 8);
      c.length = decodeLe(fields + 16, 8);
      break;
    case OpFill:
      c.offset = decodeLe(fields, 8);
      c.length = decodeLe(fields + 8, 8);
      c.value = fields[16];
      break;
    case OpResize:
      c.size = decodeLe(fields, 8);
      break;
    default:
      break;
  }
  return c;
}

DecodeStatus decodeCommand(const uint8_t* bytes, uint64_t available,
                           Command* command, uint64_t* size) {
  // An empty input is Truncated before the op byte is read.
  if (available == 0) return DecodeStatus::Truncated;
  uint8_t op = bytes[0];
  size_t fieldsSize = 0;
  if (!commandFieldsSize(op, &fieldsSize)) {
    command->op = op;
    return DecodeStatus::UnknownOp;
  }
  // available is at least 1 here, so available - 1 cannot wrap.
  if (fieldsSize > available - 1) return DecodeStatus::Truncated;
  *command = decodeFields(op, bytes + 1);
  uint64_t used = 1 + fieldsSize;
  if (isWriteOp(op)) {
    // used never exceeds available at this point, so the subtraction cannot wrap.
    if (command->length > available - used) return DecodeStatus::Truncated;
    command->data = bytes + used;
    used += command->length;
  }
  *size = used;
  return DecodeStatus::Decoded;
}

size_t encodeCommand(const Command& command, uint8_t* out) {
  uint8_t op = command.op;
  out[0] = op;
  if (isWriteOp(op)) {
    unsigned offsetWidth = writeOffsetWidth(op);
    unsigned lengthWidth = writeLengthWidth(op);
    encodeLe(out + 1, command.offset, offsetWidth);
    // The length is stored less one, so command.length must lie between 1 and the largest its op's
    // length width holds.
    encodeLe(out + 1 + offsetWidth, command.length - 1, lengthWidth);
    return 1 + offsetWidth + lengthWidth;
  }
  switch (op) {
    case OpCheck:
      encodeLe(out + 1, command.offset, 8);
      encodeLe(out + 9, command.length, 8);
      std::memcpy(out + 17, command.digest, kDigestSize);
      return kCheckCommandSize;
    case OpMove:
      encodeLe(out + 1, command.source, 8);
      encodeLe(out + 9, command.destination, 8);
      encodeLe(out + 17, command.length, 8);
      return kMoveCommandSize;
    case OpFill:
      encodeLe(out + 1, command.offset, 8);
      encodeLe(out + 9, command.length, 8);
      out[17] = command.value;
      return kFillCommandSize;
    case OpResize:
      encodeLe(out + 1, command.size, 8);
      return kResizeCommandSize;
    default:
      // End, and any op not listed above, is the op byte alone.
      return kEndCommandSize;
  }
}
