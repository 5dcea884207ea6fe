// The few fields of a PE image's headers that a patch file depends on: where
// its certificate table lies (a signature appends one at the end of the file
// and points data directory 4 at it) and where its CheckSum is stored.
//
//   offset              size  field
//   0                   2     "MZ"
//   0x3C                4     e_lfanew: the PE signature's offset
//   e_lfanew            4     "PE\0\0"
//   e_lfanew + 4        20    COFF header; SizeOfOptionalHeader at +16
//   e_lfanew + 24       var   optional header:
//     +0                2       magic: 0x10B (PE32) or 0x20B (PE32+)
//     +64               4       CheckSum
//     +92 / +108        4       NumberOfRvaAndSizes (PE32 / PE32+)
//     +96 / +112        8 each  data directories: u32 address, u32 size
//   then                40 each  section headers (NumberOfSections at COFF
//                               +2): SizeOfRawData at +16, PointerToRawData
//                               at +20
//
// The security directory (entry 4) is the one whose address is a file
// offset rather than a virtual address. The certificate table it names is
// not covered by the signature's own hash: nothing in it can be trusted.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads count bytes at offset of the file at hand into out; false when they
// cannot all be read.
using ReadBytes = bool (*)(void* context, uint64_t offset, uint8_t* out,
                           size_t count);

inline constexpr uint32_t kSecurityDirectory = 4;
// A certificate table starts with its WIN_CERTIFICATE header: u32 dwLength,
// u16 wRevision, u16 wCertificateType.
inline constexpr uint64_t kCertificateHeaderSize = 8;

struct PeHeaders {
  uint64_t checksumAt = 0;  // file offset of the CheckSum field
  uint64_t sectionTableAt = 0;
  uint64_t sectionCount = 0;
  // Whether the optional header holds a security directory entry, where,
  // and what it says.
  bool hasSecurityEntry = false;
  uint64_t securityEntryAt = 0;
  uint32_t tableOffset = 0;
  uint32_t tableSize = 0;
};

// False when the file is no PE image: no "MZ", no PE signature where
// e_lfanew points, or an optional header of another kind or cut short.
bool readPeHeaders(uint64_t fileSize, ReadBytes read, void* context,
                   PeHeaders* headers);

// Where the image's own bytes end: past its headers and the raw data of its
// last section; anything after that was appended to it.
uint64_t peImageEnd(uint64_t fileSize, ReadBytes read, void* context,
                    const PeHeaders& headers);

// The standard PE checksum: the 16-bit words of the file summed with their
// carries folded back in, the CheckSum field itself counted as zero, plus the
// file's length. Fed the file's bytes in order, in pieces of any size.
class PeChecksum {
 public:
  explicit PeChecksum(uint64_t checksumAt) : fieldAt(checksumAt) {}
  void update(const uint8_t* bytes, size_t count);
  uint32_t finish();  // call once, after the whole file

 private:
  void add(uint32_t word);

  uint64_t fieldAt;
  uint64_t at = 0;  // bytes fed so far
  uint32_t sum = 0;
  int pendingLow = -1;  // the low byte of a word cut between two pieces
};
