// Reading a patch back: the file mapped whole, its container located, and
// its command stream walked one command at a time through the engine's
// codec, so that memory stays at the mapping however many commands there
// are. Listing, checking and inspecting all read patches through here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "builder/emit.h"
#include "builder/status.h"
#include "engine/container.h"
#include "platform/files.h"

// A command stream in memory: from a patch file's mapping, or a container
// being assembled.
struct CommandStream {
  const uint8_t* bytes = nullptr;
  uint64_t size = 0;
};

// A patch file, mapped read-only with its container located.
struct PatchFile {
  platform::Mapping view;
  ContainerLocation location;
  PatchHeader header{};
  CommandStream stream;  // points into view
};

// Fails when the file cannot be read or carries no container.
Status openPatchFile(const std::string& path, PatchFile* patch);
void closePatchFile(PatchFile* patch);

// Offsets in the container count from the header's first byte; a command's
// op byte at stream offset p is at container offset kHeaderSize + p.
inline uint64_t containerOffset(uint64_t streamOffset) {
  return kHeaderSize + streamOffset;
}

enum class StreamEnding { End, Truncated, UnknownOp };

// Walks a command stream. Each call of next decodes one command; a Check's
// digest and a Write's data point into the stream.
class CommandCursor {
 public:
  explicit CommandCursor(const CommandStream& stream) : in(stream) {}
  // True with the next command (End included); false where the stream
  // cannot be read on: ending() tells why.
  bool next(Command* command);
  // The op byte of the command next() returned last (or of the place where
  // the stream broke off).
  uint64_t at() const { return commandAt; }
  // Whether the command next() returned last belongs to the check block:
  // the unbroken run of Checks at the start.
  bool inCheckBlock() const { return checkBlock; }
  StreamEnding ending() const { return end; }
  // After End: the stream's bytes after it (before the trailer).
  uint64_t remaining() const { return in.size - offset; }

 private:
  CommandStream in;
  uint64_t offset = 0;
  uint64_t commandAt = 0;
  bool checkBlock = true;
  StreamEnding end = StreamEnding::End;
};

// What a whole command stream holds.
struct StreamSurvey {
  CommandCounts counts;
  uint64_t commands = 0;    // End included when reached
  uint64_t checkBlock = 0;  // Checks of the check block
  StreamEnding ending = StreamEnding::End;
  uint64_t endingAt = 0;  // stream offset of End, or of the unreadable command
  bool endingInside = false;   // an op byte stands there
  uint8_t endingOp = 0;        // that op byte
  uint64_t trailingBytes = 0;  // between End and the trailer
  // The result digest: a Check at offset 0 outside the check block as the
  // last command before End, over the whole patched file.
  bool hasResultDigest = false;
  uint64_t resultDigestAt = 0;  // stream offset of its op byte
  uint64_t resultSize = 0;
  uint8_t resultDigest[kDigestSize] = {};
};

StreamSurvey surveyStream(const CommandStream& stream);
// Why the stream cannot be read to its End, in words; empty when it can.
std::string describeEnding(const StreamSurvey& survey);

// Bytes as lower-case hexadecimal digits, as digests are shown.
std::string hexText(const uint8_t* bytes, size_t count);

struct PatchSummary {
  uint64_t fileSize = 0;
  // Before the container: the stub, and the zero bytes that align the file
  // (known for a PE stub, whose image tells where it ends; else counted in
  // stubSize).
  uint64_t stubSize = 0;
  uint64_t alignment = 0;
  uint64_t containerSize = 0;  // trailer value
  // The certificate table of a signed PE image, after the container; 0
  // when the file carries no signature. Its content is not looked at.
  uint64_t signatureSize = 0;
  // The guard record between the stub and the container, when there is one.
  bool guarded = false;
  GuardRecord guard;
  uint8_t version[3] = {};
  uint8_t reserved = 0;
  uint64_t lengthField = 0;
  std::vector<CheckRecord> checkBlock;
  StreamSurvey stream;
};

// Fails when the file cannot be read or carries no container; a command
// stream that cannot be read to its End is told by summary->stream.ending.
Status inspectPatch(const std::string& path, PatchSummary* summary);
