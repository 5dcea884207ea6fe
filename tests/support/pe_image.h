// A small PE image built byte by byte for tests: DOS header, PE signature,
// COFF header, optional header with its data directories, one section. It
// knows the layout only from its own constants, so that a mistake in the
// engine's reading of PE headers cannot cancel out here; the image is whole
// enough for a signing tool to sign.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/container_builder.h"

struct PeImageSpec {
  bool plus = false;          // PE32+ (64-bit) instead of PE32
  uint32_t lfanew = 0x80;     // where the PE signature stands
  uint32_t directories = 16;  // NumberOfRvaAndSizes
  // SizeOfOptionalHeader; by default what the directories need.
  int64_t optionalHeaderSize = -1;
};

Bytes peImage(const PeImageSpec& spec = {});

// File offsets of the fields a test changes; a file that is no image of
// peImage's making gives nonsense.
uint64_t peChecksumOffset(const Bytes& image);
uint64_t peSecurityEntryOffset(const Bytes& image);

// Sets the security directory (data directory 4).
void setSecurityDirectory(Bytes* file, uint32_t offset, uint32_t size);
// What a signing tool leaves: file (already a multiple of 8 bytes long) with
// a certificate table of tableSize bytes appended (a WIN_CERTIFICATE header,
// then filler) and the security directory pointing at it.
Bytes withCertificateTable(const Bytes& file, uint32_t tableSize);

// The PE checksum as the documented algorithm has it, one 16-bit word at a
// time, folding the carry after each.
uint32_t referencePeChecksum(const Bytes& file, uint64_t checksumAt);

// "" when patch starts with stub byte for byte, apart from the CheckSum of
// a PE stub, which must be the checksum of the whole patch; else what
// differs.
std::string patchStartsWithStub(const Bytes& stub, const Bytes& patch);
