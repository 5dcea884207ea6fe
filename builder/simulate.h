// What patching a file would do, worked out without writing it: the
// patcher's detection over the check block and its command loop, followed
// exactly (target positions, the chunking of Moves, the gap rule, the
// failures it meets) over a piecewise description of the target whose
// pieces are stretches of the file, Write data of the container, fills and
// zeros (builder/extents.h). Memory and time follow the number of
// commands, not the size of the file nor the bytes a Move carries.
#pragma once

#include <cstdint>

#include "builder/extents.h"
#include "builder/inspect.h"
#include "builder/progress.h"
#include "engine/patcher.h"
#include "platform/files.h"

struct Detection {
  bool patched = false;    // every region of the check block holds its digest
  uint64_t regions = 0;    // regions in the check block
  uint64_t differing = 0;  // the first region that differs, from 1; 0: none
  // Where the detection leaves the target position when it is not patched,
  // as the patcher's own detection leaves it.
  uint64_t position = 0;
  uint64_t bytesRead = 0;  // of the file
};

// The check block of stream evaluated on file as the patcher does.
Detection detectPatched(const CommandStream& stream,
                        const platform::Mapping& file);

struct Simulation {
  // Patched (End reached), AlreadyPatched, or how the run would fail:
  // UnknownCommand, Truncated, WriteFailed (a position at or past 2^63,
  // or a target grown past kLargestFile).
  RunOutcome outcome = RunOutcome::NotRun;
  Detection detection;
  uint64_t commands = 0;   // commands executed, End included
  uint64_t stoppedAt = 0;  // stream offset of the command the run ended at
  // The simulation gave up: its pieces would take more memory than
  // allowed. outcome is NotRun then.
  bool tooFragmented = false;
  uint64_t size = 0;      // of the result
  uint64_t peakSize = 0;  // the largest the target grows to on the way
  // The bytes the run brings into the target: the file's, every Write's
  // and Fill's, and what each Move finds in the target to carry (not the
  // zeros past its end). What else the result holds is zeros.
  uint64_t content = 0;
  uint64_t guardBytesRead = 0;  // of the file, hashed for a guard record
  // The run fails where the target would grow past kLargestFile. The
  // patcher meets that failure when the write reaches the file, which may
  // be after commands that fail on their own.
  bool pastLargestFile = false;
  // [0, size); Stored extents count from the stream's start. With a
  // streamed tail: what the commands before the tail leave.
  ExtentTree result;
  // The commands after the last Move, when they only place Writes and Fills
  // upward, one after another, and the run ends there: they are not put
  // into result but read again from the stream when the result is hashed,
  // so that memory follows the Moves, not the Writes. The last of them may
  // start over lower down, as the stretch a patch writes last does, where
  // they go upward again and keep clear of every Write and Fill before.
  struct StreamedTail {
    bool used = false;
    uint64_t at = 0;        // stream offset of its first command
    uint64_t position = 0;  // the target position there
    uint64_t size = 0;      // the target's size there: result covers it
    // Bytes of result that stand to the end; a Resize in the tail cut the
    // rest, which reads as zero where no Write or Fill lands.
    uint64_t kept = 0;
    uint64_t placed = 0;  // Writes and Fills in it
    // Where the tail starts over lower down: the stream offset of that
    // command (0: it does not), and the target position and size there.
    uint64_t lastRunAt = 0;
    uint64_t lastRunPosition = 0;
    uint64_t lastRunSize = 0;
  } tail;
};

// The file systems a patch meets hold no file past 16 TiB (ext4, and NTFS
// with its usual clusters): the patcher's write fails there, and so does
// the simulated one, instead of hashing a result of exabytes of zeros.
inline constexpr uint64_t kLargestFile = uint64_t{1} << 44;

// The default limit on the nodes of extents a simulation holds: 64 MiB of
// them. Each command adds a few to what the result needs (a Move a few
// per level of the tree); past the limit a copy patched with the engine
// costs less memory.
inline constexpr uint64_t kExtentLimit =
    (uint64_t{64} << 20) / ExtentTree::kNodeBytes;

