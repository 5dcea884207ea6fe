/*
 * Emits a container one command at a time. begin or beginInMemory writes a zeroed header
 * placeholder and resets the tallies. The typed methods count into tally and go through
 * putCommand, which steps the target position and encodes the command; put then appends the bytes
 * to the memory vector or stages them for the stream. write splits data into pieces and picks each
 * piece's offset mode from the tracked position. finish comes last: it writes End and the trailer,
 * then overwrites the placeholder header with the stream length.
 */
#include "builder/emit.h"

#include <cstring>

#include "engine/effects.h"
#include "platform/platform.h"

bool ContainerWriter::fail() {
  // The flag sticks: every later put or flushStaged returns false without writing. In memory mode
  // error is null, so no message is set.
  failed = true;
  if (error != nullptr) *error = "cannot write the patch file";
  return false;
}

bool ContainerWriter::put(const uint8_t* bytes, size_t count) {
  if (failed) return false;
  if (memory != nullptr) {
    memory->insert(memory->end(), bytes, bytes + count);
  } else {
    // A patch is hundreds of thousands of small commands: they go to the
    // stream in large pieces rather than one call each.
    if (staged.size() + count > kStagedSize && !flushStaged()) return false;
    // A block at least as large as the buffer bypasses it, after the flush above has emptied it.
    if (count >= kStagedSize) {
      if (std::fwrite(bytes, 1, count, out) != count) return fail();
    } else {
      staged.insert(staged.end(), bytes, bytes + count);
    }
  }
  // size counts the header too; finish subtracts it for the stream length.
  size += count;
  return true;
}

bool ContainerWriter::flushStaged() {
  if (failed) return false;
  if (!staged.empty() &&
      std::fwrite(staged.data(), 1, staged.size(), out) != staged.size()) {
    return fail();
  }
  staged.clear();
  return true;
}

bool ContainerWriter::putCommand(const Command& command) {
  // Room for the op byte plus the widest encoded fields; encodeCommand returns how many of these
  // it filled.
  uint8_t bytes[1 + kMaxFieldsSize];
  if (command.op != OpCheck) checksOnly = false;
  // The position is stepped before encoding, so the next Write's relative step counts from where
  // this command leaves the target.
  stepCommand(command, &position);
  // Where a Move leaves the position depends on its chunking: no Write
  // counts from there.
  if (command.op == OpMove) position.known = false;
  return put(bytes, encodeCommand(command, bytes));
}

bool ContainerWriter::begin(FILE* stream, std::string* message) {
  out = stream;
  memory = nullptr;
  staged.clear();
  staged.reserve(kStagedSize);
  error = message;
  size = 0;
  checksOnly = true;
  // The check block leaves it to the target's content, and the first Write
  // is absolute without one too.
  position = TargetPosition{false, 0};
  tally = CommandCounts{};
  // finish seeks back here to rewrite the header; a negative tell is a failure.
  headerAt = platform::tellStream(out);
  if (headerAt < 0) return fail();
  uint8_t bytes[kHeaderSize] = {};
  return put(bytes, kHeaderSize);
}

void ContainerWriter::beginInMemory(std::vector<uint8_t>* bytes) {
  out = nullptr;
  memory = bytes;
  error = nullptr;
  size = 0;
  checksOnly = true;
  position = TargetPosition{false, 0};
  tally = CommandCounts{};
  // The container is appended to whatever the vector already holds, so its header starts at the
  // current end.
  headerAt = static_cast<int64_t>(bytes->size());
  uint8_t header[kHeaderSize] = {};
  put(header, kHeaderSize);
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

bool ContainerWriter::command(const Command& c) {
  // Non-Write ops go through their typed methods so they are tallied once; End and unknown ops
  // return false here.
  if (!isWriteOp(c.op)) {
    switch (c.op) {
      case OpCheck:
        return check(c.offset, c.length, c.digest);
      case OpMove:
        return move(c.source, c.destination, c.length);
      case OpFill:
        return fill(c.offset, c.length, c.value);
      case OpResize:
        return resize(c.size);
      default:
        return false;  // End is finish()'s
    }
  }
  bool relative = (c.op & WriteRelative) != 0;
  ++tally.writes;
  if (relative) ++tally.relativeWrites;
  tally.writtenBytes += c.length;
  tally.writeBytes += writeCommandSize(c.op, static_cast<uint32_t>(c.length));
  // The data follows its command directly; short-circuiting skips it if the command failed.
  return putCommand(c) && put(c.data, static_cast<size_t>(c.length));
}

bool ContainerWriter::resultDigest(uint64_t fileSize,
                                   const uint8_t digest[32]) {
  // A no-op Move ends the check block so the final Check is not read as part of it.
  if (checksOnly && !move(0, 0, 0)) return false;
  return check(0, fileSize, digest);
}

bool ContainerWriter::writePiece(uint64_t offset, const uint8_t* data,
                                 uint32_t length) {
  Command c;
  c.op = writeOp(false, offset, length);
  c.offset = offset;
  c.length = length;
  // A relative step only goes forward; it wins ties, which keeps runs of
  // nearby changes on one-byte steps.
  if (position.known && offset >= position.at) {
    uint8_t relative = writeOp(true, offset - position.at, length);
    if (writeOffsetWidth(relative) <= writeOffsetWidth(c.op)) {
      c.op = relative;
      c.offset = offset - position.at;
    }
  }
  c.data = data;
  return command(c);
}

bool ContainerWriter::write(uint64_t offset, const uint8_t* data,
                            uint64_t length) {
  while (length > 0) {
    // Example: 2.5 pieces' worth of data makes two full pieces and a half one; each later piece
    // starts where the previous ended.
    uint32_t piece = length > kWriteBufferSize ? kWriteBufferSize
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
  // size now covers header and commands; the trailer is not yet counted.
  uint64_t streamSize = size - kHeaderSize;
  uint8_t trailer[kTrailerSize];
  encodeLe(trailer, trailerFor(streamSize), kTrailerSize);
  uint8_t bytes[kHeaderSize];
  encodeHeader(newHeader(streamSize), bytes);
  if (memory != nullptr) {
    memory->insert(memory->end(), trailer, trailer + kTrailerSize);
    // The header is patched in place after the trailer insert, through data() taken after any
    // reallocation.
    std::memcpy(memory->data() + headerAt, bytes, kHeaderSize);
    return true;
  }
  // Staged bytes must reach the stream before the trailer, to keep the order.
  if (!flushStaged()) return false;
  if (std::fwrite(trailer, 1, kTrailerSize, out) != kTrailerSize) return fail();
  // Remember the end, rewrite the header, and seek back, so the stream is left at the container's
  // end and flushed.
  int64_t endAt = platform::tellStream(out);
  if (endAt < 0 || !platform::seekStream(out, headerAt, SEEK_SET) ||
      std::fwrite(bytes, 1, kHeaderSize, out) != kHeaderSize ||
      !platform::seekStream(out, endAt, SEEK_SET) || std::fflush(out) != 0) {
    return fail();
  }
  return true;
}
