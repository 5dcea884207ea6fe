/*
 * Builds a minimal PE image from fixed offsets. peImage fills a zeroed buffer with the DOS header,
 * the PE signature and the COFF header. It assembles the optional header in its own buffer and
 * copies it in, cut to the requested size, then adds one .text section header and a single ret
 * byte. The locating helpers recompute field offsets from e_lfanew at 0x3C and the optional
 * header's magic. referencePeChecksum backs patchStartsWithStub's check of a patch's CheckSum.
 */
#include "tests/support/pe_image.h"

#include <cstring>

namespace {

// The 4-byte PE signature plus the 20-byte COFF header put the optional header 24 bytes past the
// signature.
constexpr uint64_t kOptionalAt = 24;  // from the PE signature
constexpr uint32_t kFileAlignment = 0x200;
constexpr uint32_t kSectionAlignment = 0x1000;

void putLe(Bytes* out, uint64_t at, uint64_t value, unsigned width) {
  for (unsigned i = 0; i < width; ++i) {
    (*out)[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

uint64_t getLe(const Bytes& in, uint64_t at, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = width; i-- > 0;) v = (v << 8) | in[at + i];
  return v;
}

// This is where the data directories start inside the optional header; NumberOfRvaAndSizes is the
// 4 bytes just before it.
uint64_t directoriesAt(bool plus) { return plus ? 112 : 96; }

}  // namespace

Bytes peImage(const PeImageSpec& spec) {
  uint64_t optionalSize = spec.optionalHeaderSize >= 0
                              ? static_cast<uint64_t>(spec.optionalHeaderSize)
                              : directoriesAt(spec.plus) + 8 * uint64_t{spec.directories};
  uint64_t optional = spec.lfanew + kOptionalAt;
  uint64_t sectionTable = optional + optionalSize;
  uint64_t headersEnd = sectionTable + 40;
  // The value is rounded up to the file alignment. With the defaults (PE32, lfanew 0x80, 16
  // directories), the optional header starts at 152 and is 224 bytes long. The section table then
  // ends at 416 and sizeOfHeaders is 512, giving a 1024-byte image.
  uint64_t sizeOfHeaders = (headersEnd + kFileAlignment - 1) / kFileAlignment * kFileAlignment;
  Bytes image(sizeOfHeaders + kFileAlignment, 0);
  // The optional header is written whole into room of its full size, then
  // cut to optionalSize by the section table that follows.
  Bytes header(directoriesAt(spec.plus) + 8 * 16, 0);

  image[0] = 'M';
  image[1] = 'Z';
  putLe(&image, 0x3C, spec.lfanew, 4);
  uint64_t pe = spec.lfanew;
  image[pe] = 'P';
  image[pe + 1] = 'E';
  putLe(&image, pe + 4, spec.plus ? 0x8664 : 0x14C, 2);  // Machine
  putLe(&image, pe + 6, 1, 2);                           // NumberOfSections
  putLe(&image, pe + 20, optionalSize, 2);
  putLe(&image, pe + 22, spec.plus ? 0x0022 : 0x0102, 2);  // Characteristics

  putLe(&header, 0, spec.plus ? 0x20B : 0x10B, 2);
  putLe(&header, 4, kFileAlignment, 4);      // SizeOfCode
  putLe(&header, 16, kSectionAlignment, 4);  // AddressOfEntryPoint
  putLe(&header, 20, kSectionAlignment, 4);  // BaseOfCode
  if (spec.plus) {
    putLe(&header, 24, 0x140000000ull, 8);  // ImageBase
  } else {
    putLe(&header, 28, 0x400000, 4);  // ImageBase
  }
  putLe(&header, 32, kSectionAlignment, 4);
  putLe(&header, 36, kFileAlignment, 4);
  putLe(&header, 40, 4, 2);                      // MajorOperatingSystemVersion
  putLe(&header, 48, 4, 2);                      // MajorSubsystemVersion
  putLe(&header, 56, 2 * kSectionAlignment, 4);  // SizeOfImage
  putLe(&header, 60, sizeOfHeaders, 4);
  putLe(&header, 68, 3, 2);  // Subsystem: console
  // PE32's BaseOfData and 4-byte ImageBase take what PE32+'s 8-byte ImageBase
  // takes, so the stack and heap sizes start at the same offset in both.
  constexpr uint64_t stack = 72;
  unsigned width = spec.plus ? 8 : 4;
  putLe(&header, stack, 0x100000, width);              // SizeOfStackReserve
  putLe(&header, stack + width, 0x1000, width);        // SizeOfStackCommit
  putLe(&header, stack + 2 * width, 0x100000, width);  // SizeOfHeapReserve
  putLe(&header, stack + 3 * width, 0x1000, width);    // SizeOfHeapCommit
  putLe(&header, directoriesAt(spec.plus) - 4, spec.directories, 4);
  std::memcpy(image.data() + optional, header.data(),
              std::min<uint64_t>(optionalSize, header.size()));

  uint64_t s = sectionTable;
  std::memcpy(image.data() + s, ".text", 5);
  putLe(&image, s + 8, kFileAlignment, 4);      // VirtualSize
  putLe(&image, s + 12, kSectionAlignment, 4);  // VirtualAddress
  putLe(&image, s + 16, kFileAlignment, 4);     // SizeOfRawData
  putLe(&image, s + 20, sizeOfHeaders, 4);      // PointerToRawData
  putLe(&image, s + 36, 0x60000020, 4);         // code, execute, read
  // The section's raw data starts right after the headers and is mapped at RVA 0x1000, the entry
  // point, so execution begins on this byte.
  image[sizeOfHeaders] = 0xC3;                  // ret
  return image;
}

// CheckSum sits 64 bytes into the optional header in both PE32 and PE32+.
uint64_t peChecksumOffset(const Bytes& image) { return getLe(image, 0x3C, 4) + kOptionalAt + 64; }

uint64_t peSecurityEntryOffset(const Bytes& image) {
  uint64_t optional = getLe(image, 0x3C, 4) + kOptionalAt;
  bool plus = getLe(image, optional, 2) == 0x20B;
  // The security directory is entry 4 and each entry is 8 bytes, hence 32 bytes past the first
  // entry.
  return optional + directoriesAt(plus) + 8 * 4;
}

void setSecurityDirectory(Bytes* file, uint32_t offset, uint32_t size) {
  uint64_t entry = peSecurityEntryOffset(*file);
  putLe(file, entry, offset, 4);
  putLe(file, entry + 4, size, 4);
}

Bytes withCertificateTable(const Bytes& file, uint32_t tableSize) {
  Bytes out = file;
  uint32_t offset = static_cast<uint32_t>(out.size());
  out.resize(out.size() + tableSize, 0xA5);
  // The 8-byte WIN_CERTIFICATE header is written only when the table has room for it; smaller
  // tables stay all filler, yet the directory still points at them.
  if (tableSize >= 8) {
    putLe(&out, offset, tableSize, 4);   // dwLength
    putLe(&out, offset + 4, 0x0200, 2);  // WIN_CERT_REVISION_2_0
    putLe(&out, offset + 6, 0x0002, 2);  // WIN_CERT_TYPE_PKCS_SIGNED_DATA
  }
  setSecurityDirectory(&out, offset, tableSize);
  return out;
}

uint32_t referencePeChecksum(const Bytes& file, uint64_t checksumAt) {
  uint64_t sum = 0;
  // The file is summed as little-endian 16-bit words, with the CheckSum bytes read as zero and a
  // last odd byte given a zero high byte. The carry folds in after each word, then the file length
  // is added. For example, bytes 01 02 03 give 0x0201 + 0x0003 = 0x0204, plus 3 = 0x0207.
  for (uint64_t p = 0; p < file.size(); p += 2) {
    uint64_t low = file[p];
    uint64_t high = p + 1 < file.size() ? file[p + 1] : 0;
    if (p >= checksumAt && p < checksumAt + 4) low = 0;
    if (p + 1 >= checksumAt && p + 1 < checksumAt + 4) high = 0;
    sum += low | high << 8;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint32_t>(sum + file.size());
}

std::string patchStartsWithStub(const Bytes& stub, const Bytes& patch) {
  if (patch.size() < stub.size()) return "the patch is shorter than the stub";
  // The stub counts as PE only when the DOS header fits and the CheckSum field, 64 bytes into the
  // optional header, ends inside the stub. Otherwise field is the stub size and the skip below
  // never applies.
  bool pe = stub.size() >= 0x40 && stub[0] == 'M' && stub[1] == 'Z' &&
            getLe(stub, 0x3C, 4) + 24 + 68 <= stub.size();
  uint64_t field = pe ? peChecksumOffset(stub) : stub.size();
  for (uint64_t p = 0; p < stub.size(); ++p) {
    if (p >= field && p < field + 4) continue;
    if (patch[p] != stub[p]) {
      return "the patch differs from the stub at " + std::to_string(p);
    }
  }
  // The skipped CheckSum bytes must instead equal the checksum of the entire patch.
  if (pe && getLe(patch, field, 4) != referencePeChecksum(patch, field)) {
    return "the patch's CheckSum is not its checksum";
  }
  return "";
}
