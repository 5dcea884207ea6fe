// POSIX side of the tools' file and process services.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/files.h"
#include "platform/platform.h"
#include "platform/temporaries.h"

// Positions and sizes pass through off_t in pread, pwrite and ftruncate, so a 32-bit off_t would
// cut offsets past 2 GiB.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace platform {
namespace {

// Reads errno when called, so it must come right after the failing call, before anything else can
// change errno.
std::string systemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

int descriptorOf(FileHandle file) { return static_cast<int>(file); }

// Syncs the directory holding path, so that a rename into it survives a
// crash.
void syncDirectoryOf(const std::string& path) {
  // O_DIRECTORY makes the open fail on anything but a directory. A folder that cannot be opened is
  // skipped without error: the rename has already happened, and only its durability is lost.
  int fd = open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

}  // namespace

const char kNativeStubName[] = "patcher";

bool mapFile(const std::string& path, Mapping* mapping, std::string* error) {
  *mapping = Mapping{};
  // The descriptor only feeds fstat and mmap. The mapping keeps its own reference to the file, so
  // the descriptor is closed on every path, success included.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = systemError("cannot open", path);
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = systemError("cannot read", path);
    close(fd);
    return false;
  }
  // Directories, pipes and devices are refused here; their st_size does not give a byte count that
  // can be mapped.
  if (!S_ISREG(st.st_mode)) {
    *error = "not a regular file: " + path;
    close(fd);
    return false;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // Only a 32-bit size_t can fail this. There a file larger than the address space cannot be
  // mapped as one piece.
  if (size > SIZE_MAX) {
    *error = "too large to map: " + path;
    close(fd);
    return false;
  }
  // mmap refuses a zero length, so an empty file leaves data null with size 0, as the header
  // describes.
  if (size > 0) {
    void* p =
        mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      *error = systemError("cannot read", path);
      close(fd);
      return false;
    }
    mapping->data = static_cast<const uint8_t*>(p);
  }
  mapping->size = size;
  close(fd);
  return true;
}

void unmapFile(Mapping* mapping) {
  if (mapping->data != nullptr) {
    // munmap needs the same length that mmap was given, which is the stored size.
    munmap(const_cast<uint8_t*>(mapping->data),
           static_cast<size_t>(mapping->size));
  }
  *mapping = Mapping{};
}

void releasePages(const Mapping& mapping, uint64_t offset, uint64_t length) {
  if (mapping.data == nullptr || offset >= mapping.size) return;
  // sysconf gives -1 when the value is unknown, and 4096 is used then.
  long page = sysconf(_SC_PAGESIZE);
  uint64_t pageSize = page > 0 ? static_cast<uint64_t>(page) : 4096;
  // Only whole pages inside the range are dropped, so bytes outside it are never thrown away. With
  // 4096-byte pages, offset 5000 and length 10000 in a 100000-byte mapping: start rounds up to
  // 8192, end 15000 rounds down to 12288, and one page is released.
  uint64_t start = (offset + pageSize - 1) / pageSize * pageSize;
  // Written this way so that offset + length cannot overflow. A length running past the mapping
  // ends at its size.
  uint64_t end =
      length > mapping.size - offset ? mapping.size : offset + length;
  end = end / pageSize * pageSize;
  if (end <= start) return;
  // MADV_DONTNEED on a read-only private mapping of a file only drops the pages from the process.
  // Later reads fetch the file's bytes again.
  madvise(const_cast<uint8_t*>(mapping.data) + start,
          static_cast<size_t>(end - start), MADV_DONTNEED);
}

void adviseLargePages(void* data, uint64_t length) {
#if defined(MADV_HUGEPAGE)
  // Whole large pages inside the range only.
  constexpr uintptr_t kLargePage = uintptr_t{2} << 20;
  // Rounded inward to 2 MiB boundaries. For data at 0x1F0000 with length 0x400000, start is
  // 0x200000 and end 0x400000, so only one large page is advised.
  uintptr_t start = (reinterpret_cast<uintptr_t>(data) + kLargePage - 1) /
                    kLargePage * kLargePage;
  uintptr_t end =
      (reinterpret_cast<uintptr_t>(data) + length) / kLargePage * kLargePage;
  if (end > start) {
    madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
  }
#else
  (void)data;
  (void)length;
#endif
}

