// The fuzz build's streams: files put into memory (platform/memory_files.h)
// open as glibc custom streams over their bytes, the rest as
// streams_posix.cc opens them. A memory stream's descriptor is a number of
// its own, from kFirstDescriptor up, that resizeDescriptor knows.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/memory_files.h"
#include "platform/platform.h"
#include "platform/streams.h"

namespace platform {
namespace {

// Memory descriptors start at 1 << 28 (268435456), so resizeDescriptor sends any smaller number to
// ftruncate as a system descriptor.
constexpr int kFirstDescriptor = 1 << 28;

struct MemoryFile {
  std::vector<uint8_t> bytes;
};

// The cookie of one open memory stream: a position of its own over bytes shared with files and
// with other streams on the same path; closeFile deletes it.
struct OpenFile {
  std::shared_ptr<MemoryFile> file;
  uint64_t position = 0;
  int descriptor = -1;
  FILE* stream = nullptr;
};

// Held around every use of files, opened and nextDescriptor; the stream callbacks and
// setMemoryFileLimit take no lock.
std::mutex lock;
std::map<std::string, std::shared_ptr<MemoryFile>> files;
std::map<int, OpenFile*> opened;  // by descriptor
int nextDescriptor = kFirstDescriptor;
uint64_t sizeLimit = uint64_t{64} << 20;

ssize_t readFile(void* cookie, char* buffer, size_t size) {
  OpenFile* f = static_cast<OpenFile*>(cookie);
  const std::vector<uint8_t>& bytes = f->file->bytes;
  // End of file once the position reaches the size; otherwise copies what is left, up to size: 10
  // bytes read at position 8 give 2.
  if (f->position >= bytes.size()) return 0;
  size_t n =
      static_cast<size_t>(std::min<uint64_t>(size, bytes.size() - f->position));
  std::memcpy(buffer, bytes.data() + f->position, n);
  f->position += n;
  return static_cast<ssize_t>(n);
}

// As write(2) under a file size limit: up to the limit, and EFBIG at it.
ssize_t writeFile(void* cookie, const char* buffer, size_t size) {
  OpenFile* f = static_cast<OpenFile*>(cookie);
  if (size == 0) return 0;
  if (f->position >= sizeLimit) {
    errno = EFBIG;
    return 0;
  }
  // Near the limit the write is cut short: a limit of 64 MiB and a position 3 below it let 3 of 10
  // bytes through, and the next call fails with EFBIG.
  size_t n =
      static_cast<size_t>(std::min<uint64_t>(size, sizeLimit - f->position));
  std::vector<uint8_t>& bytes = f->file->bytes;
  // A write past the end grows the bytes, and any gap left by an earlier seek reads as zeros.
  if (f->position + n > bytes.size()) bytes.resize(f->position + n);
  std::memcpy(bytes.data() + f->position, buffer, n);
  f->position += n;
  return static_cast<ssize_t>(n);
}

int seekFile(void* cookie, off64_t* offset, int whence) {
  OpenFile* f = static_cast<OpenFile*>(cookie);
  int64_t base = whence == SEEK_SET ? 0
                 : whence == SEEK_CUR
                     ? static_cast<int64_t>(f->position)
                     : static_cast<int64_t>(f->file->bytes.size());
  // A position past the end is allowed; only one below 0 or beyond INT64_MAX is refused.
  if ((whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) ||
      (*offset < 0 && base + *offset < 0) ||
      (*offset > 0 && *offset > INT64_MAX - base)) {
    errno = EINVAL;
    return -1;
  }
  f->position = static_cast<uint64_t>(base + *offset);
  *offset = static_cast<off64_t>(f->position);
  return 0;
}

int closeFile(void* cookie) {
  OpenFile* f = static_cast<OpenFile*>(cookie);
  {
    std::lock_guard<std::mutex> hold(lock);
    // Unregisters the descriptor first; the bytes live on while files or another stream still
    // shares them.
    opened.erase(f->descriptor);
  }
  delete f;
  return 0;
}

}  // namespace

void putMemoryFile(const std::string& path, std::vector<uint8_t> bytes) {
  auto file = std::make_shared<MemoryFile>();
  file->bytes = std::move(bytes);
  std::lock_guard<std::mutex> hold(lock);
  // Replaces any earlier file at path; streams already open on the old file keep its bytes.
  files[path] = std::move(file);
}

bool takeMemoryFile(const std::string& path, std::vector<uint8_t>* bytes) {
  std::lock_guard<std::mutex> hold(lock);
  auto it = files.find(path);
  if (it == files.end()) return false;
  // Moved out where no stream holds the file any more.
  if (it->second.use_count() == 1) {
    *bytes = std::move(it->second->bytes);
  } else {
    *bytes = it->second->bytes;
  }
  // From here on, opening path goes to the system's fopen.
  files.erase(it);
  return true;
}

size_t openMemoryStreams() {
  std::lock_guard<std::mutex> hold(lock);
  return opened.size();
}

void setMemoryFileLimit(uint64_t limit) { sizeLimit = limit; }

FILE* openPathStream(const std::string& path, const char* mode) {
  std::unique_lock<std::mutex> hold(lock);
  auto it = files.find(path);
  // Paths not put into memory go to fopen, which runs without the lock held.
  if (it == files.end()) {
    hold.unlock();
    return std::fopen(path.c_str(), mode);
  }
  auto* f = new OpenFile;
  f->file = it->second;
  // "w" modes start the file empty, "a" at its end; "r" keeps it.
  if (mode[0] == 'w') f->file->bytes.clear();
  if (mode[0] == 'a') f->position = f->file->bytes.size();
  f->descriptor = nextDescriptor++;
  // Descriptors wrap back to kFirstDescriptor before reaching INT32_MAX, so the numbers stay
  // positive.
  if (nextDescriptor == INT32_MAX) nextDescriptor = kFirstDescriptor;
  cookie_io_functions_t io = {readFile, writeFile, seekFile, closeFile};
  f->stream = fopencookie(f, mode, io);
  if (f->stream == nullptr) {
    delete f;
    return nullptr;
  }
  // Registered only once fopencookie has succeeded, so a failed open leaves no entry in opened.
  opened[f->descriptor] = f;
  return f->stream;
}

int streamDescriptor(FILE* stream) {
  if (stream == nullptr) return -1;
  int descriptor = fileno(stream);
  // A system stream answers through fileno; a memory stream is found by searching opened.
  if (descriptor >= 0) return descriptor;
  std::lock_guard<std::mutex> hold(lock);
  for (const auto& [number, f] : opened) {
    if (f->stream == stream) return number;
  }
  return -1;
}

bool resizeDescriptor(int descriptor, int64_t size) {
  if (descriptor < kFirstDescriptor) {
    return ftruncate(descriptor, static_cast<off_t>(size)) == 0;
  }
  std::lock_guard<std::mutex> hold(lock);
  auto it = opened.find(descriptor);
  // A negative size, or a number that no open memory stream holds, gives EBADF.
  if (it == opened.end() || size < 0) {
    errno = EBADF;
    return false;
  }
  if (static_cast<uint64_t>(size) > sizeLimit) {
    errno = EFBIG;
    return false;
  }
  // Grows with zero bytes or shrinks; the positions of other streams stay where they are, so a
  // stream past the new end reads nothing.
  it->second->file->bytes.resize(static_cast<size_t>(size));
  return true;
}

}  // namespace platform
