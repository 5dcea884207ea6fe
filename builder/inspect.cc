/*
 * Opens patch files and walks their command streams. openPatchFile maps a file and points a
 * CommandStream just past the container header; closePatchFile unmaps it, so the stream must not
 * be used afterwards. CommandCursor decodes one command per call, keeps where decoding stopped and
 * why, and tracks the leading run of Checks. surveyStream runs a cursor over the whole stream to
 * count commands and find a result digest. inspectPatch combines that survey with the header, the
 * check block and, for a PE stub, the zero padding before the container.
 */
#include "builder/inspect.h"

#include <cstdio>
#include <cstring>

#include "builder/patchfile.h"
#include "engine/peimage.h"

Status openPatchFile(const std::string& path, PatchFile* patch) {
  *patch = PatchFile{};
  std::string error;
  if (!platform::mapFile(path, &patch->view, &error)) return ioError(error);
  if (!findContainer(patch->view.data, patch->view.size, &patch->location,
                     &patch->header)) {
    // The mapping is released here, so a failed open needs no closePatchFile.
    platform::unmapFile(&patch->view);
    return badInput(path + " carries no patch");
  }
  // Commands begin right after the fixed-size header.
  patch->stream.bytes =
      patch->view.data + patch->location.headerOffset + kHeaderSize;
  patch->stream.size = patch->location.streamSize;
  return okStatus();
}

void closePatchFile(PatchFile* patch) {
  platform::unmapFile(&patch->view);
  *patch = PatchFile{};
}

bool CommandCursor::next(Command* command) {
  // Set before decoding, so a failed decode reports where the broken command starts.
  commandAt = offset;
  uint64_t used = 0;
  // Only the bytes left are passed; a command running past them comes back Truncated.
  switch (decodeCommand(in.bytes + offset, in.size - offset, command, &used)) {
    case DecodeStatus::Decoded:
      break;
    case DecodeStatus::Truncated:
      end = StreamEnding::Truncated;
      return false;
    case DecodeStatus::UnknownOp:
      end = StreamEnding::UnknownOp;
      return false;
  }
  // Once any non-Check is decoded, End included, checkBlock stays false for the rest of the walk.
  if (command->op != OpCheck) checkBlock = false;
  // The offset advances only on success, so after a failure at() and remaining() point at the
  // broken command.
  offset += used;
  return true;
}

namespace {

void count(const Command& c, CommandCounts* n) {
  // writtenBytes counts the bytes a Write puts in the target; writeBytes counts its encoded size
  // in the stream.
  if (isWriteOp(c.op)) {
    ++n->writes;
    if (c.op & WriteRelative) ++n->relativeWrites;
    n->writtenBytes += c.length;
    n->writeBytes += writeCommandSize(c.op, static_cast<uint32_t>(c.length));
    return;
  }
  switch (c.op) {
    case OpCheck:
      ++n->checks;
      break;
    case OpMove:
      ++n->moves;
      n->movedBytes += c.length;
      break;
    case OpFill:
      ++n->fills;
      n->filledBytes += c.length;
      break;
    case OpResize:
      ++n->resizes;
      break;
  }
}

const char* commandName(uint8_t op) {
  switch (op) {
    case OpCheck:
      return "Check";
    case OpMove:
      return "Move";
    case OpFill:
      return "Fill";
    case OpResize:
      return "Resize";
    default:
      // Every op byte other than the four named is called a Write.
      return "Write";
  }
}

}  // namespace

StreamSurvey surveyStream(const CommandStream& stream) {
  StreamSurvey s;
  CommandCursor cursor(stream);
  Command c;
  // The last command before the current one, for the result digest.
  Command previous;
  uint64_t previousAt = 0;
  // Starting true keeps a Command that was never decoded from passing as a result digest.
  bool previousInBlock = true;
  while (cursor.next(&c)) {
    ++s.commands;
    count(c, &s.counts);
    if (c.op == OpCheck && cursor.inCheckBlock()) ++s.checkBlock;
    if (c.op == OpEnd) {
      s.endingAt = cursor.at();
      s.trailingBytes = cursor.remaining();
      // Example: Check (check block), Move, Check at offset 0 of length N, End gives
      // hasResultDigest with resultSize N. A Check right after the check block never qualifies,
      // because the block only ends at a non-Check.
      if (previous.op == OpCheck && !previousInBlock && previous.offset == 0) {
        s.hasResultDigest = true;
        s.resultDigestAt = previousAt;
        s.resultSize = previous.length;
        std::memcpy(s.resultDigest, previous.digest, kDigestSize);
      }
      return s;
    }
    previous = c;
    previousAt = cursor.at();
    previousInBlock = cursor.inCheckBlock();
  }
  // Reached only when next fails: Truncated or UnknownOp.
  s.ending = cursor.ending();
  s.endingAt = cursor.at();
  // A stream cut exactly at its size has no op byte to show, and describeEnding then says End is
  // missing.
  s.endingInside = s.endingAt < stream.size;
  if (s.endingInside) s.endingOp = stream.bytes[s.endingAt];
  return s;
}