// How the commands run from a position on a file of a size, with nothing
// but positions and sizes followed: how the run ends where neither the
// check block nor a guard stop it (Patched, UnknownCommand, Truncated,
// WriteFailed), and size, peakSize and content as a simulation finds them.
struct RunShape {
  RunOutcome outcome = RunOutcome::NotRun;
  uint64_t stoppedAt = 0;  // as Simulation::stoppedAt
  uint64_t size = 0;
  uint64_t peakSize = 0;
  uint64_t content = 0;
};
RunShape traceRun(const CommandStream& stream, uint64_t fileSize,
                  uint64_t position);

// The largest result worth reading or hashing for a run that brings
// content bytes into it: those bytes, and as many zeros again and at least
// kZeroAllowance. A larger result is mostly zeros that a Resize or a gap
// made from nothing; hashing it could take hours, for a patch of a few
// bytes.
inline constexpr uint64_t kZeroAllowance = uint64_t{1} << 30;
uint64_t resultBound(uint64_t content);

// Mapped puts every command into the result, as the tail would need when
// it does not qualify; Streamed streams the tail where it qualifies.
enum class TailMode { Streamed, Mapped };

// maxExtents: the nodes of extents the simulation may hold; past half of
// them once the unreached ones are dropped it gives up (tooFragmented).
// With guard, the patch's guard record is followed as the patcher follows
// it: the whole file is hashed once (guardBytesRead), a file that is
// neither the one the patch was made for nor the patched one is refused
// (WrongFile, or NotPatchedFile where the check block took it for patched),
// and the patched file counts as patched. Whether the result is the patched
// file (else the patcher fails with ResultDiffers) is for the caller to
// tell from the result. progress counts the guard's hashing; when it asks
// to stop, the outcome is NotRun.
void simulatePatch(const CommandStream& stream, const platform::Mapping& file,
                   uint64_t maxExtents, Simulation* run,
                   TailMode mode = TailMode::Streamed,
                   const GuardRecord* guard = nullptr,
                   Progress* progress = nullptr);

// A run that stops part way (a full disk, Ctrl+C) leaves the commands
// before the stop applied and the one it stopped in perhaps in part. Where
// every region of the check block holds at some stop point while the run
// still has bytes to put in the file, the next run takes the unfinished
// file for patched. The file is followed region byte by region byte in the
// order the patcher puts bytes there (Writes, Fills and each chunk of a
// Move upward, a Move's chunks from the top where it copies upward, gaps
// and growing Resizes as zeros).
struct EarlyMatch {
  // The run was followed to its End; false where it fails, takes too many
  // pieces, or never runs (the file holds the check block already).
  bool followed = false;
  bool found = false;
  // The command in which every region first held while bytes were still
  // to come: its number in the stream (from 1, Checks counted) and its
  // stream offset.
  uint64_t command = 0;
  uint64_t at = 0;
};

void findEarlyMatch(const CommandStream& stream, const platform::Mapping& file,
                    uint64_t maxExtents, EarlyMatch* out);

struct ResultDigest {
  uint8_t digest[kDigestSize] = {};
  uint64_t bytesRead = 0;  // of the file
  // Extents and their bytes by kind, in ExtentKind order.
  uint64_t extents[4] = {};
  uint64_t bytes[4] = {};
};

// The SHA-256 of the result of a completed simulation, streamed over its
// extents in order (merged with a streamed tail's Writes and Fills): the
// file's stretches read from its mapping in pieces whose pages are dropped
// behind. The counts describe the pieces hashed.
// False when progress asks to stop (result is incomplete then).
bool digestResult(const Simulation& run, const CommandStream& stream,
                  const platform::Mapping& file, ResultDigest* result,
                  Progress* progress = nullptr);

// Whether a simulation that patched the file or found it patched leaves
// exactly the expected file, compared extent by extent as digestResult
// hashes them.
bool resultEquals(const Simulation& run, const CommandStream& stream,
                  const platform::Mapping& file,
                  const platform::Mapping& expected);
