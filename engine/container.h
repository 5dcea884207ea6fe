// The patch container: header, command stream and trailer appended to the
// patcher executable. This is the format's one codec: the patcher's command
// loop, patchmaker's writer and its inspect all locate, decode and encode
// through it. The tests' container builder and rules checker and the
// container fuzzer's model know the format on their own, to check it.
//
// File layout (all integers little-endian, unsigned):
//
//   offset            size  item
//   0                 any   program image
//   H = size - T      16    PatchHeader
//   H + 16            var   command stream, the last command End (0x00)
//   size - 8          8     ContainerTrailer: T = 16 + stream size + 8
//
// PatchHeader:
//
//   offset  size  field         content
//   0       4     magic         33 50 53 00 ("3PS\0"), all four bytes compared
//   4       1     versionMajor
//   5       1     versionMinor
//   6       1     versionPatch
//   7       1     reserved      0; never read
//   8       8     length        16 + stream size (T - 8); never read
//
// Commands (op byte, then fields at their widths, nothing in between):
//
//   op         name      fields                                    size
//   0x00       OpEnd     -                                         1
//   0x01       OpCheck   u64 offset, u64 length, 32-byte SHA-256   49
//   0x02       OpMove    u64 source, u64 destination, u64 length   25
//   0x03       OpFill    u64 offset, u64 length, u8 value          18
//   0x04       OpResize  u64 size                                  9
//   0x10-0x1F  OpWrite   offset (1/2/4/8), stored length (1/2),    var
//                        stored length + 1 data bytes
//   other      unknown: nothing after it can be read
//
// Write op bits: bit 0 WriteLen16 (2-byte length field), bits 1-2 the offset
// width code w (1 << w bytes), bit 3 WriteRelative (offset is a forward step
// from the current target position).
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/peimage.h"

inline constexpr uint8_t kPatchMagic[4] = {0x33, 0x50, 0x53, 0x00};
inline constexpr uint32_t kMaxSupportedVersion = 0x010000;  // 1.0.0
inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kTrailerSize = 8;
inline constexpr size_t kCheckRecordSize = 48;
inline constexpr size_t kDigestSize = 32;
inline constexpr size_t kMoveFieldsSize = 24;
inline constexpr size_t kFillFieldsSize = 17;
inline constexpr size_t kResizeFieldsSize = 8;
// Offset and stored length at their widest.
inline constexpr size_t kMaxWriteFieldsSize = 8 + 2;
// The most field bytes any command has before a Write's data: a Check's.
inline constexpr size_t kMaxFieldsSize = kCheckRecordSize;
inline constexpr uint32_t kWriteBufferSize = 65536;  // the longest Write
// Positions in the target are signed 64-bit: nothing at or past this exists.
inline constexpr uint64_t kMaxPosition = 0x7FFFFFFFFFFFFFFFull;

// Whole commands, op byte included.
inline constexpr size_t kEndCommandSize = 1;
inline constexpr size_t kCheckCommandSize = 1 + kCheckRecordSize;    // 49
inline constexpr size_t kMoveCommandSize = 1 + kMoveFieldsSize;      // 25
inline constexpr size_t kFillCommandSize = 1 + kFillFieldsSize;      // 18
inline constexpr size_t kResizeCommandSize = 1 + kResizeFieldsSize;  // 9
// A container with nothing but End.
inline constexpr size_t kEmptyContainerSize =
    kHeaderSize + kEndCommandSize + kTrailerSize;

enum PatchOp : uint8_t {
  OpEnd = 0x00,
  OpCheck = 0x01,
  OpMove = 0x02,
  OpFill = 0x03,
  OpResize = 0x04,
  OpWrite = 0x10,  // 0x10 to 0x1F, low bits below
};

enum WriteBits : uint8_t {
  WriteLen16 = 0x01,
  WriteOffsetWidth = 0x06,
  WriteRelative = 0x08,
};