std::string describeEnding(const StreamSurvey& s) {
  char text[96];
  // Shown offsets count from the header's first byte.
  unsigned long long at = containerOffset(s.endingAt);
  switch (s.ending) {
    case StreamEnding::End:
      return std::string();
    case StreamEnding::UnknownOp:
      std::snprintf(text, sizeof text,
                    "unknown command %02X at container offset %llu", s.endingOp,
                    at);
      return text;
    case StreamEnding::Truncated:
      break;
  }
  if (!s.endingInside) return "the command stream ends without End";
  std::snprintf(text, sizeof text, "a %s at container offset %llu is cut short",
                commandName(s.endingOp), at);
  return text;
}

std::string hexText(const uint8_t* bytes, size_t count) {
  // Each byte becomes two digits, high nibble first: 0x3A gives "3a".
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * count);
  for (size_t i = 0; i < count; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

namespace {

bool readView(void* context, uint64_t offset, uint8_t* out, size_t count) {
  const platform::Mapping* view =
      static_cast<const platform::Mapping*>(context);
  // Compared this way so that offset + count cannot overflow.
  if (offset > view->size || count > view->size - offset) return false;
  std::memcpy(out, view->data + offset, count);
  return true;
}

// The zero bytes between a PE stub's image and what follows it at header.
uint64_t alignmentBefore(const PatchFile& patch, uint64_t header) {
  PeHeaders pe;
  if (!readPeHeaders(patch.view.size, readView,
                     const_cast<platform::Mapping*>(&patch.view), &pe)) {
    return 0;
  }
  uint64_t image = peImageEnd(patch.view.size, readView,
                              const_cast<platform::Mapping*>(&patch.view), pe);
  // Padding counts only when the image ends at or before the header, the gap is shorter than
  // kPatchAlignment, and every byte in it is zero.
  if (image > header || header - image >= kPatchAlignment) return 0;
  for (uint64_t p = image; p < header; ++p) {
    if (patch.view.data[p] != 0) return 0;
  }
  return header - image;
}

}  // namespace

Status inspectPatch(const std::string& path, PatchSummary* summary) {
  *summary = PatchSummary{};
  PatchFile patch;
  Status status = openPatchFile(path, &patch);
  if (!status.ok()) return status;
  summary->fileSize = patch.view.size;
  summary->guarded = patch.location.guarded;
  summary->guard = patch.location.guard;
  uint64_t record = summary->guarded ? kGuardRecordSize : 0;
  // The stub is what lies before the guard record when there is one, else before the header.
  summary->stubSize = patch.location.headerOffset - record;
  summary->alignment = alignmentBefore(patch, summary->stubSize);
  // The padding measured up to that point is moved out of stubSize.
  summary->stubSize -= summary->alignment;
  summary->containerSize = patch.location.end - patch.location.headerOffset;
  summary->signatureSize = patch.location.signatureSize;
  summary->version[0] = patch.header.versionMajor;
  summary->version[1] = patch.header.versionMinor;
  summary->version[2] = patch.header.versionPatch;
  summary->reserved = patch.header.reserved;
  summary->lengthField = patch.header.length;
  CommandCursor cursor(patch.stream);
  Command c;
  // A separate cursor reads only the leading Checks and stops at the first non-Check or unreadable
  // command.
  while (cursor.next(&c) && c.op == OpCheck && cursor.inCheckBlock()) {
    CheckRecord r;
    r.offset = c.offset;
    r.length = c.length;
    std::memcpy(r.digest, c.digest, kDigestSize);
    summary->checkBlock.push_back(r);
  }
  // A stream that cannot be read to End does not fail inspectPatch; it shows in summary->stream.
  summary->stream = surveyStream(patch.stream);
  // The digests were copied out with memcpy, so nothing in the summary points into the mapping
  // closed here.
  closePatchFile(&patch);
  return okStatus();
}
