// What the fuzzers share: failing an invariant, whole files, their work
// directories, the file size limit, and the container fuzzer's input
// layout, which the check fuzzer reads too.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/bytes.h"
#include "tests/support/container_builder.h"
#include "tests/support/pe_image.h"

namespace harness {

using ::Bytes;

[[noreturn]] inline void fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "invariant broken: %s%s%s\n", what, detail.empty() ? "" : ": ",
               detail.c_str());
  std::abort();
}

inline void check(bool ok, const char* what, const std::string& detail = "") {
  if (!ok) fail(what, detail);
}

inline void writeWhole(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) fail("cannot write an input file", path);
  bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
  if (std::fclose(f) != 0 || !ok) fail("cannot write an input file", path);
}

inline Bytes readWhole(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) fail("cannot stat a file", path);
  Bytes out(static_cast<size_t>(st.st_size));
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr || std::fread(out.data(), 1, out.size(), f) != out.size()) {
    fail("cannot read back a file", path);
  }
  std::fclose(f);
  return out;
}

inline std::wstring widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// One work directory per process, in memory where /dev/shm is writable.
inline std::string processWorkDir(const char* name) {
  const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  return std::string(base) + "/" + name + "-" + std::to_string(getpid());
}

// Files the fuzzers write stop growing here: a write at or past it fails
// with EFBIG, as on a full disk, once SIGXFSZ is ignored. The check fuzzer
// runs the container fuzzer's inputs, so both hold the same limit. Above
// two transfer chunks, so that multi-piece Moves and Fills run, and not a
// multiple of one, so that the limit cuts a piece.
constexpr uint64_t kFileSizeLimit = 2 * 0x100000 + 0x1234;

inline void limitFileSize() {
  struct rlimit limit = {kFileSizeLimit, kFileSizeLimit};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) fail("setrlimit");
}

// Wrapping a container file in a signed PE image (flag bit 2): how the
// security directory names the certificate table, and where, by the rule
// the patcher follows, the container must then end.
enum class TableMode : uint8_t {
  AtEnd,            // the table ends the file
  Appended,         // bytes appended after the table
  PastTheFile,      // the directory's size one more than the table
  OverTheHeaders,   // a "table" from inside the headers to the end
  Wrapping,         // offset and size that wrap in 32 bits
  EmptyDirectory,   // size 0: an unsigned image with bytes at its end
  Injected,         // the table ends with a container of its own
  NoSecurityEntry,  // too few directories: an unsigned image
};

// The container fuzzer's input: byte 0 holds flags (bit 0: append a trailer
// that fits the rest; bit 2: wrap the container file in a signed PE image);
// bytes 1-2 the target's length L (u16, cut to what remains); then the L
// target bytes; with bit 2, a mode byte (TableMode in its low 3 bits) and a
// u16 table size; the rest is the container file.
struct ContainerInput {
  Bytes target;
  Bytes file;
  // Where a container must end in file: its end, or where a certificate
  // table begins; none at all when the table is malformed or followed by
  // other bytes.
  bool endsAnywhere = true;
  uint64_t end = 0;
  // The security directory entry's offset when a well-formed table ends the
  // file (0: none).
  uint64_t securityEntry = 0;
};

// Puts bytes directly before the header the input's trailer leads to (a
// guard record), keeping the trailer and a certificate table where they
// belong. False, changing nothing, when the trailer leads nowhere.
inline bool insertBeforeHeader(ContainerInput* input, const Bytes& bytes) {
  if (!input->endsAnywhere || input->end < 8) return false;
  Bytes& file = input->file;
  uint64_t trailer = 0;
  for (int i = 7; i >= 0; --i) trailer = (trailer << 8) | file[input->end - 8 + i];
  if (trailer < 16 || trailer > input->end) return false;
  uint64_t header = input->end - trailer;
  file.insert(file.begin() + static_cast<ptrdiff_t>(header), bytes.begin(), bytes.end());
  input->end += bytes.size();
  if (input->securityEntry != 0) {
    setSecurityDirectory(&file, static_cast<uint32_t>(input->end),
                         static_cast<uint32_t>(file.size() - input->end));
  }
  return true;
}

