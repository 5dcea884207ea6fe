#include "builder/inspect.h"

#include <cstring>

#include "builder/files.h"
#include "engine/container.h"

namespace {

const char* commandName(uint8_t op) {
  switch (op) {
    case OpCheck: return "Check";
    case OpMove: return "Move";
    case OpFill: return "Fill";
    case OpResize: return "Resize";
    default: return "Write";
  }
}

void count(const Command& c, CommandCounts* n) {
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

}  // namespace

bool inspectPatch(const std::string& path, PatchSummary* summary,
                  std::vector<ParsedCommand>* commands, std::string* error) {
  *summary = PatchSummary{};
  if (commands != nullptr) commands->clear();
  FileView view;
  if (!openView(path, &view, error)) return false;
  const uint8_t* d = view.data;
  uint64_t size = view.size;
  summary->fileSize = size;
  auto fail = [&](const std::string& message) {
    *error = message;
    closeView(&view);
    return false;
  };
  ContainerLocation location;
  PatchHeader header;
  if (!findContainer(d, size, &location, &header)) {
    return fail(path + " carries no patch");
  }
  summary->stubSize = location.headerOffset;
  summary->containerSize = size - location.headerOffset;
  summary->version[0] = header.versionMajor;
  summary->version[1] = header.versionMinor;
  summary->version[2] = header.versionPatch;
  summary->reserved = header.reserved;
  summary->lengthField = header.length;
  // Commands lie between the header and the trailer.
  const uint8_t* stream = d + location.headerOffset + kHeaderSize;
  uint64_t p = 0;
  bool checkBlock = true;
  ParsedCommand previous;
  for (;;) {
    ParsedCommand parsed;
    parsed.at = kHeaderSize + p;
    uint64_t used = 0;
    switch (decodeCommand(stream + p, location.streamSize - p, &parsed.command,
                          &used)) {
      case DecodeStatus::Decoded:
        break;
      case DecodeStatus::Truncated:
        if (p == location.streamSize) {
          return fail(path + ": the command stream ends without End");
        }
        return fail(path + ": a " + commandName(stream[p]) + " is cut short");
      case DecodeStatus::UnknownOp: {
        char text[64];
        std::snprintf(text, sizeof text,
                      ": unknown command %02X at container offset %llu",
                      parsed.command.op,
                      static_cast<unsigned long long>(parsed.at));
        return fail(path + text);
      }
    }
    Command& c = parsed.command;
    p += used;
    ++summary->commands;
    if (c.op != OpCheck) checkBlock = false;
    if (c.op == OpCheck) std::memcpy(parsed.digest, c.digest, kDigestSize);
    // Nothing points into the mapping once it is closed.
    c.digest = nullptr;
    c.data = nullptr;
    parsed.inCheckBlock = c.op == OpCheck && checkBlock;
    if (parsed.inCheckBlock) summary->checkBlock.push_back(parsed);
    count(c, &summary->counts);
    if (commands != nullptr) commands->push_back(parsed);
    if (c.op == OpEnd) {
      summary->trailingBytes = location.streamSize - p;
      const Command& last = previous.command;
      if (last.op == OpCheck && !previous.inCheckBlock && last.offset == 0) {
        summary->hasResultDigest = true;
        summary->resultSize = last.length;
        std::memcpy(summary->resultDigest, previous.digest, kDigestSize);
      }
      break;
    }
    previous = parsed;
  }
  closeView(&view);
  return true;
}
