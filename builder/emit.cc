#include "builder/emit.h"

#include "platform/platform.h"

bool ContainerWriter::fail() {
  failed = true;
  if (error != nullptr) *error = "cannot write the patch file";
  return false;
}

bool ContainerWriter::put(const uint8_t* bytes, size_t count) {
  if (failed) return false;
  if (std::fwrite(bytes, 1, count, out) != count) return fail();
  size += count;
  return true;
}

bool ContainerWriter::putCommand(const Command& command) {
  uint8_t bytes[1 + kMaxFieldsSize];
  return put(bytes, encodeCommand(command, bytes));
}

bool ContainerWriter::begin(FILE* stream, std::string* message) {
  out = stream;
  error = message;
  size = 0;
  positionKnown = false;  // the check block leaves it to the target's content
  tally = CommandCounts{};
  headerAt = platform::tellStream(out);
  if (headerAt < 0) return fail();
  uint8_t bytes[kHeaderSize] = {};
  return put(bytes, kHeaderSize);
}

bool ContainerWriter::check(uint64_t offset, uint64_t length,
                            const uint8_t digest[32]) {
  Command c;
  c.op = OpCheck;
  c.offset = offset;
  c.length = length;
  c.digest = digest;
  ++tally.checks;
  return putCommand(c);
}

bool ContainerWriter::move(uint64_t source, uint64_t destination,
                           uint64_t length) {
  Command c;
  c.op = OpMove;
  c.source = source;
  c.destination = destination;
  c.length = length;
  // Where a Move leaves the target depends on its chunking.
  positionKnown = false;
  ++tally.moves;
  tally.movedBytes += length;
  return putCommand(c);
}

bool ContainerWriter::fill(uint64_t offset, uint64_t length, uint8_t value) {
  Command c;
  c.op = OpFill;
  c.offset = offset;
  c.length = length;
  c.value = value;
  positionKnown = true;
  position = offset + length;
  ++tally.fills;
  tally.filledBytes += length;
  return putCommand(c);
}

bool ContainerWriter::resize(uint64_t newSize) {
  Command c;
  c.op = OpResize;
  c.size = newSize;
  ++tally.resizes;  // the position stays where it was
  return putCommand(c);
}

bool ContainerWriter::writePiece(uint64_t offset, const uint8_t* data,
                                 uint32_t length) {
  Command c;
  c.op = writeOp(false, offset, length);
  c.offset = offset;
  c.length = length;
  // A relative step only goes forward; it wins ties, which keeps runs of
  // nearby changes on one-byte steps.
  if (positionKnown && offset >= position) {
    uint8_t relative = writeOp(true, offset - position, length);
    if (writeOffsetWidth(relative) <= writeOffsetWidth(c.op)) {
      c.op = relative;
      c.offset = offset - position;
    }
  }
  positionKnown = true;
  position = offset + length;
  ++tally.writes;
  if (c.op & WriteRelative) ++tally.relativeWrites;
  tally.writtenBytes += length;
  tally.writeBytes += writeCommandSize(c.op, length);
  return putCommand(c) && put(data, length);
}

bool ContainerWriter::write(uint64_t offset, const uint8_t* data,
                            uint64_t length) {
  while (length > 0) {
    uint32_t piece = length > kWriteBufferSize
                         ? kWriteBufferSize
                         : static_cast<uint32_t>(length);
    if (!writePiece(offset, data, piece)) return false;
    offset += piece;
    data += piece;
    length -= piece;
  }
  return true;
}

bool ContainerWriter::finish() {
  Command end;
  if (!putCommand(end)) return false;
  uint64_t streamSize = size - kHeaderSize;
  uint8_t trailer[kTrailerSize];
  encodeLe(trailer, trailerFor(streamSize), kTrailerSize);
  if (std::fwrite(trailer, 1, kTrailerSize, out) != kTrailerSize) return fail();
  uint8_t bytes[kHeaderSize];
  encodeHeader(newHeader(streamSize), bytes);
  int64_t endAt = platform::tellStream(out);
  if (endAt < 0 || !platform::seekStream(out, headerAt, SEEK_SET) ||
      std::fwrite(bytes, 1, kHeaderSize, out) != kHeaderSize ||
      !platform::seekStream(out, endAt, SEEK_SET) || std::fflush(out) != 0) {
    return fail();
  }
  return true;
}
