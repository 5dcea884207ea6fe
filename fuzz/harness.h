// What the fuzzers share: failing an invariant, whole files, their work
// directories, the file size limit, and the container fuzzer's input
// layout, which the check fuzzer reads too.
#pragma once

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace harness {

using Bytes = std::vector<uint8_t>;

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

// The container fuzzer's input: byte 0 holds flags (bit 0: append a trailer
// that fits the rest); bytes 1-2 the target's length L (u16, cut to what
// remains); then the L target bytes; the rest is the container file. False
// for an input too short to hold the flags and length.
inline bool splitContainerInput(const uint8_t* data, size_t size, Bytes* target,
                                Bytes* file) {
  if (size < 3) return false;
  bool appendTrailer = (data[0] & 1) != 0;
  size_t targetSize = std::min<size_t>(data[1] | (size_t{data[2]} << 8), size - 3);
  target->assign(data + 3, data + 3 + targetSize);
  file->assign(data + 3 + targetSize, data + size);
  if (appendTrailer) {
    uint64_t t = file->size() + 8;
    for (int i = 0; i < 8; ++i) file->push_back(static_cast<uint8_t>(t >> (8 * i)));
  }
  return true;
}

}  // namespace harness
