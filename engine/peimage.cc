#include "engine/peimage.h"

#include <algorithm>

#include "engine/container.h"

namespace {

constexpr uint64_t kDosHeaderSize = 64;
constexpr uint64_t kLfanewAt = 0x3C;
constexpr uint64_t kSignatureAndCoffSize = 4 + 20;
constexpr uint64_t kOptionalSizeAt = 4 + 16;  // from the PE signature
constexpr uint64_t kChecksumAt = 64;          // in the optional header
constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
// Of the optional header: NumberOfRvaAndSizes and the first directory entry,
// for PE32 and PE32+; then 8 bytes an entry.
constexpr uint64_t kPe32CountAt = 92;
constexpr uint64_t kPe32PlusCountAt = 108;
constexpr uint64_t kDirectoryEntrySize = 8;
constexpr uint64_t kSectionCountAt = 4 + 2;  // from the PE signature
constexpr uint64_t kSectionHeaderSize = 40;
constexpr uint64_t kRawSizeAt = 16;  // in a section header, then its pointer

}  // namespace

uint64_t peImageEnd(uint64_t fileSize, ReadBytes read, void* context,
                    const PeHeaders& headers) {
  uint64_t end = headers.sectionTableAt;
  for (uint64_t k = 0; k < headers.sectionCount; ++k) {
    uint8_t header[kSectionHeaderSize];
    uint64_t at = headers.sectionTableAt + k * kSectionHeaderSize;
    if (at > fileSize || sizeof header > fileSize - at ||
        !read(context, at, header, sizeof header)) {
      break;
    }
    end = std::max(end, at + kSectionHeaderSize);
    uint64_t size = decodeLe(header + kRawSizeAt, 4);
    uint64_t pointer = decodeLe(header + kRawSizeAt + 4, 4);
    if (size > 0) end = std::max(end, pointer + size);
  }
  return std::min(end, fileSize);
}

bool readPeHeaders(uint64_t fileSize, ReadBytes read, void* context,
                   PeHeaders* headers) {
  *headers = PeHeaders{};
  uint8_t dos[kDosHeaderSize];
  if (fileSize < kDosHeaderSize || !read(context, 0, dos, sizeof dos) ||
      dos[0] != 'M' || dos[1] != 'Z') {
    return false;
  }
  uint64_t pe = decodeLe(dos + kLfanewAt, 4);
  uint8_t coff[kSignatureAndCoffSize + 2];  // and the optional header's magic
  if (pe > fileSize || sizeof coff > fileSize - pe ||
      !read(context, pe, coff, sizeof coff) || coff[0] != 'P' ||
      coff[1] != 'E' || coff[2] != 0 || coff[3] != 0) {
    return false;
  }
  uint64_t optionalSize = decodeLe(coff + kOptionalSizeAt, 2);
  uint64_t optional = pe + kSignatureAndCoffSize;
  uint64_t magic = decodeLe(coff + kSignatureAndCoffSize, 2);
  uint64_t countAt = 0;
  if (magic == kPe32Magic) {
    countAt = kPe32CountAt;
  } else if (magic == kPe32PlusMagic) {
    countAt = kPe32PlusCountAt;
  } else {
    return false;
  }
  uint64_t securityAt = countAt + 4 + kSecurityDirectory * kDirectoryEntrySize;
  // What the optional header holds of the fields up to the security entry,
  // and what the file holds of that.
  uint8_t fields[kPe32PlusCountAt + 4 +
                 (kSecurityDirectory + 1) * kDirectoryEntrySize];
  uint64_t wanted = securityAt + kDirectoryEntrySize;
  uint64_t held = std::min({wanted, optionalSize, fileSize - optional});
  if (held < kChecksumAt + 4 || !read(context, optional, fields, held)) {
    return false;
  }
  headers->checksumAt = optional + kChecksumAt;
  headers->sectionTableAt = optional + optionalSize;
  headers->sectionCount = decodeLe(coff + kSectionCountAt, 2);
  if (held == wanted && decodeLe(fields + countAt, 4) > kSecurityDirectory) {
    headers->hasSecurityEntry = true;
    headers->securityEntryAt = optional + securityAt;
    headers->tableOffset =
        static_cast<uint32_t>(decodeLe(fields + securityAt, 4));
    headers->tableSize =
        static_cast<uint32_t>(decodeLe(fields + securityAt + 4, 4));
  }
  return true;
}

void PeChecksum::add(uint32_t word) {
  sum += word;
  sum = (sum & 0xFFFF) + (sum >> 16);
}

void PeChecksum::update(const uint8_t* bytes, size_t count) {
  size_t i = 0;
  while (i < count) {
    uint64_t pos = at + i;
    bool inField = pos >= fieldAt && pos - fieldAt < 4;
    if (pendingLow < 0 && pos % 2 == 0 && !inField) {
      // Whole words up to the field or the end of the piece, summed wide and
      // folded once: the folded sum does not depend on when carries fold.
      size_t limit = count - i;
      if (pos < fieldAt) limit = std::min<uint64_t>(limit, fieldAt - pos);
      size_t words = limit / 2;
      if (words > 0) {
        uint64_t wide = 0;
        const uint8_t* p = bytes + i;
        for (size_t w = 0; w < words; ++w) {
          wide += uint32_t{p[2 * w]} | uint32_t{p[2 * w + 1]} << 8;
        }
        while (wide >> 16) wide = (wide & 0xFFFF) + (wide >> 16);
        add(static_cast<uint32_t>(wide));
        i += 2 * words;
        continue;
      }
    }
    uint32_t value = inField ? 0 : bytes[i];
    if (pendingLow < 0) {
      pendingLow = static_cast<int>(value);
    } else {
      add(static_cast<uint32_t>(pendingLow) | value << 8);
      pendingLow = -1;
    }
    ++i;
  }
  at += count;
}

uint32_t PeChecksum::finish() {
  if (pendingLow >= 0) add(static_cast<uint32_t>(pendingLow));
  pendingLow = -1;
  return static_cast<uint32_t>(sum + at);
}