inline constexpr bool isWriteOp(uint8_t op) { return (op & 0xF0) == OpWrite; }
inline constexpr unsigned writeOffsetWidth(uint8_t op) {
  return 1u << ((op >> 1) & 3);
}
inline constexpr unsigned writeLengthWidth(uint8_t op) {
  return 1u << (op & 1);
}

// The smallest offset width code (0 to 3: 1, 2, 4 or 8 bytes) that holds
// value.
inline constexpr unsigned narrowestWidthCode(uint64_t value) {
  return value <= 0xFF            ? 0
         : value <= 0xFFFF        ? 1
         : value <= 0xFFFFFFFFull ? 2
                                  : 3;
}

// The Write op byte for a mode, an offset field (a step when relative) and a
// data length of 1 to kWriteBufferSize: the narrowest offset field, and a
// one-byte length field up to 256 bytes of data.
inline constexpr uint8_t writeOp(bool relative, uint64_t offsetField,
                                 uint32_t dataLength) {
  return static_cast<uint8_t>(OpWrite | (relative ? WriteRelative : 0) |
                              (narrowestWidthCode(offsetField) << 1) |
                              (dataLength > 256 ? WriteLen16 : 0));
}

// A Write's size in the container: op byte, fields and data.
inline constexpr uint64_t writeCommandSize(uint8_t op, uint32_t dataLength) {
  return 1 + writeOffsetWidth(op) + writeLengthWidth(op) + uint64_t{dataLength};
}

// The cheapest Write there is: op byte, a one-byte offset and a one-byte
// length, without its data.
inline constexpr size_t kMinWriteHeadSize =
    static_cast<size_t>(writeCommandSize(writeOp(true, 0, 1), 0));

struct PatchHeader {
  uint8_t magic[4];
  uint8_t versionMajor;
  uint8_t versionMinor;
  uint8_t versionPatch;
  uint8_t reserved;
  uint64_t length;
};

struct ContainerTrailer {
  uint64_t length;  // header's first byte to the end of the file
};

struct CheckRecord {
  uint64_t offset;
  uint64_t length;
  uint8_t digest[kDigestSize];
};

// One command as its fields give it; which fields count depends on op.
struct Command {
  uint8_t op = OpEnd;
  // Check and Fill: the offset. Write: the offset field, a forward step when
  // the op has WriteRelative.
  uint64_t offset = 0;
  // Check, Move and Fill: the length. Write: the data length, 1 to 65536.
  uint64_t length = 0;
  uint64_t source = 0;       // Move
  uint64_t destination = 0;  // Move
  uint64_t size = 0;         // Resize
  uint8_t value = 0;         // Fill
  // Check: the digest. Write, decoded from memory: the data (length bytes).
  const uint8_t* digest = nullptr;
  const uint8_t* data = nullptr;
};

// The guard record: what a patch knows of the file it was made for and of
// the file it makes, so that it refuses any other file before it writes a
// byte, and checks what it made. It stands directly before the container's
// header, outside the container, where a reader that does not look for it
// never reads:
//
//   offset  size  field
//   0       8     oldSize        u64
//   8       32    oldDigest      SHA-256 of the file the patch was made for
//   40      8     newSize        u64
//   48      32    newDigest      SHA-256 of the file it makes
//   80      4     recordSize     u32, 96
//   84      4     recordVersion  u32, 1
//   88      8     kGuardTag      "3PSGUARD"
//
// Bytes before a header that do not end in the tag, or whose size or
// version field is another, are no guard record.
inline constexpr size_t kGuardRecordSize = 96;
inline constexpr uint32_t kGuardRecordVersion = 1;
inline constexpr uint8_t kGuardTag[8] = {'3', 'P', 'S', 'G',
                                         'U', 'A', 'R', 'D'};

struct GuardRecord {
  uint64_t oldSize = 0;
  uint8_t oldDigest[kDigestSize] = {};
  uint64_t newSize = 0;
  uint8_t newDigest[kDigestSize] = {};
};