inline bool splitContainerInput(const uint8_t* data, size_t size, ContainerInput* input) {
  if (size < 3) return false;
  bool appendTrailer = (data[0] & 1) != 0;
  bool wrap = (data[0] & 4) != 0;
  size_t targetSize = std::min<size_t>(data[1] | (size_t{data[2]} << 8), size - 3);
  input->target.assign(data + 3, data + 3 + targetSize);
  size_t at = 3 + targetSize;
  TableMode mode = TableMode::AtEnd;
  uint32_t tableSize = 0;
  if (wrap) {
    if (size - at < 3) return false;
    mode = static_cast<TableMode>(data[at] & 7);
    tableSize = (data[at + 1] | (uint32_t{data[at + 2]} << 8)) & 0x1FFF;
    at += 3;
  }
  Bytes container(data + at, data + size);
  if (appendTrailer) {
    uint64_t t = container.size() + 8;
    for (int i = 0; i < 8; ++i) container.push_back(static_cast<uint8_t>(t >> (8 * i)));
  }
  input->endsAnywhere = true;
  input->securityEntry = 0;
  if (!wrap) {
    input->file = container;
    input->end = input->file.size();
    return true;
  }
  PeImageSpec spec;
  if (mode == TableMode::NoSecurityEntry) spec.directories = 4;
  Bytes file = peImage(spec);
  file.insert(file.end(), container.begin(), container.end());
  uint64_t table = file.size();
  if (mode == TableMode::Injected) {
    // A container that writes "EVIL" at 0, flush with the table's end.
    Bytes evil = ContainerBuilder().writeAbsolute(0, bytesOf("EVIL")).end().build();
    tableSize = std::max<uint32_t>(tableSize, static_cast<uint32_t>(8 + evil.size()));
    Bytes withTable = withCertificateTable(file, tableSize);
    std::copy(evil.begin(), evil.end(), withTable.end() - evil.size());
    file = withTable;
  } else if (mode == TableMode::NoSecurityEntry) {
    file.resize(file.size() + tableSize, 0xA5);
  } else {
    file = withCertificateTable(file, tableSize);
  }
  uint64_t fileSize = file.size();
  switch (mode) {
    case TableMode::AtEnd:
      input->endsAnywhere = tableSize >= 8 || tableSize == 0;
      input->end = tableSize == 0 ? fileSize : table;
      if (tableSize >= 8) input->securityEntry = peSecurityEntryOffset(file);
      break;
    case TableMode::Injected:
      input->end = table;
      input->securityEntry = peSecurityEntryOffset(file);
      break;
    case TableMode::Appended:
      for (uint8_t b : {0x41, 0x50, 0x4E, 0x44}) file.push_back(b);
      input->endsAnywhere = tableSize == 0;
      input->end = file.size();
      break;
    case TableMode::PastTheFile:
      setSecurityDirectory(&file, static_cast<uint32_t>(table), tableSize + 1);
      input->endsAnywhere = false;
      break;
    case TableMode::OverTheHeaders:
      setSecurityDirectory(&file, 0x40, static_cast<uint32_t>(fileSize - 0x40));
      input->endsAnywhere = false;
      break;
    case TableMode::Wrapping:
      setSecurityDirectory(&file, 0xFFFFFFF8u, 0x10);
      input->endsAnywhere = false;
      break;
    case TableMode::EmptyDirectory:
      setSecurityDirectory(&file, static_cast<uint32_t>(table), 0);
      input->end = fileSize;
      break;
    case TableMode::NoSecurityEntry:
      input->end = fileSize;
      break;
  }
  input->file = file;
  return true;
}

}  // namespace harness
