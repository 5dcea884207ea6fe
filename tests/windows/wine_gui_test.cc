// The patchmaker window under wine on a virtual display, started from a
// folder laid out as the release zip (patchmaker-gui.exe with patcher.exe
// beside it): filled from its command line, by dropped files and from the
// keyboard; Enter makes a patch with which the patcher turns OLD into NEW;
// Cancel during a long build leaves no file behind; a failure is one
// sentence in the window. A helper under wine beside it (gui_probe.exe)
// reads the controls back and drops files as the shell does; each case
// leaves screenshots in PATCHER_SCREENSHOTS to look at. The check part
// tells the file a patch was made for from a wrong one, in words.
//   PATCHMAKER_GUI_EXE   patchmaker-gui.exe
//   PATCHER_GUI_PROBE    gui_probe.exe
//   PATCHER_STUB         the 32-bit patcher.exe
//   PATCHER_WINEPREFIX   the wine prefix, given wine's own fonts here
//   PATCHER_SCREENSHOTS  where the screenshots go
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/windows/wine_support.h"
#include "tools/patchmaker-gui/resource.h"

namespace {

namespace fs = std::filesystem;

// The dialog's own Create and Cancel.
constexpr int kCreate = 1;
constexpr int kCancel = 2;
constexpr int kWindow = 0;

const std::string kEllipsis = "\xE2\x80\xA6";  // …

struct Control {
  bool enabled = false;
  bool focused = false;
  std::string text;
};
using Controls = std::map<int, Control>;

int focusedId(const Controls& controls) {
  for (const auto& [id, c] : controls) {
    if (c.focused) return id;
  }
  return -1;
}

std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

// OLD and NEW as a program's versions differ: an insert, a block moved and
// scattered changed bytes.
void writePair(const std::string& oldPath, const std::string& newPath,
               size_t size, size_t every, uint32_t seed) {
  Bytes old = patternBytes(size, seed);
  Bytes fresh(old.begin(), old.begin() + static_cast<long>(size / 4));
  Bytes inserted = patternBytes(3000, seed + 1);
  fresh.insert(fresh.end(), inserted.begin(), inserted.end());
  fresh.insert(fresh.end(), old.begin() + static_cast<long>(size / 2), old.end());
  fresh.insert(fresh.end(), old.begin() + static_cast<long>(size / 4),
               old.begin() + static_cast<long>(size / 2));
  for (size_t i = 17; i < fresh.size(); i += every) fresh[i] ^= 0x5A;
  writeFile(oldPath, old);
  writeFile(newPath, fresh);
}

class WineGuiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display = new VirtualDisplay;
    const std::string& runner = winePrograms().runner;
    // No window manager runs on the virtual display: wine draws the
    // windows' frames itself, so that screenshots show caption and icon.
    // Chinese names need a face with those letters, and the frame wine's
    // own Tahoma and Marlett, which this wine does not find in its data
    // directory.
    capture({runner, "reg", "add", "HKCU\\Software\\Wine\\X11 Driver", "/v",
             "Managed", "/d", "N", "/f"});
    capture({runner, "reg", "add", "HKCU\\Software\\Wine\\Fonts\\Replacements",
             "/v", "SimSun", "/d", "WenQuanYi Micro Hei", "/f"});
    fs::path fonts = fs::path(wineProgram("PATCHER_WINEPREFIX")) /
                     "drive_c/windows/Fonts";
    for (const char* font : {"tahoma.ttf", "tahomabd.ttf", "marlett.ttf"}) {
      fs::path own = fs::path("/usr/share/wine/fonts") / font;
      std::error_code ignored;
      if (fs::exists(own) && !fs::exists(fonts / font)) {
        fs::create_symlink(own, fonts / font, ignored);
      }
    }
    capture({runner, "--stop"});
    shots = wineProgram("PATCHER_SCREENSHOTS");
    fs::create_directories(shots);
  }

  static void TearDownTestSuite() {
    delete display;
    display = nullptr;
  }

  void SetUp() override {
    app = dir.file("app");
    files = dir.file("一对 文件");  // a pair, in Chinese, with a blank
    fs::create_directories(app);
    fs::create_directories(files);
    fs::copy_file(wineProgram("PATCHMAKER_GUI_EXE"), app + "/patchmaker-gui.exe");
    fs::copy_file(winePrograms().stub, app + "/patcher.exe");
  }

  void TearDown() override {
    if (gui && gui->running()) {
      // Closed as its close box closes it: the process ends by itself.
      runWindows({wineProgram("PATCHER_GUI_PROBE"), "close"},
                 {"PATCHER_WINE_DISPLAY=" + display->name()});
      EXPECT_EQ(gui->waitFor(60), 0) << "the window did not close";
    }
  }

  // Starts the window with arguments (Windows paths) and waits until its
  // controls can be read.
  void start(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {app + "/patchmaker-gui.exe"};
    argv.insert(argv.end(), args.begin(), args.end());
    gui = std::make_unique<WineChild>(
        argv,
        std::vector<std::string>{"LC_ALL=en_US.UTF-8",
                                 "PATCHER_WINE_DISPLAY=" + display->name()},
        WineChild::Output::File, dir.file("gui.out"));
    window = display->waitForWindow("patchmaker-gui.exe", 120);
    if (window.empty()) throw std::runtime_error("no window appeared");
    waitUntil([](Controls now) { return now.count(kCreate) > 0; }, 60,
              "the controls");
  }

  // The window's controls, read back; the helper fails when the window
  // does not answer within five seconds.
  Controls controls() {
    ProcessResult r = runWindows({wineProgram("PATCHER_GUI_PROBE"), "controls"},
                                 {"PATCHER_WINE_DISPLAY=" + display->name()});
    EXPECT_NE(r.exitCode, 3) << "the window did not answer";
    Controls out;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
      std::vector<std::string> fields;
      std::string::size_type from = 0;
      for (int i = 0; i < 3; ++i) {
        std::string::size_type tab = line.find('\t', from);
        if (tab == std::string::npos) break;
        fields.push_back(line.substr(from, tab - from));
        from = tab + 1;
      }
      if (fields.size() != 3) continue;
      out[std::stoi(fields[0])] =
          Control{fields[1] == "1", fields[2] == "1", line.substr(from)};
    }
    for (auto& [id, c] : out) {
      for (char& ch : c.text) {
        if (ch == '\v') ch = '\n';
      }
    }
    return out;
  }

  Controls waitUntil(const std::function<bool(const Controls&)>& done,
                     double seconds, const std::string& what) {
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration<double>(seconds);
    Controls now;
    for (;;) {
      now = controls();
      if (done(now)) return now;
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ADD_FAILURE() << "waited in vain for " << what << "; the status says: "
                  << now[IDC_STATUS].text;
    return now;
  }

  std::string status() { return controls()[IDC_STATUS].text; }

  void key(const std::string& keys) {
    display->xdotool({"key", "--window", window, keys});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  void drop(const std::string& how, int id, const std::vector<std::string>& paths) {
    std::vector<std::string> argv = {wineProgram("PATCHER_GUI_PROBE"), how,
                                     std::to_string(id)};
    for (const std::string& p : paths) argv.push_back(windowsPath(p));
    ProcessResult r = runWindows(argv, {"PATCHER_WINE_DISPLAY=" + display->name()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  // The window alone, in PATCHER_SCREENSHOTS.
  void screenshot(const std::string& name) {
    const ::testing::TestInfo* test =
        ::testing::UnitTest::GetInstance()->current_test_info();
    std::string file = test->name();
    for (char& c : file) {
      if (c == '/') c = '-';
    }
    display->screenshot(window, shots + "/" + file + "-" + name + ".png");
  }

  static VirtualDisplay* display;
  static std::string shots;
  TempDir dir;
  std::string app;
  std::string files;
  std::unique_ptr<WineChild> gui;
  std::string window;
};

VirtualDisplay* WineGuiTest::display = nullptr;
std::string WineGuiTest::shots;

TEST_F(WineGuiTest, StartedWithOldNewPatchEnterMakesThePatch) {
  std::string oldPath = files + "/旧 版本.bin";
  std::string newPath = files + "/新 版本.bin";
  std::string patch = files + "/修补 程序.exe";
  writePair(oldPath, newPath, 1 << 20, 4099, 3);
  start({windowsPath(oldPath), windowsPath(newPath), windowsPath(patch)});
  Controls c = controls();
  EXPECT_EQ(c[kWindow].text.rfind("patchmaker", 0), 0u) << c[kWindow].text;
  EXPECT_EQ(c[IDC_ORIGINAL].text, windowsPath(oldPath));
  EXPECT_EQ(c[IDC_PATCHED].text, windowsPath(newPath));
  EXPECT_EQ(c[IDC_PATCH].text, windowsPath(patch));
  EXPECT_EQ(focusedId(c), kCreate);
  EXPECT_FALSE(c[kCancel].enabled);
  screenshot("filled");

  key("Return");
  c = waitUntil(
      [](Controls now) {
        const std::string& s = now[IDC_STATUS].text;
        return now[kCreate].enabled && !s.empty() &&
               s.find(kEllipsis) == std::string::npos;
      },
      300, "the build's end");
  screenshot("made");
  std::string shown = c[IDC_STATUS].text;
  EXPECT_EQ(shown.rfind("Wrote 修补 程序.exe: ", 0), 0u) << shown;
  EXPECT_TRUE(std::regex_search(
      shown, std::regex("\nIt holds \\d+ Moves? of [0-9.]+ [KM]B(, | and )\\d+ Writes "
                        "of ([0-9.]+ KB|\\d+ bytes)")))
      << shown;
  EXPECT_NE(shown.find("\nVerified: patching the original file gives the patched file."),
            std::string::npos)
      << shown;
  EXPECT_EQ(focusedId(c), kCreate);
  EXPECT_TRUE(gui->running());
  // Nothing else is left in the folder.
  EXPECT_EQ(entries(files),
            (std::set<std::string>{"旧 版本.bin", "新 版本.bin", "修补 程序.exe"}));

  // The size shown is the patch's.
  uint64_t size = fileSize(patch);
  std::ostringstream kib;
  kib.setf(std::ios::fixed);
  kib.precision(1);
  kib << static_cast<double>(size) / 1024.0 << " KB";
  EXPECT_NE(shown.find(": " + kib.str() + " ("), std::string::npos)
      << shown << " vs " << size;

  std::string target = files + "/目标.bin";
  fs::copy_file(oldPath, target);
  ProcessResult applied = runWindows({patch, windowsPath(target)});
  EXPECT_EQ(applied.exitCode, 0) << applied.out;
  EXPECT_EQ(readFile(target), readFile(newPath));
}

// Given OLD and NEW, the patch goes beside NEW; then every control is
// reached from the keyboard in reading order, and by its mnemonic.
TEST_F(WineGuiTest, KeyboardReachesEveryControl) {
  std::string oldPath = files + "/app 1.0.bin";
  std::string newPath = files + "/app 1.1.bin";
  writePair(oldPath, newPath, 64 << 10, 997, 5);
  start({windowsPath(oldPath), windowsPath(newPath)});
  Controls c = controls();
  EXPECT_EQ(c[IDC_PATCH].text, windowsPath(files + "/app 1.1-patch.exe"));
  EXPECT_EQ(focusedId(c), kCreate);

  // Tab goes round in reading order, through the check's part after
  // Create; Cancel is off while nothing runs.
  const int kOrder[] = {IDC_CHECK_PATCH, IDC_CHECK_PATCH_BROWSE, IDC_CHECK_FILE,
                        IDC_CHECK_FILE_BROWSE, IDC_CHECK_RUN, IDC_ORIGINAL,
                        IDC_ORIGINAL_BROWSE, IDC_PATCHED, IDC_PATCHED_BROWSE,
                        IDC_PATCH, IDC_PATCH_BROWSE, kCreate};
  for (int expected : kOrder) {
    key("Tab");
    EXPECT_EQ(focusedId(controls()), expected);
  }
  key("shift+Tab");
  EXPECT_EQ(focusedId(controls()), IDC_PATCH_BROWSE);

  const std::pair<const char*, int> kMnemonics[] = {
      {"alt+p", IDC_PATCHED},     {"alt+t", IDC_PATCH},
      {"alt+a", IDC_CHECK_PATCH}, {"alt+f", IDC_CHECK_FILE},
      {"alt+o", IDC_ORIGINAL}};
  for (const auto& [keys, expected] : kMnemonics) {
    key(keys);
    EXPECT_EQ(focusedId(controls()), expected) << keys;
  }

  // A patch path typed by hand stays when the patched file changes.
  // Focused by its mnemonic, the field's text is selected: typing replaces
  // it.
  key("alt+t");
  display->xdotool({"type", "--window", window, "C:\\mine.exe"});
  drop("drop", IDC_PATCHED, {oldPath});
  c = controls();
  EXPECT_EQ(c[IDC_PATCH].text, "C:\\mine.exe");
  EXPECT_EQ(c[IDC_PATCHED].text, windowsPath(oldPath));

  // Esc with nothing to cancel leaves the window as it is.
  key("Escape");
  EXPECT_TRUE(gui->running());
  EXPECT_EQ(controls()[IDC_PATCH].text, "C:\\mine.exe");
  screenshot("typed");
}

// A patch made in the window fills the check's Patch field; checked there,
// OLD is the file it was made for and a copy of OLD with one byte changed
// that the patch neither writes nor moves is not; a file without a patch
// cannot be checked against. Alt+H and Enter in the check's fields run the
// check, Enter in the make part's fields Create.
TEST_F(WineGuiTest, CheckTellsOldFromAWrongFile) {
  std::string oldPath = files + "/旧 版本.bin";
  std::string newPath = files + "/新 版本.bin";
  std::string patch = files + "/修补 程序.exe";
  std::string wrongPath = files + "/错误 副本.bin";
  writePair(oldPath, newPath, 256 << 10, 997, 21);
  Bytes old = readFile(oldPath);
  Bytes wrong = old;
  wrong[100] ^= 0x01;  // before the first changed byte at 17 + 997
  writeFile(wrongPath, wrong);
  start({windowsPath(oldPath), windowsPath(newPath), windowsPath(patch)});
  EXPECT_EQ(controls()[IDC_CHECK_PATCH].text, "");
  key("Return");
  Controls c = waitUntil(
      [](Controls now) { return now[IDC_STATUS].text.rfind("Wrote ", 0) == 0; },
      300, "the patch");
  EXPECT_EQ(c[IDC_CHECK_PATCH].text, windowsPath(patch));
  EXPECT_EQ(c[IDC_CHECK_RESULT].text, "");

  // Each check here says something else than the one before.
  auto checked = [&](const std::string& before) {
    return waitUntil(
        [&](Controls now) {
          const std::string& s = now[IDC_CHECK_RESULT].text;
          return now[IDC_CHECK_RUN].enabled && !s.empty() && s != before &&
                 s.find(kEllipsis) == std::string::npos;
        },
        120, "the check's end");
  };
  drop("drop", IDC_CHECK_FILE, {oldPath});
  key("alt+h");
  c = checked("");
  EXPECT_EQ(c[IDC_CHECK_RESULT].text,
            "Yes \xE2\x80\x94 旧 版本.bin is the file 修补 程序.exe was made for: "
            "patching it gives the recorded result.");
  EXPECT_EQ(focusedId(c), IDC_CHECK_RUN);
  EXPECT_TRUE(c[kCreate].enabled);
  EXPECT_FALSE(c[kCancel].enabled);
  EXPECT_EQ(c[IDC_STATUS].text.rfind("Wrote ", 0), 0u) << c[IDC_STATUS].text;
  screenshot("made-for");

  // A file without a patch in the Patch field: why, in one sentence.
  drop("drop", IDC_CHECK_PATCH, {newPath});
  key("alt+h");
  c = checked(c[IDC_CHECK_RESULT].text);
  EXPECT_EQ(c[IDC_CHECK_RESULT].text, windowsPath(newPath) + " carries no patch.");
  screenshot("no-patch");

  // Two files dropped in the check's group: the one that carries a patch
  // is the patch.
  drop("drop-at", IDC_CHECK_RESULT, {wrongPath, patch});
  c = controls();
  EXPECT_EQ(c[IDC_CHECK_PATCH].text, windowsPath(patch));
  EXPECT_EQ(c[IDC_CHECK_FILE].text, windowsPath(wrongPath));
  key("alt+f");
  key("Return");
  c = checked(c[IDC_CHECK_RESULT].text);
  EXPECT_EQ(c[IDC_CHECK_RESULT].text,
            "No \xE2\x80\x94 错误 副本.bin is not the file 修补 程序.exe was made "
            "for: the patch refuses it and leaves it as it is.");
  screenshot("not-the-file");

  // Nothing checked was changed.
  EXPECT_EQ(readFile(oldPath), old);
  EXPECT_EQ(readFile(wrongPath), wrong);

  // Back in the make part, Enter creates again.
  drop("drop", IDC_PATCH, {files + "/again.exe"});
  key("alt+o");
  key("Return");
  waitUntil(
      [](Controls now) { return now[IDC_STATUS].text.rfind("Wrote again.exe: ", 0) == 0; },
      300, "the second patch");
  EXPECT_TRUE(fs::exists(files + "/again.exe"));
}

TEST_F(WineGuiTest, DroppedFilesFillTheirFields) {
  std::string oldPath = files + "/旧.bin";
  std::string newPath = files + "/新.bin";
  writePair(oldPath, newPath, 64 << 10, 997, 7);
  start({});
  Controls c = controls();
  EXPECT_EQ(focusedId(c), IDC_ORIGINAL);
  EXPECT_EQ(c[IDC_STATUS].text,
            "Choose the original and the patched file, or drop both on this "
            "window.");

  // On an edit box, and on the window over a field's label.
  drop("drop", IDC_PATCHED, {newPath});
  c = controls();
  EXPECT_EQ(c[IDC_PATCHED].text, windowsPath(newPath));
  EXPECT_EQ(c[IDC_ORIGINAL].text, "");
  EXPECT_EQ(c[IDC_PATCH].text, "");
  drop("drop-at", IDC_ORIGINAL_LABEL, {oldPath});
  c = controls();
  EXPECT_EQ(c[IDC_ORIGINAL].text, windowsPath(oldPath));
  EXPECT_EQ(c[IDC_PATCH].text, windowsPath(files + "/新-patch.exe"));
  screenshot("one-by-one");

  // Two files on the window: the older is the original, whatever their
  // order.
  std::string first = files + "/v2.bin";
  std::string second = files + "/v1.bin";
  writeFile(first, bytesOf("two"));
  writeFile(second, bytesOf("one"));
  fs::last_write_time(second, fs::last_write_time(first) - std::chrono::hours(24));
  drop("drop", kWindow, {first, second});
  c = controls();
  EXPECT_EQ(c[IDC_ORIGINAL].text, windowsPath(second));
  EXPECT_EQ(c[IDC_PATCHED].text, windowsPath(first));
  EXPECT_EQ(c[IDC_PATCH].text, windowsPath(files + "/v2-patch.exe"));

  // A patch dropped on its field is kept.
  drop("drop", IDC_PATCH, {files + "/chosen.exe"});
  drop("drop", kWindow, {oldPath, newPath});
  c = controls();
  EXPECT_EQ(c[IDC_PATCHED].text, windowsPath(newPath));
  EXPECT_EQ(c[IDC_PATCH].text, windowsPath(files + "/chosen.exe"));

  // What cannot be placed is said.
  drop("drop", kWindow, {oldPath});
  EXPECT_EQ(status(), "Drop the file on the field it is for.");
  drop("drop", kWindow, {oldPath, newPath, first});
  EXPECT_EQ(status(),
            "Drop one file on a field, or two together: the original and the "
            "patched file.");
  screenshot("dropped");
}

TEST_F(WineGuiTest, CancelDuringALargeBuildLeavesNoFile) {
  // Scattered changes in 5% of the bytes: a suffix array and a long scan.
  std::string oldPath = files + "/large old.bin";
  std::string newPath = files + "/large new.bin";
  std::string patch = files + "/large patch.exe";
  writePair(oldPath, newPath, 32 << 20, 20, 9);
  start({windowsPath(oldPath), windowsPath(newPath), windowsPath(patch)});
  key("Return");
  // The window answers while it builds; it shows the phase.
  Controls c = waitUntil(
      [](Controls now) {
        const std::string& s = now[IDC_STATUS].text;
        return s.rfind("Index" + kEllipsis, 0) == 0 ||
               s.rfind("Match" + kEllipsis, 0) == 0;
      },
      120, "a phase of the build");
  EXPECT_TRUE(c[kCancel].enabled);
  EXPECT_FALSE(c[kCreate].enabled);
  EXPECT_EQ(focusedId(c), kCancel);
  screenshot("building");

  key("Escape");
  c = waitUntil([](Controls now) { return now[kCreate].enabled; }, 300,
                "the build to stop");
  EXPECT_EQ(c[IDC_STATUS].text, "Cancelled: no patch was written.");
  EXPECT_FALSE(c[kCancel].enabled);
  EXPECT_EQ(focusedId(c), kCreate);
  EXPECT_TRUE(gui->running());
  EXPECT_EQ(entries(files), (std::set<std::string>{"large old.bin", "large new.bin"}));
  screenshot("cancelled");
}

// Closing the window stops the build: the process ends once the build has
// cleaned up, and nothing is left behind.
TEST_F(WineGuiTest, ClosingDuringABuildLeavesNoFile) {
  std::string oldPath = files + "/large old.bin";
  std::string newPath = files + "/large new.bin";
  writePair(oldPath, newPath, 32 << 20, 20, 15);
  start({windowsPath(oldPath), windowsPath(newPath)});
  key("Return");
  waitUntil([](Controls now) { return now[kCancel].enabled; }, 120, "the build");
  ProcessResult closed = runWindows({wineProgram("PATCHER_GUI_PROBE"), "close"},
                                    {"PATCHER_WINE_DISPLAY=" + display->name()});
  EXPECT_EQ(closed.exitCode, 0);
  EXPECT_EQ(gui->waitFor(300), 0);
  EXPECT_EQ(entries(files), (std::set<std::string>{"large old.bin", "large new.bin"}));
}

// The window is aware of each monitor's DPI: at 144 DPI its layout and
// fonts are half as large again, drawn at that size rather than stretched.
TEST_F(WineGuiTest, ScalesWithTheDpi) {
  std::string oldPath = files + "/旧 版本.bin";
  std::string newPath = files + "/新 版本.bin";
  writePair(oldPath, newPath, 64 << 10, 997, 13);
  const std::vector<std::string> args = {windowsPath(oldPath), windowsPath(newPath)};
  auto awareness = [&] {
    return runWindows({wineProgram("PATCHER_GUI_PROBE"), "dpi"},
                      {"PATCHER_WINE_DISPLAY=" + display->name()})
        .out;
  };
  auto size = [&] {
    std::string shell = display->xdotool({"getwindowgeometry", "--shell", window});
    auto value = [&](const std::string& name) {
      std::string::size_type at = shell.find(name + "=");
      return at == std::string::npos ? 0 : std::stoi(shell.substr(at + name.size() + 1));
    };
    return std::make_pair(value("WIDTH"), value("HEIGHT"));
  };
  // The system's DPI is read when wine's server starts.
  const std::string& runner = winePrograms().runner;
  auto setDpi = [&](int dpi) {
    runProcess({runner, "--stop"});
    capture({runner, "reg", "add", "HKCU\\Control Panel\\Desktop", "/v", "LogPixels",
             "/t", "REG_DWORD", "/d", std::to_string(dpi), "/f"});
    runProcess({runner, "--stop"});
  };
  struct Restore {
    std::function<void()> undo;
    ~Restore() { undo(); }
  } restore{[&] { setDpi(96); }};

  start(args);
  EXPECT_EQ(awareness(), "2 96\n");
  std::pair<int, int> normal = size();
  setDpi(144);
  start(args);
  EXPECT_EQ(awareness(), "2 144\n");
  std::pair<int, int> large = size();
  EXPECT_NEAR(large.first, normal.first * 1.5, normal.first * 0.1);
  EXPECT_NEAR(large.second, normal.second * 1.5, normal.second * 0.1);
  key("Return");
  waitUntil([](Controls now) { return now[IDC_STATUS].text.rfind("Wrote ", 0) == 0; }, 120,
            "the patch");
  screenshot("144dpi");
}

// A build that cannot be made says why in one sentence, and writes nothing.
struct FailureCase {
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  bool patcherBeside;
  const char* original;  // in the files' folder
  const char* patch;
  const char* said;      // the status's start; {files} is the folder
};

class WineGuiFailureTest : public WineGuiTest,
                           public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WineGuiFailureTest, SaysWhyInOneSentence) {
  const FailureCase& f = GetParam();
  writePair(files + "/old.bin", files + "/new.bin", 64 << 10, 997, 11);
  if (!f.patcherBeside) fs::remove(app + "/patcher.exe");
  start({windowsPath(files + "/" + f.original), windowsPath(files + "/new.bin"),
         windowsPath(files + "/" + f.patch)});
  std::set<std::string> before = entries(files);
  key("Return");
  Controls c = waitUntil(
      [](Controls now) { return !now[IDC_STATUS].text.empty(); }, 60,
      "a message");
  std::string said = f.said;
  std::string::size_type at = said.find("{files}");
  if (at != std::string::npos) said.replace(at, 7, windowsPath(files));
  std::string shown = c[IDC_STATUS].text;
  EXPECT_EQ(shown.rfind(said, 0), 0u) << shown;
  EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
  EXPECT_EQ(shown.back(), '.') << shown;
  EXPECT_TRUE(c[kCreate].enabled);
  EXPECT_TRUE(gui->running());
  EXPECT_EQ(entries(files), before);
  screenshot("said");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, WineGuiFailureTest,
    ::testing::Values(
        FailureCase{"MissingOriginal", true, "gone.bin", "fix.exe",
                    "Cannot open {files}\\gone.bin: "},
        FailureCase{"PatchNamesAnInput", true, "old.bin", "new.bin",
                    "The output {files}\\new.bin would overwrite an input."},
        FailureCase{"NoPatcherBesideTheProgram", false, "old.bin", "fix.exe",
                    "Cannot make patches without patcher.exe, the program "
                    "every patch starts with (looked for "}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
