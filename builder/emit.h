// Writes the command stream of a container through the engine's codec,
// choosing what the format leaves to a writer: relative steps while the
// target position is known, absolute offsets where it is not (after the
// check block and after every Move), whichever mode is narrower, and Writes
// split into pieces of at most kWriteBufferSize bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/container.h"
#include "engine/effects.h"

struct CommandCounts {
  uint64_t checks = 0;
  uint64_t moves = 0;
  uint64_t movedBytes = 0;
  uint64_t fills = 0;
  uint64_t filledBytes = 0;
  uint64_t resizes = 0;
  uint64_t writes = 0;
  uint64_t relativeWrites = 0;
  uint64_t writtenBytes = 0;  // data bytes carried by Writes
  uint64_t writeBytes = 0;    // encoded size of all Writes
};

class ContainerWriter {
 public:
  // Starts a container at the current end of out: writes a header whose
  // length field finish() fills in.
  bool begin(FILE* out, std::string* error);
  // The same into memory: the container is appended to out.
  void beginInMemory(std::vector<uint8_t>* out);
  bool check(uint64_t offset, uint64_t length, const uint8_t digest[32]);
  bool move(uint64_t source, uint64_t destination, uint64_t length);
  bool fill(uint64_t offset, uint64_t length, uint8_t value);
  bool resize(uint64_t size);
  // Any length; pieces after the first are relative Writes with step 0.
  bool write(uint64_t offset, const uint8_t* data, uint64_t length);
  // One command exactly as given (a Write's op byte, mode and data
  // included), for containers whose encoding is decided elsewhere.
  bool command(const Command& command);
  // The result digest: a Check over the whole patched file, size bytes from
  // offset 0, after every other command and outside the check block, where
  // the patcher passes over it. Where only Checks came before, a Move that
  // does nothing (source = destination, length 0) ends the check block
  // first.
  bool resultDigest(uint64_t size, const uint8_t digest[32]);
  // End, trailer, and the header's length field.
  bool finish();

  uint64_t containerSize() const { return size + kTrailerSize; }
  const CommandCounts& counts() const { return tally; }

 private:
  bool writePiece(uint64_t offset, const uint8_t* data, uint32_t length);
  bool putCommand(const Command& command);
  bool put(const uint8_t* bytes, size_t count);
  bool flushStaged();
  bool fail();

  static constexpr size_t kStagedSize = size_t{1} << 16;

  FILE* out = nullptr;
  std::vector<uint8_t>* memory = nullptr;
  std::vector<uint8_t> staged;  // bytes not yet handed to out
  int64_t headerAt = 0;
  uint64_t size = 0;        // header and commands so far
  bool checksOnly = true;   // nothing but Checks written yet
  TargetPosition position;  // stepped by engine/effects.h
  bool failed = false;
  std::string* error = nullptr;
  CommandCounts tally;
};
