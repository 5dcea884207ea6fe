// The built patchmaker.exe and patchmaker-gui.exe as files: 64-bit programs,
// one for the console and one with a window, that need nothing beside them
// but the DLLs every Windows has; the window's resources ask for common
// controls 6 and per-monitor DPI awareness and carry the product's icon;
// both manifests declare them aware of long paths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>

#include "tests/support/files.h"
#include "tests/windows/wine_support.h"

namespace {

struct ToolImage {
  friend void PrintTo(const ToolImage& t, std::ostream* os) { *os << t.name; }
  const char* name;
  const char* variable;  // names the program
  unsigned subsystem;    // 3 console, 2 windows
};

std::string programOf(const ToolImage& t) {
  const char* path = std::getenv(t.variable);
  return path != nullptr ? path : "";
}

uint32_t le(const Bytes& b, size_t at, unsigned width) {
  uint32_t v = 0;
  for (unsigned i = 0; i < width && at + i < b.size(); ++i) {
    v |= uint32_t{b[at + i]} << (8 * i);
  }
  return v;
}

class WineToolsImageTest : public ::testing::TestWithParam<ToolImage> {
 protected:
  void SetUp() override {
    program = programOf(GetParam());
    if (program.empty()) GTEST_SKIP() << GetParam().variable << " is not set";
  }
  std::string program;
};

TEST_P(WineToolsImageTest, IsA64BitProgramOfItsSubsystem) {
  Bytes image = readFile(program);
  ASSERT_GT(image.size(), 0x200u);
  ASSERT_EQ(le(image, 0, 2), 0x5A4Du);  // "MZ"
  size_t pe = le(image, 0x3C, 4);
  ASSERT_LT(pe, image.size());
  ASSERT_EQ(le(image, pe, 4), 0x00004550u);  // "PE\0\0"
  EXPECT_EQ(le(image, pe + 4, 2), 0x8664u);  // x86-64
  size_t optional = pe + 24;
  EXPECT_EQ(le(image, optional, 2), 0x020Bu);  // PE32+
  EXPECT_EQ(le(image, optional + 68, 2), GetParam().subsystem);
}

// The C++ runtime, winpthreads and the libraries are linked in: no DLL of
// the compiler's or of a library's has to travel with it.
TEST_P(WineToolsImageTest, ImportsOnlySystemLibraries) {
  std::string dump = capture({"x86_64-w64-mingw32-objdump", "-p", program});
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
      "advapi32.dll", "bcrypt.dll",  "crypt32.dll", "gdi32.dll",  "kernel32.dll", "msvcrt.dll",
      "ole32.dll",    "shell32.dll", "user32.dll",  "ws2_32.dll", "comctl32.dll", "comdlg32.dll"};
  EXPECT_TRUE(dlls.count("kernel32.dll")) << dump;
  for (const std::string& dll : dlls) {
    EXPECT_TRUE(system.count(dll)) << dll << " is not part of Windows";
  }
}

// Both run as the invoker and take paths past MAX_PATH where the system
// allows it (the LongPathsEnabled policy); the tools hand Windows extended
// paths either way.
TEST_P(WineToolsImageTest, ManifestRunsAsInvokerAndIsLongPathAware) {
  std::string manifest = capture({"wrestool", "-x", "--raw", "-t24", program});
  EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << manifest;
  EXPECT_TRUE(std::regex_search(
      manifest, std::regex("<longPathAware xmlns=\"http://schemas\\.microsoft\\.com/SMI/"
                           "2016/WindowsSettings\">true</longPathAware>")))
      << manifest;
}

INSTANTIATE_TEST_SUITE_P(Tools, WineToolsImageTest,
                         ::testing::Values(ToolImage{"patchmaker", "PATCHMAKER_EXE", 3},
                                           ToolImage{"window", "PATCHMAKER_GUI_EXE", 2}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(WineGuiImageTest, ManifestAsksForCommonControls6AndPerMonitorDpi) {
  std::string program = programOf(ToolImage{"window", "PATCHMAKER_GUI_EXE", 2});
  if (program.empty()) GTEST_SKIP() << "PATCHMAKER_GUI_EXE is not set";
  std::string manifest = capture({"wrestool", "-x", "--raw", "-t24", program});
  EXPECT_TRUE(
      std::regex_search(manifest, std::regex("name=\"Microsoft\\.Windows\\.Common-Controls\"\\s+"
                                             "version=\"6\\.0\\.0\\.0\"")))
      << manifest;
  EXPECT_TRUE(std::regex_search(manifest, std::regex("<dpiAwareness[^>]*>PerMonitorV2[,<]")))
      << manifest;
  EXPECT_TRUE(std::regex_search(manifest, std::regex("<dpiAware[^>]*>true/pm<"))) << manifest;
  EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << manifest;
}

// The product's icon, the same images as the patcher's.
TEST(WineGuiImageTest, CarriesTheProductsIcon) {
  std::string program = programOf(ToolImage{"window", "PATCHMAKER_GUI_EXE", 2});
  if (program.empty()) GTEST_SKIP() << "PATCHMAKER_GUI_EXE is not set";
  TempDir dir;
  capture({"wrestool", "-x", "-t14", "-o", dir.file("window.ico"), program});
  Bytes icon = readFile(dir.file("window.ico"));
  Bytes product = readFile(std::string(PATCHER_SOURCE_DIR) + "/resources/patcher.ico");
  // The last image comes back with the zeros that align it in the image.
  ASSERT_GE(icon.size(), product.size());
  EXPECT_EQ(Bytes(icon.begin(), icon.begin() + static_cast<long>(product.size())), product);
  EXPECT_EQ(Bytes(icon.begin() + static_cast<long>(product.size()), icon.end()),
            Bytes(icon.size() - product.size(), 0));
}

}  // namespace
