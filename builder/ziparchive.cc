#include "builder/ziparchive.h"

#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/files.h"

namespace {

// minizip writes through these callbacks into a file of ours at positions:
// the local header, the compressed data, the header again with the sizes,
// the central directory.
struct ZipSink {
  platform::FileHandle file = platform::kNoFile;
  uint64_t position = 0;
  uint64_t end = 0;
  bool failed = false;
};

voidpf ZCALLBACK sinkOpen(voidpf opaque, const void*, int) { return opaque; }

uLong ZCALLBACK sinkRead(voidpf, voidpf, void*, uLong) { return 0; }

uLong ZCALLBACK sinkWrite(voidpf, voidpf stream, const void* data, uLong size) {
  ZipSink* sink = static_cast<ZipSink*>(stream);
  if (sink->failed ||
      !platform::writeAt(sink->file, static_cast<const uint8_t*>(data), size,
                         sink->position)) {
    sink->failed = true;
    return 0;
  }
  sink->position += size;
  sink->end = std::max(sink->end, sink->position);
  return size;
}

ZPOS64_T ZCALLBACK sinkTell(voidpf, voidpf stream) {
  return static_cast<ZipSink*>(stream)->position;
}

long ZCALLBACK sinkSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  ZipSink* sink = static_cast<ZipSink*>(stream);
  switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
      sink->position = offset;
      return 0;
    case ZLIB_FILEFUNC_SEEK_CUR:
      sink->position += offset;
      return 0;
    case ZLIB_FILEFUNC_SEEK_END:
      sink->position = sink->end + offset;
      return 0;
  }
  return -1;
}

int ZCALLBACK sinkClose(voidpf, voidpf) { return 0; }

int ZCALLBACK sinkError(voidpf, voidpf stream) {
  return static_cast<ZipSink*>(stream)->failed ? 1 : 0;
}

size_t nameStart(const std::string& path) {
  size_t sep = path.find_last_of("/\\");
  return sep == std::string::npos ? 0 : sep + 1;
}

bool isAscii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80;
  });
}

// The general purpose flag that says the name is UTF-8.
constexpr uLong kUtf8Name = 1u << 11;
// Made by: Windows NTFS, version 6.3 of the format (UTF-8 names). unzip
// reads a name from an MS-DOS host as in its code page, flag or not.
constexpr uLong kMadeBy = (10 << 8) | 63;
// From this size on an entry's sizes take Zip64 fields: Deflate can make
// incompressible data slightly larger than it was.
constexpr uint64_t kZip64From = 0xFFFFFFFFu - (uint64_t{1} << 24);
constexpr uint64_t kPiece = uint64_t{1} << 20;
// Header fields hold a name of at most this many bytes.
constexpr size_t kLongestName = 0xFFFF;

// The entry's data, compressed from the file's mapping piece by piece.
bool addEntry(zipFile zip, const ZipRequest& request,
              const platform::Mapping& view, std::string* error) {
  std::string name = request.filePath.substr(nameStart(request.filePath));
  if (name.empty() || name.size() > kLongestName) {
    *error = "cannot name " + request.filePath + " in a zip";
    return false;
  }
  platform::LocalTime now = platform::localTimeNow();
  zip_fileinfo info = {};
  info.tmz_date.tm_year =
      static_cast<decltype(info.tmz_date.tm_year)>(now.year);
  info.tmz_date.tm_mon =
      static_cast<decltype(info.tmz_date.tm_mon)>(now.month - 1);
  info.tmz_date.tm_mday = static_cast<decltype(info.tmz_date.tm_mday)>(now.day);
  info.tmz_date.tm_hour =
      static_cast<decltype(info.tmz_date.tm_hour)>(now.hour);
  info.tmz_date.tm_min =
      static_cast<decltype(info.tmz_date.tm_min)>(now.minute);
  info.tmz_date.tm_sec =
      static_cast<decltype(info.tmz_date.tm_sec)>(now.second);
  int zip64 = view.size >= kZip64From ? 1 : 0;
  if (zipOpenNewFileInZip4_64(
          zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
          Z_BEST_COMPRESSION, 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0,
          kMadeBy, isAscii(name) ? 0 : kUtf8Name, zip64) != ZIP_OK) {
    return false;
  }
  bool ok = true;
  for (uint64_t at = 0; ok && at < view.size; at += kPiece) {
    if (request.cancel != nullptr && request.cancel->load()) {
      *error = kZipCancelled;
      ok = false;
      break;
    }
    uint64_t n = std::min(kPiece, view.size - at);
    ok = zipWriteInFileInZip(zip, view.data + at, static_cast<unsigned>(n)) ==
         ZIP_OK;
    platform::releasePages(view, at, n);
    if (ok && request.progress != nullptr) {
      request.progress(at + n, view.size, request.progressContext);
    }
  }
  return zipCloseFileInZip(zip) == ZIP_OK && ok;
}

}  // namespace

bool writeZipArchive(const ZipRequest& request, ZipReport* report,
                     std::string* error) {
  *report = ZipReport{};
  error->clear();
  if (request.zipPath == request.filePath ||
      platform::sameFile(request.zipPath, request.filePath)) {
    *error =
        "the zip " + request.zipPath + " would replace " + request.filePath;
    return false;
  }
  platform::Mapping view;
  if (!platform::mapFile(request.filePath, &view, error)) return false;
  report->fileSize = view.size;

  std::string tempPath;
  ZipSink sink;
  sink.file =
      platform::createTemporaryFile(platform::directoryOf(request.zipPath),
                                    "patchmaker-zip", &tempPath, error);
  if (sink.file == platform::kNoFile) {
    platform::unmapFile(&view);
    return false;
  }
  zlib_filefunc64_def io = {};
  io.zopen64_file = sinkOpen;
  io.zread_file = sinkRead;
  io.zwrite_file = sinkWrite;
  io.ztell64_file = sinkTell;
  io.zseek64_file = sinkSeek;
  io.zclose_file = sinkClose;
  io.zerror_file = sinkError;
  io.opaque = &sink;
  zipFile zip = zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, &io);
  bool ok = zip != nullptr;
  if (ok) {
    ok = addEntry(zip, request, view, error);
    ok = zipClose(zip, nullptr) == ZIP_OK && ok;
  }
  platform::unmapFile(&view);
  ok = ok && !sink.failed;
  if (!ok && error->empty()) {
    *error = "cannot write " + (sink.failed ? tempPath : request.zipPath);
  }
  // The archive reaches the disk before the rename makes it the archive.
  if (ok) {
    // The stream takes the file over and closes it, also when it fails.
    FILE* stream = platform::streamOverFile(sink.file, "r+b");
    ok = stream != nullptr && platform::syncStream(stream);
    if (stream != nullptr && std::fclose(stream) != 0) ok = false;
    if (!ok) *error = "cannot write " + tempPath;
  } else {
    platform::closeFile(sink.file);
  }
  ok = ok && platform::replaceFile(tempPath, request.zipPath, error);
  if (!ok) platform::removeFile(tempPath);
  report->zipSize = ok ? sink.end : 0;
  return ok;
}

std::string zipPathBeside(const std::string& path) {
  size_t start = nameStart(path);
  std::string name = path.substr(start);
  size_t dot = name.find_last_of('.');
  std::string extension = dot == std::string::npos ? "" : name.substr(dot);
  for (char& c : extension)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A file named .zip keeps its name, so that the archive never takes it.
  if (dot != std::string::npos && dot > 0 && extension != ".zip")
    name.resize(dot);
  return path.substr(0, start) + name + ".zip";
}
