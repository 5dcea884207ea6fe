// Stream helpers behind the Move, Fill and Resize commands.
#pragma once

#include <cstdint>
#include <cstdio>

#include "engine/effects.h"

// Positions a stream that the run writes to. A flush made inside a
// positioning can fail without the positioning saying so (msvcrt keeps that
// only in the stream's error indicator), so the positioning counts as failed
// while the indicator is set: a lost write stops the run where it shows.
bool positionStream(FILE* stream, int64_t offset, int origin);

// Positions stream at position, first growing the file to position bytes
// (zeros) when it is shorter. False when the stream cannot be flushed or
// positioned, has no descriptor, or the file cannot grow.
bool seekExtending(FILE* stream, int64_t position);

enum class FillResult { Done, WriteFailed, OutOfMemory };

// Writes length copies of value from the stream's current position; a length
// that is not positive as a signed value writes nothing.
FillResult fillStream(FILE* stream, uint64_t length, uint8_t value);

enum class HashResult { Done, ReadFailed, OutOfMemory };

// The size and SHA-256 of the whole file behind stream, read from its start
// in pieces of kChunkSize; the stream is put back where it stood.
HashResult hashStream(FILE* stream, uint64_t* size, uint8_t digest[32]);
