// The zip a patch is put up for download in: one entry, the file under its
// own name, that unzip and minizip's own reader both unpack to the file's
// bytes; and nothing left behind when it cannot be written.
#include <gtest/gtest.h>
#include <unzip.h>

#include <sys/resource.h>

#include <atomic>
#include <csignal>

#include "builder/ziparchive.h"
#include "testutil.h"

namespace {

// The number of entries in the archive, plus what minizip reports for its first entry: the name,
// general-purpose flag bits, compression method, uncompressed size, and the bytes it unpacks to.
struct Entry {
  int count = 0;  // entries in the archive
  std::string name;
  uLong flag = 0;
  uLong method = 0;
  uint64_t size = 0;
  Bytes data;
};

// The archive as minizip's reader sees it; ADD_FAILURE where it cannot.
Entry readArchive(const std::string& path) {
  Entry out;
  // On any failure the Entry is returned only partly filled, so the caller's later comparisons
  // fail as well instead of the test stopping here.
  unzFile zip = unzOpen64(path.c_str());
  if (zip == nullptr) {
    ADD_FAILURE() << "cannot open " << path;
    return out;
  }
  unz_global_info64 global;
  if (unzGetGlobalInfo64(zip, &global) == UNZ_OK) {
    out.count = static_cast<int>(global.number_entry);
  }
  char name[1024] = {};
  unz_file_info64 info;
  if (unzGoToFirstFile(zip) != UNZ_OK ||
      unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK ||
      unzOpenCurrentFile(zip) != UNZ_OK) {
    ADD_FAILURE() << "cannot read the entry of " << path;
    unzClose(zip);
    return out;
  }
  out.name = name;
  out.flag = info.flag;
  out.method = info.compression_method;
  out.size = info.uncompressed_size;
  uint8_t buffer[65536];
  int n;
  // unzReadCurrentFile returns the count read, 0 at the end and a negative code on error, so n
  // must be 0 after the loop for the whole entry to have been read.
  while ((n = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0) {
    out.data.insert(out.data.end(), buffer, buffer + n);
  }
  // The CRC is compared when the entry is closed.
  EXPECT_EQ(n, 0) << path;
  EXPECT_EQ(unzCloseCurrentFile(zip), UNZ_OK) << path;
  unzClose(zip);
  return out;
}

// One random 4096-byte block, with one random byte changed before each copy is appended, so the
// result compresses well without being constant. For 3 << 20 bytes that is exactly 768 copies; the
// final resize trims any other size.
Bytes repeatedWithChanges(std::mt19937_64& rng, size_t n) {
  Bytes block = randomBytes(rng, 4096);
  Bytes out;
  while (out.size() < n) {
    block[rng() % block.size()] = static_cast<uint8_t>(rng());
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(n);
  return out;
}

struct Progress {
  uint64_t done = 0;
  uint64_t total = 0;
  int calls = 0;
};

// Progress callback: context is the Progress given in the request, and done may never go backwards
// between calls.
void noteProgress(uint64_t done, uint64_t total, void* context) {
  Progress* p = static_cast<Progress*>(context);
  EXPECT_GE(done, p->done);
  p->done = done;
  p->total = total;
  ++p->calls;
}

TEST(ZipArchive, HoldsTheFileAloneUnderItsOwnName) {
  std::mt19937_64 rng(5);
  struct Case {
    const char* name;
    std::string file;
    Bytes bytes;
    bool compressible;
  };
  // The four cases cover an empty file, a compressible file, random bytes just over 1 MiB that
  // cannot shrink, and a name that is not ASCII and contains a blank.
  const Case kCases[] = {
      {"Empty", "empty.exe", {}, false},
      // A block repeated with changes, over more than one piece of the
      // mapping.
      {"Repetitive", "fix.exe", repeatedWithChanges(rng, 3 << 20), true},
      {"Random", "random.bin", randomBytes(rng, (1 << 20) + 4097), false},
      {"ChineseNameWithABlank", "修补 程序.exe", Bytes(70000, 'x'), true},
  };
  for (const Case& c : kCases) {
    TempDir dir;
    std::string file = dir.file(c.file);
    writeFile(file, c.bytes);
    ZipRequest request;
    request.filePath = file;
    request.zipPath = dir.file("out.zip");
    Progress progress;
    request.progress = noteProgress;
    request.progressContext = &progress;
    ZipReport report;
    std::string error;
    ASSERT_TRUE(writeZipArchive(request, &report, &error)) << c.name << ": " << error;
    EXPECT_EQ(report.fileSize, c.bytes.size()) << c.name;
    Bytes zipped = readFile(request.zipPath);
    EXPECT_EQ(report.zipSize, zipped.size()) << c.name;
    // Compressible input must shrink below half its size; otherwise the archive may exceed the
    // file by less than 1024 bytes.
    if (c.compressible) {
      EXPECT_LT(report.zipSize * 2, report.fileSize) << c.name;
    } else {
      // Stored blocks' heads and the archive's own records.
      EXPECT_LT(report.zipSize, report.fileSize + 1024) << c.name;
    }
    EXPECT_EQ(progress.done, c.bytes.size()) << c.name;
    EXPECT_EQ(progress.total, c.bytes.size()) << c.name;

    Entry entry = readArchive(request.zipPath);
    EXPECT_EQ(entry.count, 1) << c.name;
    EXPECT_EQ(entry.name, c.file) << c.name;
    bool ascii = std::all_of(c.file.begin(), c.file.end(),
                             [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    // Bit 11 of the general-purpose flag marks a UTF-8 name in the zip format, and it must be set
    // exactly when the name has a byte of 0x80 or above.
    EXPECT_EQ((entry.flag & (1u << 11)) != 0, !ascii) << c.name << ": UTF-8 name flag";
    // Every entry is deflated, even the empty and the random ones.
    EXPECT_EQ(entry.method, static_cast<uLong>(Z_DEFLATED)) << c.name;
    EXPECT_EQ(entry.size, c.bytes.size()) << c.name;
    EXPECT_TRUE(entry.data == c.bytes) << c.name;

    // Another reader agrees: every entry tests well, and the name is the
    // file's.
    RunResult tested = runProcess({"/usr/bin/unzip", "-tq", request.zipPath});
    EXPECT_EQ(tested.exitCode, 0) << c.name << ": " << tested.out << tested.err;
    // unzip -Z1 prints one name per line, and the UTF-8 locale makes it print the name's bytes
    // unchanged.
    RunResult listed =
        runProcess({"/usr/bin/env", "LC_ALL=C.UTF-8", "unzip", "-Z1", request.zipPath});
    EXPECT_EQ(listed.out, c.file + "\n") << c.name;
    // Only the file and its archive: the temporary file is gone.
    std::vector<std::string> expected = {"out.zip", c.file};
    // Sorted because entriesOf's result is compared as it stands.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entriesOf(dir.path()), expected) << c.name;
  }
}

TEST(ZipArchive, ReplacesAnArchiveThatIsThere) {
  TempDir dir;
  writeFile(dir.file("fix.exe"), Bytes(1000, 7));
  // A 5-byte file already stands at the zip's path and must be replaced by the real archive.
  writeFile(dir.file("fix.zip"), Bytes(5, 1));
  ZipRequest request;
  request.filePath = dir.file("fix.exe");
  request.zipPath = dir.file("fix.zip");
  ZipReport report;
  std::string error;
  ASSERT_TRUE(writeZipArchive(request, &report, &error)) << error;
  EXPECT_TRUE(readArchive(request.zipPath).data == Bytes(1000, 7));
}

TEST(ZipArchive, WritesNothingWhenItCannot) {
  TempDir dir;
  writeFile(dir.file("fix.exe"), Bytes(3 << 20, 9));
  // Already set, so the write is cancelled at its first check of the flag.
  std::atomic<bool> stop{true};
  struct Case {
    const char* name;
    std::string file;
    std::string zip;
    const std::atomic<bool>* cancel;
    std::string said;  // the error's start
  };
  const Case kCases[] = {
      {"NoFile", dir.file("gone.exe"), dir.file("gone.zip"), nullptr,
       "cannot open " + dir.file("gone.exe")},
      {"NoFolder", dir.file("fix.exe"), dir.file("none/fix.zip"), nullptr,
       "cannot create a file in " + dir.file("none")},
      {"TheFileItself", dir.file("fix.exe"), dir.file("fix.exe"), nullptr,
       "the zip " + dir.file("fix.exe") + " would replace " + dir.file("fix.exe")},
      {"Cancelled", dir.file("fix.exe"), dir.file("fix.zip"), &stop, kZipCancelled},
  };
  for (const Case& c : kCases) {
    ZipRequest request;
    request.filePath = c.file;
    request.zipPath = c.zip;
    request.cancel = c.cancel;
    ZipReport report;
    std::string error;
    EXPECT_FALSE(writeZipArchive(request, &report, &error)) << c.name;
    // rfind(said, 0) is 0 only when the error begins with said.
    EXPECT_EQ(error.rfind(c.said, 0), 0u) << c.name << ": " << error;
    // In every case only fix.exe remains, still 3 MiB long.
    EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"fix.exe"})) << c.name;
    EXPECT_EQ(readFile(dir.file("fix.exe")).size(), size_t{3} << 20) << c.name;
  }
}

// A disk that fills while the archive is written: the file size limit of a
// child process stands for it.
TEST(ZipArchive, AFullDiskLeavesNothing) {
  TempDir dir;
  std::mt19937_64 rng(9);
  writeFile(dir.file("fix.exe"), randomBytes(rng, 3 << 20));
  // Forked so the file-size limit binds only the child. With SIGXFSZ ignored, writing past the 1
  // MiB limit fails with an error instead of killing the process, and 3 MiB of random bytes cannot
  // fit under it. _exit reports 0 for the expected failure, 1 for success and 2 for any other
  // message.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {1 << 20, 1 << 20};
    setrlimit(RLIMIT_FSIZE, &limit);
    ZipRequest request;
    request.filePath = dir.file("fix.exe");
    request.zipPath = dir.file("fix.zip");
    ZipReport report;
    std::string error;
    bool ok = writeZipArchive(request, &report, &error);
    _exit(ok ? 1 : error.rfind("cannot write ", 0) == 0 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // After the child ends, the folder must hold nothing but fix.exe.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: written, 2: another message";
  EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"fix.exe"}));
}

TEST(ZipArchive, GoesBesideTheFile) {
  // Only the last extension after the last separator of either kind is replaced: dots in folders
  // stay, a name starting with a dot keeps it, and a .ZIP extension is kept with .zip added.
  const std::pair<const char*, const char*> kCases[] = {
      {"C:\\out\\fix.exe", "C:\\out\\fix.zip"},
      {"C:\\新 版本\\修补 程序.EXE", "C:\\新 版本\\修补 程序.zip"},
      {"/tmp/dir.v2/patch", "/tmp/dir.v2/patch.zip"},
      {"D:/a\\b.tar.gz", "D:/a\\b.tar.zip"},
      {"C:\\out\\.hidden", "C:\\out\\.hidden.zip"},
      {"C:\\out\\fix.ZIP", "C:\\out\\fix.ZIP.zip"},
  };
  for (const auto& [file, zip] : kCases) EXPECT_EQ(zipPathBeside(file), zip) << file;
}

}  // namespace
