// The built patchmaker.exe as a file: a 64-bit console program that needs
// nothing beside it but the DLLs every Windows has.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>

#include "tests/support/files.h"
#include "tests/windows/wine_support.h"

namespace {

std::string toolPath() {
  const char* path = std::getenv("PATCHMAKER_EXE");
  return path != nullptr ? path : "";
}

uint32_t le(const Bytes& b, size_t at, unsigned width) {
  uint32_t v = 0;
  for (unsigned i = 0; i < width && at + i < b.size(); ++i) {
    v |= uint32_t{b[at + i]} << (8 * i);
  }
  return v;
}

TEST(WineToolsImageTest, IsA64BitConsoleProgram) {
  if (toolPath().empty()) GTEST_SKIP() << "PATCHMAKER_EXE is not set";
  Bytes image = readFile(toolPath());
  ASSERT_GT(image.size(), 0x200u);
  ASSERT_EQ(le(image, 0, 2), 0x5A4Du);  // "MZ"
  size_t pe = le(image, 0x3C, 4);
  ASSERT_LT(pe, image.size());
  ASSERT_EQ(le(image, pe, 4), 0x00004550u);  // "PE\0\0"
  EXPECT_EQ(le(image, pe + 4, 2), 0x8664u);  // x86-64
  size_t optional = pe + 24;
  EXPECT_EQ(le(image, optional, 2), 0x020Bu);  // PE32+
  EXPECT_EQ(le(image, optional + 68, 2), 3u);  // the console subsystem
}

// The C++ runtime, winpthreads and the libraries are linked in: no DLL of
// the compiler's or of a library's has to travel with it.
TEST(WineToolsImageTest, ImportsOnlySystemLibraries) {
  if (toolPath().empty()) GTEST_SKIP() << "PATCHMAKER_EXE is not set";
  std::string dump = capture({"x86_64-w64-mingw32-objdump", "-p", toolPath()});
  std::set<std::string> dlls;
  std::regex name("DLL Name: (\\S+)");
  for (std::sregex_iterator i(dump.begin(), dump.end(), name), e; i != e; ++i) {
    std::string dll = (*i)[1];
    for (char& c : dll) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    dlls.insert(dll);
  }
  const std::set<std::string> system = {
      "advapi32.dll", "bcrypt.dll", "crypt32.dll", "gdi32.dll",
      "kernel32.dll", "msvcrt.dll", "ole32.dll",   "shell32.dll",
      "user32.dll",   "ws2_32.dll", "comctl32.dll", "comdlg32.dll"};
  EXPECT_TRUE(dlls.count("kernel32.dll")) << dump;
  for (const std::string& dll : dlls) {
    EXPECT_TRUE(system.count(dll)) << dll << " is not part of Windows";
  }
}

}  // namespace