FileHandle createTemporaryFile(const std::string& directory,
                               const std::string& stem, std::string* path,
                               std::string* error) {
  if (directory.empty()) {
    *error = "no folder for temporary files";
    return kNoFile;
  }
  // The state is shared by every call in the process and seeded once. The | 1 keeps it nonzero, so
  // a zero seed cannot make the next call seed again.
  static uint64_t state = 0;
  if (state == 0) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    state = (static_cast<uint64_t>(now.tv_nsec) ^
             (static_cast<uint64_t>(getpid()) << 32) ^
             static_cast<uint64_t>(now.tv_sec)) |
            1;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = joinPath(directory, temporaryName(stem, &state));
    // The name is noted before the open, so an interruption just after the file appears still
    // finds it. A failed open forgets it again.
    noteTemporary(candidate.c_str());
    int fd =
        open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *path = candidate;
      return fd;
    }
    // errno is saved because forgetTemporary may change it before it is tested and reported.
    int code = errno;
    forgetTemporary(candidate.c_str());
    // Only a name clash leads to another name. Any other error, such as a missing folder or no
    // permission, would repeat for every name.
    if (code != EEXIST) {
      errno = code;
      *error = systemError("cannot create a file in", directory);
      return kNoFile;
    }
  }
  *error = "cannot create a file in " + directory + ": no free name";
  return kNoFile;
}

namespace {

// Reads or writes all of count bytes at offset, in pieces the system takes.
template <typename Buffer, typename Transfer>
bool transferAll(Buffer buffer, uint64_t count, uint64_t offset,
                 Transfer transfer) {
  while (count > 0) {
    // Each request is at most 1 GiB, so the count fits in size_t and the byte count returned by
    // the call fits in ssize_t.
    size_t piece = count > (size_t{1} << 30) ? size_t{1} << 30
                                             : static_cast<size_t>(count);
    ssize_t n = transfer(buffer, piece, static_cast<off_t>(offset));
    // An interrupted call is retried at the same offset, since nothing was transferred.
    if (n < 0 && errno == EINTR) continue;
    // A zero return means end of file on a read, or no progress on a write. Either way the full
    // count cannot be reached.
    if (n <= 0) return false;
    // Works for both buffer types, advancing past a short transfer so that the rest is asked for
    // at the right offset.
    buffer += n;
    count -= static_cast<uint64_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

}  // namespace

bool readAt(FileHandle file, uint8_t* buffer, uint64_t count, uint64_t offset) {
  return transferAll(buffer, count, offset,
                     [&](uint8_t* p, size_t n, off_t at) {
                       return pread(descriptorOf(file), p, n, at);
                     });
}

bool writeAt(FileHandle file, const uint8_t* buffer, uint64_t count,
             uint64_t offset) {
  return transferAll(buffer, count, offset,
                     [&](const uint8_t* p, size_t n, off_t at) {
                       return pwrite(descriptorOf(file), p, n, at);
                     });
}

bool setFileSize(FileHandle file, uint64_t size) {
  // off_t is signed, so a size above INT64_MAX would turn negative in the cast and is refused
  // first.
  return size <= INT64_MAX &&
         ftruncate(descriptorOf(file), static_cast<off_t>(size)) == 0;
}

bool fileSize(FileHandle file, uint64_t* size) {
  struct stat st;
  if (fstat(descriptorOf(file), &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

void closeFile(FileHandle file) {
  if (file != kNoFile) close(descriptorOf(file));
}

FILE* streamOverFile(FileHandle file, const char* mode) {
  FILE* stream = fdopen(descriptorOf(file), mode);
  // The descriptor is closed on failure, so after this call the caller never owns the file,
  // whether it worked or not.
  if (stream == nullptr) closeFile(file);
  return stream;
}

bool syncStream(FILE* stream) {
  // fflush moves stdio's buffer into the kernel; fsync then forces the kernel's copy to the disk.
  // Both are needed for durability.
  return std::fflush(stream) == 0 && fsync(fileno(stream)) == 0;
}

bool removeFile(const std::string& path) {
  // Forgotten before the unlink, so the file is no longer held even when the unlink fails.
  forgetTemporary(path.c_str());
  return unlink(path.c_str()) == 0;
}

bool replaceFile(const std::string& from, const std::string& to,
                 std::string* error) {
  // rename replaces the target in one step within one file system, so readers see the old file or
  // the new one, never a partial file.
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    *error = systemError("cannot replace", to);
    return false;
  }
  // Forgotten only after success. A failed replace leaves the temporary file held, so an
  // interruption still removes it.
  forgetTemporary(from.c_str());
  syncDirectoryOf(to);
  return true;
}

namespace {

void unlinkTemporary(const char* path) { unlink(path); }

// Uses only unlink and _exit, which may be called from a signal handler. exit would run atexit
// handlers and flush stdio there. SIGINT (2) gives status 130.
void onInterrupt(int signal) {
  forEachTemporary(unlinkTemporary);
  _exit(128 + signal);
}

}  // namespace

void removeTemporaryFilesOnInterrupt() {
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  // All three signals are blocked while the handler runs, so a second signal cannot cut into the
  // cleanup of the first.
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    sigaddset(&action.sa_mask, signal);
  }
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    sigaction(signal, &action, nullptr);
  }
}

bool makeRunnable(const std::string& path, std::string* error) {
  // umask can only be read by setting it, so it is set to zero and then restored. With umask 022
  // the file becomes 0755.
  mode_t mask = umask(0);
  umask(mask);
  if (chmod(path.c_str(), 0777 & ~mask) != 0) {
    *error = systemError("cannot set the mode of", path);
    return false;
  }
  return true;
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa;
  struct stat sb;
  // stat follows symbolic links, so a link and its target compare as the same file. A path that
  // does not exist is never the same as anything.
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool isReadableFile(const std::string& path, std::string* error) {
  // The type is checked on the opened descriptor. That makes it the object that was really opened,
  // not a name that may have changed since.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = systemError("cannot open", path);
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) *error = "not a regular file: " + path;
  close(fd);
  return ok;
}

bool isWritableFolder(const std::string& path, std::string* error) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *error = systemError("cannot write into the folder", path);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = "cannot write into " + path + ": not a folder";
    return false;
  }
  // Creating an entry needs search permission (X_OK) on the folder as well as write permission.
  if (access(path.c_str(), W_OK | X_OK) != 0) {
    *error = systemError("cannot write into the folder", path);
    return false;
  }
  return true;
}

