/*
 * Thin wrappers giving the builder's file operations their names on top of platform calls. The one
 * with its own logic is copyToFile, which copies a mapped view into a file in 1 MiB pieces. It
 * skips the write for pieces that are all zeros, releases each piece's pages once done, and sets
 * the file length at the end.
 */
#include "builder/files.h"


namespace {

bool isZero(const uint8_t* p, size_t n) {
  // Byte-by-byte scan; an empty range counts as zero.
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

}  // namespace

bool openView(const std::string& path, FileView* view, std::string* error) {
  return platform::mapFile(path, view, error);
}

void closeView(FileView* view) { platform::unmapFile(view); }

void releaseView(const FileView& view, uint64_t offset, uint64_t length) {
  platform::releasePages(view, offset, length);
}

void adviseLargePages(void* data, uint64_t length) {
  platform::adviseLargePages(data, length);
}

std::string directoryOf(const std::string& path) {
  return platform::directoryOf(path);
}

FileHandle createTempFile(const std::string& directory,
                          const std::string& stem, std::string* path,
                          std::string* error) {
  return platform::createTemporaryFile(directory, stem, path, error);
}

void discardTempFile(FileHandle file, const std::string& path) {
  // kNoFile means nothing was created, so there is nothing to close or remove.
  if (file == kNoFile) return;
  platform::closeFile(file);
  platform::removeFile(path);
}

bool preadAll(FileHandle file, uint8_t* buffer, uint64_t count,
              uint64_t offset) {
  return platform::readAt(file, buffer, count, offset);
}

bool pwriteAll(FileHandle file, const uint8_t* buffer, uint64_t count,
               uint64_t offset) {
  return platform::writeAt(file, buffer, count, offset);
}

bool copyToFile(const FileView& source, FileHandle out, std::string* error) {
  constexpr uint64_t kPiece = 1u << 20;
  for (uint64_t at = 0; at < source.size; at += kPiece) {
    // The last piece may be short. Example: a 2.5 MiB source gives pieces of 1, 1 and 0.5 MiB.
    uint64_t n = source.size - at < kPiece ? source.size - at : kPiece;
    const uint8_t* p = source.data + at;
    // A zero piece is not written; each write goes to the same offset it has in the source.
    if (!isZero(p, static_cast<size_t>(n)) && !pwriteAll(out, p, n, at)) {
      *error = "cannot write a temporary file";
      return false;
    }
    // Pages are released after each piece, written or skipped, so the pages of finished pieces are
    // handed back as the copy goes.
    releaseView(source, at, n);
  }
  // Setting the size last gives the file its full length even when trailing pieces were skipped.
  if (!platform::setFileSize(out, source.size)) {
    *error = "cannot write a temporary file";
    return false;
  }
  return true;
}

bool sameFile(const std::string& a, const std::string& b) {
  return platform::sameFile(a, b);
}

bool isReadableFile(const std::string& path, std::string* error) {
  return platform::isReadableFile(path, error);
}