// False when the bytes are no guard record.
bool decodeGuardRecord(const uint8_t bytes[kGuardRecordSize],
                       GuardRecord* record);
void encodeGuardRecord(const GuardRecord& record,
                       uint8_t bytes[kGuardRecordSize]);

// Where the container lies in its file.
struct ContainerLocation {
  uint64_t headerOffset = 0;  // the header's first byte
  // Command stream bytes between the header and the trailer; 0 when the
  // trailer leads so close to the end that the header reaches into it.
  uint64_t streamSize = 0;
  // Where the trailer ends: the end of the file, or, in a signed PE image,
  // where its certificate table begins.
  uint64_t end = 0;
  // The certificate table behind it, when the file is a signed PE image.
  uint64_t signatureSize = 0;
  // The guard record before the header, when there is one.
  bool guarded = false;
  GuardRecord guard;
};

inline uint64_t decodeLe(const uint8_t* p, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = width; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

inline void encodeLe(uint8_t* p, uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// Locating. From the trailer's value and where the container ends (the
// trailer's last byte + 1): false when no 16 header bytes lie where it leads.
bool locateContainer(uint64_t trailer, uint64_t end,
                     ContainerLocation* location);

// Where a container must end in its file. A PE image whose security
// directory names a certificate table ends its container where that table
// begins: the table is the one part of a signed file its signature does not
// cover, so nothing is ever read from it. Every other file ends it at its
// own end. False when the table is malformed or not the file's last bytes
// (bytes appended after a signature): such a file carries no container.
// signatureSize receives the table's size, 0 for a file without one.
bool findContainerEnd(uint64_t fileSize, ReadBytes read, void* context,
                      uint64_t* end, uint64_t* signatureSize);

// The one locator: the end as above, the trailer in the 8 bytes before it,
// the header where the trailer leads, and a guard record directly before the
// header. False unless that header carries the magic; header receives what
// was read (all zero when nothing could be).
bool findContainer(uint64_t fileSize, ReadBytes read, void* context,
                   ContainerLocation* location, PatchHeader* header);
// The same over a whole file in memory.
bool findContainer(const uint8_t* file, uint64_t fileSize,
                   ContainerLocation* location, PatchHeader* header);

PatchHeader decodeHeader(const uint8_t bytes[kHeaderSize]);
void encodeHeader(const PatchHeader& header, uint8_t bytes[kHeaderSize]);
// The header of a container written now (version 1.0.0) whose command stream,
// End included, has streamSize bytes; and the trailer that goes with it.
PatchHeader newHeader(uint64_t streamSize);
uint64_t trailerFor(uint64_t streamSize);
CheckRecord decodeCheckRecord(const uint8_t bytes[kCheckRecordSize]);
bool hasPatchMagic(const PatchHeader& header);
uint32_t packVersion(const PatchHeader& header);

// Commands. The field bytes that follow op: the fixed fields of End, Check,
// Move, Fill and Resize; for a Write its offset and stored length fields,
// which the data follows. False for an unknown op byte: nothing after it can
// be read.
bool commandFieldsSize(uint8_t op, size_t* size);
// The command of a known op from its commandFieldsSize(op) field bytes. A
// Check's digest points into fields; a Write's data is not among them.
Command decodeFields(uint8_t op, const uint8_t* fields);

enum class DecodeStatus { Decoded, Truncated, UnknownOp };
// One whole command from the available bytes at bytes, a Write's data
// included (command->data points to it). size receives the bytes it takes.
DecodeStatus decodeCommand(const uint8_t* bytes, uint64_t available,
                           Command* command, uint64_t* size);

// The op byte and fields of a command, at most 1 + kMaxFieldsSize bytes; a
// Write's fields take the widths of its op, and its data is not written.
// Returns the bytes written.
size_t encodeCommand(const Command& command, uint8_t* out);