std::string directoryOf(const std::string& path) {
  // Examples: "a/b/c" gives "a/b", "/x" gives "/", and "x" gives ".".
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string joinPath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

std::string fullPath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  // With a null buffer and size 0, getcwd allocates a buffer of the right length, which is freed
  // below.
  char* cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) return path;
  std::string out = joinPath(cwd, path);
  std::free(cwd);
  return out;
}

bool lastWriteTime(const std::string& path, int64_t* time) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  *time =
      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

std::string temporaryDirectory() {
  const char* env = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  return env != nullptr && env[0] != '\0' ? std::string(env) : "/tmp";
}

LocalTime localTimeNow() {
  LocalTime out;
  time_t now = time(nullptr);
  struct tm parts;
  // If the conversion fails, the defaults from LocalTime (1980-01-01 00:00:00) are returned.
  if (localtime_r(&now, &parts) == nullptr) return out;
  // struct tm counts years from 1900 and months from 0, while LocalTime counts from 1 for months.
  out.year = parts.tm_year + 1900;
  out.month = parts.tm_mon + 1;
  out.day = parts.tm_mday;
  out.hour = parts.tm_hour;
  out.minute = parts.tm_min;
  out.second = parts.tm_sec;
  return out;
}

std::vector<std::string> processArguments(int argc, char** argv) {
  std::vector<std::string> out;
  // Stops at the first null entry even before argc, so a short argv is never read past its end.
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) out.push_back(argv[i]);
  return out;
}

std::string executablePath() {
  std::vector<char> link(PATH_MAX + 1);
  for (;;) {
    // readlink writes no terminator and cuts long targets silently. A result that fills the buffer
    // might be cut, so the buffer is doubled and the call repeated.
    ssize_t n = readlink("/proc/self/exe", link.data(), link.size());
    if (n <= 0) return std::string();
    if (static_cast<size_t>(n) < link.size()) {
      return std::string(link.data(), static_cast<size_t>(n));
    }
    link.resize(link.size() * 2);
  }
}

std::wstring enginePath(const std::string& path) {
  // Passes the single path as a one-entry, null-terminated argument list, and takes the only
  // element of the result.
  char* argv[2] = {const_cast<char*>(path.c_str()), nullptr};
  int count = 0;
  wchar_t** wide = commandLineArguments(1, argv, &count);
  if (wide == nullptr) return std::wstring();
  // Any count other than exactly one gives an empty string.
  std::wstring out = count == 1 ? std::wstring(wide[0]) : std::wstring();
  freeArguments(wide);
  return out;
}

void writeText(StandardStream stream, const std::string& text) {
  FILE* out = stream == StandardStream::Output ? stdout : stderr;
  std::fwrite(text.data(), 1, text.size(), out);
  // stderr is always flushed. stdout is flushed only on a terminal, so output into a pipe or file
  // keeps its buffering.
  if (stream == StandardStream::Error || isatty(fileno(out))) std::fflush(out);
}

bool isTerminal(StandardStream stream) {
  return isatty(stream == StandardStream::Output ? STDOUT_FILENO
                                                 : STDERR_FILENO) != 0;
}

}  // namespace platform
