// A zip archive that holds one file, the way a patch is put up for
// download. A patch is not compressed (the patcher reads its commands as
// they stand), and zipped it shrinks two to three times. Written with
// zlib's minizip: Deflate at its best compression, Zip64 where the sizes
// need it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

// What writeZipArchive says when it stopped because it was asked to.
inline constexpr const char kZipCancelled[] = "cancelled";

// Called now and then with the file's bytes compressed so far.
using ZipProgress = void (*)(uint64_t done, uint64_t total, void* context);

struct ZipRequest {
  std::string filePath;  // the file to put in the archive
  std::string zipPath;   // the archive to write
  ZipProgress progress = nullptr;
  void* progressContext = nullptr;
  // Set by another thread to stop: looked at between pieces of the file.
  const std::atomic<bool>* cancel = nullptr;
};

struct ZipReport {
  uint64_t fileSize = 0;
  uint64_t zipSize = 0;  // of the whole archive
};

// Writes zipPath: a zip whose one entry is the file under its own name,
// without folders (flagged as UTF-8 where it is not ASCII), dated now. The
// archive is written beside itself under a temporary name and renamed into
// place, replacing what was there (never the file itself); on failure error
// holds one message and no archive was written.
bool writeZipArchive(const ZipRequest& request, ZipReport* report,
                     std::string* error);

// "C:\out\fix.exe" -> "C:\out\fix.zip": the archive beside a file, named
// after it ("fix.zip" -> "fix.zip.zip"); '\' and '/' both separate folders.
std::string zipPathBeside(const std::string& path);
