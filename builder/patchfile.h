// Writing PATCH, and the layout of a patch file, in file order:
//
//   the stub's image      the patcher, as given
//   alignment             0 to 7 zero bytes: the file's size is a multiple of 8
//   the guard record      96 bytes, in a guarded patch (engine/container.h)
//   the container         header, command stream, End, trailer
//
// Signing appends a certificate table, 8-byte aligned, and points the PE
// image's security directory at it. A file whose size is a multiple of 8
// already gets no padding of the signing tool's own in front of the table,
// so its trailer stays the 8 bytes just before the table, where the patcher
// looks for it in a signed image; the container keeps its trailer directly
// after End. A PE image's CheckSum is set, as a linker sets it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "builder/status.h"
#include "engine/container.h"
#include "platform/files.h"

inline constexpr uint64_t kPatchAlignment = 8;
// A PE image's certificate table is named by 32-bit fields: only a file
// smaller than this can take a signature.
inline constexpr uint64_t kLargestSignableFile = uint64_t{1} << 32;

// The zero bytes between the stub and a container of containerSize bytes.
uint64_t alignmentPadding(uint64_t stubSize, uint64_t containerSize);

// What the stub and the finished file are.
struct PatchFileFacts {
  uint64_t stubSize = 0;
  uint64_t padding = 0;
  bool guarded = false;  // a guard record stands before the container
  uint64_t containerSize = 0;
  uint64_t size = 0;  // of the whole file
  bool peImage = false;
  uint32_t checksum = 0;  // the CheckSum set, for a PE image
};

// PATCH's folder exists and takes new files, PATCH is none of the inputs,
// and they are readable files, checked in that order before any input is
// opened; BadInput with one message naming the folder or file otherwise. PatchWriter::open starts with it;
// a form that asks for a patch may ask it first.
Status checkOutputAndInputs(const std::string& outputPath,
                            const std::vector<std::string>& inputs);

// Whether a file can start a patch: BadInput, with one message naming it as
// the stub, when it carries a patch already or a signature (a patch is
// signed once it is made, not before).
Status acceptStub(const uint8_t* data, uint64_t size, const std::string& path);

// Completes a patch file written as the stub followed directly by a
// container of containerSize bytes that ends the file: puts the alignment
// and, when guard is given, the guard record between them, and sets a PE
// image's CheckSum. file is open for reading and writing.
Status finishPatchFile(FILE* file, uint64_t stubSize, uint64_t containerSize,
                       const GuardRecord* guard, PatchFileFacts* facts);

// The one way PATCH is written. open checks the output and the inputs and
// maps the stub, refusing one that cannot start a patch; begin creates a
// temporary file beside PATCH and writes the stub to it, and the container
// follows on stream(); finish completes the file (finishPatchFile), passes
// it to the disk and lets it run like the stub; commit moves it into place
// with a replacing rename. Until then PATCH is untouched, and whatever
// fails or is abandoned leaves no file behind: the temporary one goes with
// the writer unless it was committed.
class PatchWriter {
 public:
  PatchWriter() = default;
  ~PatchWriter();
  PatchWriter(const PatchWriter&) = delete;
  PatchWriter& operator=(const PatchWriter&) = delete;

  // inputs: every file the patch is made from, the stub among them, in the
  // order their checks are reported.
  Status open(const std::string& outputPath, const std::string& stubPath,
              const std::vector<std::string>& inputs);
  const platform::Mapping& stub() const { return stubView; }

  Status begin();
  FILE* stream() const { return out; }
  // After a container of containerSize bytes was written on stream().
  Status finish(uint64_t containerSize, const GuardRecord* guard,
                PatchFileFacts* facts);
  // The complete patch under its temporary name, for verification.
  const std::string& temporaryPath() const { return tempPath; }
  Status commit();

 private:
  void discard();

  std::string outputPath;
  std::string stubPath;
  platform::Mapping stubView;
  std::string tempPath;
  FILE* out = nullptr;
};
