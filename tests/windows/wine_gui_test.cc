// The patchmaker window under wine on a virtual display, started from a
// folder laid out as the release zip (patchmaker-gui.exe with patcher.exe
// beside it): filled from its command line, by dropped files and from the
// keyboard; Enter makes a patch with which the patcher turns OLD into NEW;
// Cancel during a long build leaves no file behind; a failure is one
// sentence in the window, under an empty progress bar. The status follows
// the fields; Create asks before it replaces a file; the fields come back
// at the next start. A helper under wine beside it (gui_probe.exe) reads
// the controls and message boxes back and drops files as the shell does;
// each case leaves screenshots in PATCHER_SCREENSHOTS to look at, some at
// 96 and at 144 DPI. The check part tells the file a patch was made for
// from a wrong one, in words; a long check shows its progress and stops at
// Cancel or when the window closes.
//   PATCHMAKER_GUI_EXE   patchmaker-gui.exe
//   PATCHER_GUI_PROBE    gui_probe.exe
//   PATCHER_HOLD_FILE    hold_file.exe, which keeps a file open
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
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/container_builder.h"
#include "tests/support/files.h"
#include "tests/windows/wine_support.h"
#include "tools/patchmaker-gui/resource.h"

namespace {

namespace fs = std::filesystem;

// The dialog's own Create and Cancel.
constexpr int kCreate = 1;
constexpr int kCancel = 2;
constexpr int kWindow = 0;
// The buttons of a message box.
constexpr int kOk = 1;
constexpr int kYes = 6;
constexpr int kNo = 7;
// Where the window keeps what it remembers.
const char kSettingsKey[] = "HKCU\\Software\\patcher\\patchmaker-gui";

const std::string kEllipsis = "\xE2\x80\xA6";  // …

struct Control {
  bool enabled = false;
  bool focused = false;
  int value = 0;  // a progress bar's position, a check box's state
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
void writePair(const std::string& oldPath, const std::string& newPath, size_t size, size_t every,
               uint32_t seed) {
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
    capture({runner, "reg", "add", "HKCU\\Software\\Wine\\X11 Driver", "/v", "Managed", "/d", "N",
             "/f"});
    capture({runner, "reg", "add", "HKCU\\Software\\Wine\\Fonts\\Replacements", "/v", "SimSun",
             "/d", "WenQuanYi Micro Hei", "/f"});
    fs::path fonts = fs::path(wineProgram("PATCHER_WINEPREFIX")) / "drive_c/windows/Fonts";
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
    forget();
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
        std::vector<std::string>{"LC_ALL=en_US.UTF-8", "PATCHER_WINE_DISPLAY=" + display->name()},
        WineChild::Output::File, dir.file("gui.out"));
    window = display->waitForWindow("patchmaker-gui.exe", 120);
    if (window.empty()) throw std::runtime_error("no window appeared");
    waitUntil([](Controls now) { return now.count(kCreate) > 0; }, 60, "the controls");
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
      for (int i = 0; i < 4; ++i) {
        std::string::size_type tab = line.find('\t', from);
        if (tab == std::string::npos) break;
        fields.push_back(line.substr(from, tab - from));
        from = tab + 1;
      }
      if (fields.size() != 4) continue;
      out[std::stoi(fields[0])] = Control{fields[1] == "1", fields[2] == "1", std::stoi(fields[3]),
                                          withBreaks(line.substr(from))};
    }
    return out;
  }

  // The helper's line breaks as line breaks.
  static std::string withBreaks(std::string text) {
    for (char& ch : text) {
      if (ch == '\v') ch = '\n';
    }
    return text;
  }

  // The message box the window shows, once it shows one: its caption and
  // its text.
  std::pair<std::string, std::string> waitForBox(double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      ProcessResult r = runWindows({wineProgram("PATCHER_GUI_PROBE"), "box"},
                                   {"PATCHER_WINE_DISPLAY=" + display->name()});
      if (r.exitCode == 0) {
        std::string line = r.out.substr(0, r.out.find('\n'));
        std::string::size_type tab = line.find('\t');
        if (tab == std::string::npos) return {line, ""};
        // The icon's static control has no text: the text is the last.
        std::string text = line.substr(line.rfind('\t') + 1);
        return {line.substr(0, tab), withBreaks(text)};
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ADD_FAILURE() << "no message box appeared";
    return {};
  }

  // Answers the message box and waits until it is gone.
  void answer(int button) {
    const std::vector<std::string> env = {"PATCHER_WINE_DISPLAY=" + display->name()};
    ProcessResult r =
        runWindows({wineProgram("PATCHER_GUI_PROBE"), "answer", std::to_string(button)}, env);
    EXPECT_EQ(r.exitCode, 0) << "no message box to answer";
    for (int i = 0; i < 100; ++i) {
      if (runWindows({wineProgram("PATCHER_GUI_PROBE"), "box"}, env).exitCode == 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ADD_FAILURE() << "the message box stayed";
  }

  // Presses the window's button as a click does.
  void press(int id) {
    ProcessResult r = runWindows({wineProgram("PATCHER_GUI_PROBE"), "press", std::to_string(id)},
                                 {"PATCHER_WINE_DISPLAY=" + display->name()});
    EXPECT_EQ(r.exitCode, 0) << "no button " << id;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  // Forgets what earlier windows remembered.
  void forget() {
    runWindows({"reg", "delete", kSettingsKey, "/f"}, {"PATCHER_WINE_DISPLAY=" + display->name()});
  }

  // The DPI of the next window: the system's DPI is read when wine's
  // server starts.
  static void setDpi(int dpi) {
    const std::string& runner = winePrograms().runner;
    runProcess({runner, "--stop"});
    capture({runner, "reg", "add", "HKCU\\Control Panel\\Desktop", "/v", "LogPixels", "/t",
             "REG_DWORD", "/d", std::to_string(dpi), "/f"});
    runProcess({runner, "--stop"});
  }

  Controls waitUntil(const std::function<bool(const Controls&)>& done, double seconds,
                     const std::string& what) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    Controls now;
    for (;;) {
      now = controls();
      if (done(now)) return now;
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ADD_FAILURE() << "waited in vain for " << what << "; the status says: " << now[IDC_STATUS].text;
    return now;
  }

  std::string status() { return controls()[IDC_STATUS].text; }

  void key(const std::string& keys) {
    display->xdotool({"key", "--window", window, keys});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  void drop(const std::string& how, int id, const std::vector<std::string>& paths) {
    std::vector<std::string> argv = {wineProgram("PATCHER_GUI_PROBE"), how, std::to_string(id)};
    for (const std::string& p : paths) argv.push_back(windowsPath(p));
    ProcessResult r = runWindows(argv, {"PATCHER_WINE_DISPLAY=" + display->name()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  // The window alone, in PATCHER_SCREENSHOTS.
  void screenshot(const std::string& name) { display->screenshot(window, shotPath(name)); }

  // The window's part of the screen, with the message box it shows, which
  // is a window of its own.
  void screenshotWithBox(const std::string& name) {
    std::string shell = display->xdotool({"getwindowgeometry", "--shell", window});
    auto value = [&](const std::string& key) {
      std::string::size_type at = shell.find(key + "=");
      return at == std::string::npos
                 ? std::string("0")
                 : shell.substr(at + key.size() + 1, shell.find('\n', at) - at - key.size() - 1);
    };
    capture({"import", "-window", "root", "-crop",
             value("WIDTH") + "x" + value("HEIGHT") + "+" + value("X") + "+" + value("Y"),
             "+repage", shotPath(name)},
            {"DISPLAY=" + display->name()});
  }

  static std::string shotPath(const std::string& name) {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string file = test->name();
    for (char& c : file) {
      if (c == '/') c = '-';
    }
    return shots + "/" + file + "-" + name + ".png";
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
        return now[kCreate].enabled && !s.empty() && s.find(kEllipsis) == std::string::npos;
      },
      300, "the build's end");
  screenshot("made");
  std::string shown = c[IDC_STATUS].text;
  // What the patch does, in plain words; its size is the patch's.
  uint64_t size = fileSize(patch);
  std::ostringstream kib;
  kib.setf(std::ios::fixed);
  kib.precision(1);
  kib << static_cast<double>(size) / 1024.0 << " KB";
  EXPECT_EQ(shown, "Wrote 修补 程序.exe, " + kib.str() +
                       ", and verified it: it turns 旧 版本.bin into 新 版本.bin.\n"
                       "It patches 旧 版本.bin and refuses any other file, leaving it as it "
                       "is; 新 版本.bin counts as patched already.");
  EXPECT_EQ(c[IDC_PROGRESS].value, 1000);
  EXPECT_TRUE(c[IDC_OPEN_FOLDER].enabled);
  EXPECT_TRUE(c[IDC_DETAILS].enabled);
  EXPECT_EQ(focusedId(c), kCreate);
  EXPECT_TRUE(gui->running());
  // Nothing else is left in the folder.
  EXPECT_EQ(entries(files), (std::set<std::string>{"旧 版本.bin", "新 版本.bin", "修补 程序.exe"}));

  // The commands are one click away. (Clicked: after keys sent to a window
  // that loses the focus to a box, wine may take a key as still held.)
  press(IDC_DETAILS);
  auto [caption, details] = waitForBox(30);
  EXPECT_EQ(caption, "Details of the patch");
  EXPECT_EQ(details.rfind("修补 程序.exe: ", 0), 0u) << details;
  EXPECT_TRUE(std::regex_search(
      details, std::regex("\nCommands: \\d+ Moves? of [0-9.]+ [KM]B(, | and )\\d+ Writes "
                          "of ([0-9.]+ KB|\\d+ bytes)")))
      << details;
  EXPECT_NE(details.find("\n  guard record: 96 bytes"), std::string::npos) << details;
  screenshotWithBox("details");
  answer(kOk);
  EXPECT_EQ(focusedId(controls()), IDC_DETAILS);

  // Open folder shows the patch in its folder, in the system's file
  // manager.
  press(IDC_OPEN_FOLDER);
  std::string folder = display->waitForWindow("explorer.exe", 60);
  ASSERT_FALSE(folder.empty()) << "no folder window appeared";
  display->screenshot(folder, shotPath("folder"));
  // Closed as its close box closes it (a key sent to it would end wine's
  // desktop with it).
  EXPECT_EQ(runWindows({wineProgram("PATCHER_GUI_PROBE"), "close-others"},
                       {"PATCHER_WINE_DISPLAY=" + display->name()})
                .exitCode,
            0);
  for (int i = 0; i < 100 && !display->waitForWindow("explorer.exe", 0.1).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_EQ(display->waitForWindow("explorer.exe", 0.1), "") << "the folder did not close";

  std::string target = files + "/目标.bin";
  fs::copy_file(oldPath, target);
  ProcessResult applied = runWindows({patch, windowsPath(target)});
  EXPECT_EQ(applied.exitCode, 0) << applied.out;
  EXPECT_EQ(readFile(target), readFile(newPath));
  // "Refuse any other file" was on: the patch leaves any other file alone.
  std::string other = files + "/别的.bin";
  writeFile(other, bytesOf("another file"));
  ProcessResult refused = runWindows({patch, windowsPath(other)});
  EXPECT_EQ(refused.exitCode, 1) << refused.out;
  EXPECT_NE(refused.out.find("is not the file this patch was made for"), std::string::npos)
      << refused.out;
  EXPECT_EQ(readFile(other), bytesOf("another file"));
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
  // Open folder and Details are off until a patch is written.
  const int kOrder[] = {IDC_CHECK_PATCH,
                        IDC_CHECK_PATCH_BROWSE,
                        IDC_CHECK_FILE,
                        IDC_CHECK_FILE_BROWSE,
                        IDC_CHECK_RUN,
                        IDC_ORIGINAL,
                        IDC_ORIGINAL_BROWSE,
                        IDC_PATCHED,
                        IDC_PATCHED_BROWSE,
                        IDC_PATCH,
                        IDC_PATCH_BROWSE,
                        IDC_GUARD,
                        IDC_ZIP,
                        kCreate};
  for (int expected : kOrder) {
    key("Tab");
    EXPECT_EQ(focusedId(controls()), expected);
  }
  key("shift+Tab");
  EXPECT_EQ(focusedId(controls()), IDC_ZIP);
  EXPECT_FALSE(c[IDC_OPEN_FOLDER].enabled);
  EXPECT_FALSE(c[IDC_DETAILS].enabled);

  // The boxes' mnemonics turn them over: "Refuse any other file" starts
  // on, "Also write a .zip" off.
  EXPECT_EQ(c[IDC_GUARD].value, 1);
  EXPECT_EQ(c[IDC_ZIP].value, 0);
  key("alt+z");
  c = controls();
  EXPECT_EQ(c[IDC_ZIP].value, 1);
  EXPECT_EQ(c[IDC_STATUS].text, "Press Create to write app 1.1-patch.exe and app 1.1-patch.zip.");
  key("alt+r");
  EXPECT_EQ(controls()[IDC_GUARD].value, 0);
  key("alt+r");
  key("alt+z");
  c = controls();
  EXPECT_EQ(c[IDC_GUARD].value, 1);
  EXPECT_EQ(c[IDC_ZIP].value, 0);
  EXPECT_EQ(c[IDC_STATUS].text, "Press Create to write app 1.1-patch.exe.");

  const std::pair<const char*, int> kMnemonics[] = {{"alt+p", IDC_PATCHED},
                                                    {"alt+t", IDC_PATCH},
                                                    {"alt+a", IDC_CHECK_PATCH},
                                                    {"alt+f", IDC_CHECK_FILE},
                                                    {"alt+o", IDC_ORIGINAL}};
  for (const auto& [keys, expected] : kMnemonics) {
    key(keys);
    EXPECT_EQ(focusedId(controls()), expected) << keys;
  }

  // A patch path typed by hand stays when the patched file changes.
  // Focused by its mnemonic, the field's text is selected: typing replaces
  // it.
  key("alt+t");
  display->xdotool({"type", "--delay", "80", "--window", window, "C:\\mine.exe"});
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
  Controls c = waitUntil([](Controls now) { return now[IDC_STATUS].text.rfind("Wrote ", 0) == 0; },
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

  // A file without a patch in the Patch field: what was said goes with the
  // file it was said of; Check says why, in one sentence.
  drop("drop", IDC_CHECK_PATCH, {newPath});
  EXPECT_EQ(controls()[IDC_CHECK_RESULT].text, "");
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
  // The window's patches refuse every file but the original.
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
  waitUntil([](Controls now) { return now[IDC_STATUS].text.rfind("Wrote again.exe, ", 0) == 0; },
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
        return s.rfind("Index" + kEllipsis, 0) == 0 || s.rfind("Match" + kEllipsis, 0) == 0;
      },
      120, "a phase of the build");
  EXPECT_TRUE(c[kCancel].enabled);
  EXPECT_FALSE(c[kCreate].enabled);
  EXPECT_EQ(focusedId(c), kCancel);
  screenshot("building");

  key("Escape");
  // The status is said last, once the buttons and the focus have settled.
  c = waitUntil(
      [](Controls now) {
        return now[kCreate].enabled && now[IDC_STATUS].text.rfind("Cancelled", 0) == 0;
      },
      300, "the build to stop");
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

// A patch whose result the check must hash at length: a Fill of 16 GiB
// after a small file, which the patch itself brings, so that the check
// works it out rather than saying it cannot tell.
std::string longCheckPatch(const std::string& path, uint64_t fileSize) {
  const uint64_t kFill = uint64_t{16} << 30;
  Bytes patch = readFile(winePrograms().stub);
  Bytes container = ContainerBuilder()
                        .fill(fileSize, kFill, 0x5A)
                        .check(0, fileSize + kFill, Bytes(32, 0xCD))
                        .end()
                        .build();
  patch.insert(patch.end(), container.begin(), container.end());
  writeFile(path, patch);
  return path;
}

// A long check shows how far it got; Cancel stops it, and the window says
// so; closing the window during another ends the process once the check
// has stopped.
TEST_F(WineGuiTest, CancelAndCloseDuringALongCheck) {
  std::string filePath = files + "/小 文件.bin";
  writeFile(filePath, patternBytes(4096, 3));
  std::string patch = longCheckPatch(files + "/长 检查.exe", 4096);
  start({});
  drop("drop", IDC_CHECK_PATCH, {patch});
  drop("drop", IDC_CHECK_FILE, {filePath});
  key("alt+h");
  Controls c = waitUntil(
      [](Controls now) {
        const std::string& s = now[IDC_CHECK_RESULT].text;
        return s.rfind("Checking" + kEllipsis + " ", 0) == 0 && s.back() == '%' &&
               s != "Checking" + kEllipsis + " 0%";
      },
      120, "the check's progress");
  EXPECT_TRUE(c[kCancel].enabled);
  EXPECT_FALSE(c[IDC_CHECK_RUN].enabled);
  EXPECT_FALSE(c[kCreate].enabled);
  screenshot("checking");

  press(kCancel);
  c = waitUntil(
      [](Controls now) {
        return now[IDC_CHECK_RUN].enabled && now[IDC_CHECK_RESULT].text.rfind("Cancelled", 0) == 0;
      },
      60, "the check to stop");
  EXPECT_EQ(c[IDC_CHECK_RESULT].text, "Cancelled: nothing was checked.");
  EXPECT_FALSE(c[kCancel].enabled);
  EXPECT_TRUE(c[kCreate].enabled);
  EXPECT_TRUE(gui->running());
  screenshot("check-cancelled");

  key("alt+h");
  waitUntil([](Controls now) { return now[kCancel].enabled; }, 60, "the second check");
  ProcessResult closed = runWindows({wineProgram("PATCHER_GUI_PROBE"), "close"},
                                    {"PATCHER_WINE_DISPLAY=" + display->name()});
  EXPECT_EQ(closed.exitCode, 0);
  EXPECT_EQ(gui->waitFor(60), 0);
  EXPECT_EQ(entries(files), (std::set<std::string>{"小 文件.bin", "长 检查.exe"}));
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

// The cases below look different at another DPI: each runs at 96 and at
// 144 DPI and leaves screenshots of both.
class WineGuiDpiTest : public WineGuiTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    if (GetParam() != 96) setDpi(GetParam());
    WineGuiTest::SetUp();
  }
  void TearDown() override {
    WineGuiTest::TearDown();
    if (GetParam() != 96) setDpi(96);
  }

  // Waits for the build's end, which the status tells by its start.
  Controls built(const std::string& said) {
    return waitUntil(
        [&](Controls now) {
          return now[kCreate].enabled && now[IDC_STATUS].text.rfind(said, 0) == 0;
        },
        300, "a status that starts with \"" + said + "\"");
  }
};

// The status says what to do next whenever the fields change, also after
// Create found one missing and after a patch was written; the bar is full
// only under the patch just written.
TEST_P(WineGuiDpiTest, StatusFollowsTheFields) {
  std::string oldPath = files + "/旧 版本.bin";
  std::string newPath = files + "/新 版本.bin";
  std::string other = files + "/新 版本 2.bin";
  writePair(oldPath, newPath, 256 << 10, 997, 31);
  writeFile(other, readFile(newPath));
  start({});
  Controls c = controls();
  EXPECT_EQ(c[IDC_STATUS].text,
            "Choose the original and the patched file, or drop both on this window.");
  key("Return");
  EXPECT_EQ(status(), "Choose the original file.");
  drop("drop", IDC_ORIGINAL, {oldPath});
  EXPECT_EQ(status(), "Choose the patched file.");
  screenshot("one-chosen");
  drop("drop", IDC_PATCHED, {newPath});
  EXPECT_EQ(status(), "Press Create to write 新 版本-patch.exe.");
  key("alt+z");
  EXPECT_EQ(status(), "Press Create to write 新 版本-patch.exe and 新 版本-patch.zip.");
  screenshot("ready");

  key("alt+c");
  c = built("Wrote ");
  std::string shown = c[IDC_STATUS].text;
  std::string patch = files + "/新 版本-patch.exe";
  std::string zip = files + "/新 版本-patch.zip";
  EXPECT_TRUE(std::regex_search(
      shown, std::regex("\nAlso wrote 新 版本-patch\\.zip, [0-9.]+ KB, to put up for "
                        "download\\.$")))
      << shown;
  EXPECT_EQ(c[IDC_PROGRESS].value, 1000);
  EXPECT_TRUE(c[IDC_OPEN_FOLDER].enabled);
  screenshot("made");
  // The zip holds the patch alone, under its name, which unzip shows as
  // UTF-8 where the locale is.
  ProcessOptions utf8;
  utf8.environment = {"LC_ALL=C.UTF-8"};
  ProcessResult listed = runProcess({"unzip", "-Z1", zip}, utf8);
  EXPECT_EQ(listed.out, "新 版本-patch.exe\n") << listed.err;
  ProcessResult unpacked = runProcess({"unzip", "-p", zip});
  Bytes patchBytes = readFile(patch);
  EXPECT_TRUE(unpacked.out == std::string(patchBytes.begin(), patchBytes.end()));

  // Another patched file: what was said of the patch no longer holds.
  drop("drop", IDC_PATCHED, {other});
  c = controls();
  EXPECT_EQ(c[IDC_STATUS].text,
            "Press Create to write 新 版本 2-patch.exe and 新 版本 2-patch.zip.");
  EXPECT_EQ(c[IDC_PROGRESS].value, 0);
  EXPECT_FALSE(c[IDC_OPEN_FOLDER].enabled);
  EXPECT_FALSE(c[IDC_DETAILS].enabled);
  screenshot("changed");
}

// Create asks before it writes over a file that is there; No keeps it, Yes
// replaces it.
TEST_P(WineGuiDpiTest, CreateAsksBeforeReplacing) {
  std::string oldPath = files + "/旧 版本.bin";
  std::string newPath = files + "/新 版本.bin";
  std::string patch = files + "/修补 程序.exe";
  writePair(oldPath, newPath, 128 << 10, 997, 33);
  writeFile(patch, bytesOf("my notes"));
  start({windowsPath(oldPath), windowsPath(newPath), windowsPath(patch)});
  key("Return");
  auto [caption, asked] = waitForBox(60);
  EXPECT_EQ(caption, "patchmaker");
  EXPECT_EQ(asked, "修补 程序.exe already exists in " + windowsPath(files) +
                       ", and it is not a patch.\nDo you want to replace it?");
  screenshotWithBox("question");
  answer(kNo);
  Controls c = controls();
  EXPECT_EQ(c[IDC_STATUS].text, "Nothing was replaced, and no patch was written.");
  EXPECT_EQ(c[IDC_PROGRESS].value, 0);
  EXPECT_EQ(focusedId(c), IDC_PATCH);
  EXPECT_EQ(readFile(patch), bytesOf("my notes"));
  EXPECT_EQ(entries(files), (std::set<std::string>{"旧 版本.bin", "新 版本.bin", "修补 程序.exe"}));
  screenshot("kept");

  // Enter in the patch's field: Create, which asks again.
  key("Return");
  waitForBox(60);
  answer(kYes);
  c = built("Wrote 修补 程序.exe, ");
  EXPECT_EQ(c[IDC_PROGRESS].value, 1000);
  EXPECT_GT(fileSize(patch), 10000u);
  EXPECT_EQ(entries(files), (std::set<std::string>{"旧 版本.bin", "新 版本.bin", "修补 程序.exe"}));
  screenshot("replaced");
}

// A build that fails after its phases have filled the bar (the patch is
// held open by another program, so it cannot be replaced) empties it: an
// error never reads as success.
TEST_P(WineGuiDpiTest, AnErrorAfterTheBuildEmptiesTheBar) {
  std::string oldPath = files + "/旧 版本.bin";
  std::string newPath = files + "/新 版本.bin";
  std::string patch = files + "/修补 程序.exe";
  writePair(oldPath, newPath, 256 << 10, 997, 35);
  start({windowsPath(oldPath), windowsPath(newPath), windowsPath(patch)});
  key("Return");
  Controls c = built("Wrote ");
  EXPECT_EQ(c[IDC_PROGRESS].value, 1000);
  Bytes made = readFile(patch);

  std::string heldOut = dir.file("holder.out");
  WineChild holder({wineProgram("PATCHER_HOLD_FILE"), windowsPath(patch)},
                   {"PATCHER_WINE_DISPLAY=" + display->name()}, WineChild::Output::File, heldOut,
                   WineChild::Input::Pipe);
  auto said = [&] { return fs::exists(heldOut) ? readFile(heldOut) : Bytes(); };
  for (int i = 0; i < 200 && said().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_EQ(said(), bytesOf(crlf("held\n")));
  key("Return");
  waitForBox(60);
  answer(kYes);
  c = built("No patch was written: ");
  EXPECT_EQ(c[IDC_STATUS].text.rfind(
                "No patch was written: cannot replace " + windowsPath(patch) + ": ", 0),
            0u)
      << c[IDC_STATUS].text;
  EXPECT_EQ(c[IDC_PROGRESS].value, 0);
  EXPECT_FALSE(c[IDC_OPEN_FOLDER].enabled);
  EXPECT_FALSE(c[IDC_DETAILS].enabled);
  screenshot("held");
  holder.closeInput();
  EXPECT_EQ(holder.waitFor(60), 0);
  EXPECT_TRUE(readFile(patch) == made);
  EXPECT_EQ(entries(files), (std::set<std::string>{"旧 版本.bin", "新 版本.bin", "修补 程序.exe"}));
}

// The fields, the folders and the zip box come back at the next start;
// "Refuse any other file" is on again.
TEST_P(WineGuiDpiTest, FieldsAreRememberedForTheNextStart) {
  std::string oldPath = files + "/旧 版本.bin";
  std::string newPath = files + "/新 版本.bin";
  fs::create_directories(files + "/补丁");
  std::string patch = files + "/补丁/修补 程序.exe";
  writePair(oldPath, newPath, 128 << 10, 997, 37);
  start({windowsPath(oldPath), windowsPath(newPath), windowsPath(patch)});
  key("alt+z");
  key("alt+r");
  key("alt+c");
  Controls c = built("Wrote ");
  EXPECT_NE(c[IDC_STATUS].text.find("\nIt is not guarded: "), std::string::npos)
      << c[IDC_STATUS].text;
  drop("drop", IDC_CHECK_FILE, {oldPath});
  key("alt+h");
  waitUntil([](Controls now) { return now[IDC_CHECK_RESULT].text.rfind("Yes", 0) == 0; }, 120,
            "the check");
  runWindows({wineProgram("PATCHER_GUI_PROBE"), "close"},
             {"PATCHER_WINE_DISPLAY=" + display->name()});
  ASSERT_EQ(gui->waitFor(60), 0);

  start({});
  c = controls();
  EXPECT_EQ(c[IDC_ORIGINAL].text, windowsPath(oldPath));
  EXPECT_EQ(c[IDC_PATCHED].text, windowsPath(newPath));
  EXPECT_EQ(c[IDC_PATCH].text, windowsPath(patch));
  EXPECT_EQ(c[IDC_CHECK_PATCH].text, windowsPath(patch));
  EXPECT_EQ(c[IDC_CHECK_FILE].text, windowsPath(oldPath));
  EXPECT_EQ(c[IDC_ZIP].value, 1);
  EXPECT_EQ(c[IDC_GUARD].value, 1);
  EXPECT_EQ(c[IDC_STATUS].text, "Press Create to write 修补 程序.exe and 修补 程序.zip.");
  EXPECT_EQ(focusedId(c), kCreate);
  screenshot("restarted");
  // The patch's place was chosen: another patched file leaves it alone.
  drop("drop", IDC_PATCHED, {oldPath});
  EXPECT_EQ(controls()[IDC_PATCH].text, windowsPath(patch));

  // Kept per user, in the registry.
  ProcessResult kept =
      runWindows({"reg", "query", kSettingsKey}, {"PATCHER_WINE_DISPLAY=" + display->name()});
  for (const char* value : {"Zip", "PatchChosen"}) {
    EXPECT_TRUE(
        std::regex_search(kept.out, std::regex(std::string("\\b") + value + "\\s+REG_SZ\\s+1\\b")))
        << value << " in " << kept.out;
  }
  EXPECT_TRUE(std::regex_search(kept.out, std::regex("\\bFilesFolder\\s+REG_SZ\\s+Z:")))
      << kept.out;
}

INSTANTIATE_TEST_SUITE_P(Dpi, WineGuiDpiTest, ::testing::Values(96, 144), [](const auto& testInfo) {
  return std::to_string(testInfo.param) + "dpi";
});

// A build that cannot be made says why in one sentence, and writes nothing.
struct FailureCase {
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
  const char* name;
  bool patcherBeside;
  const char* original;  // in the files' folder
  const char* patch;
  const char* said;  // the status's start; {files} is the folder
};

class WineGuiFailureTest : public WineGuiTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WineGuiFailureTest, SaysWhyInOneSentence) {
  const FailureCase& f = GetParam();
  writePair(files + "/old.bin", files + "/new.bin", 64 << 10, 997, 11);
  if (!f.patcherBeside) fs::remove(app + "/patcher.exe");
  start({windowsPath(files + "/" + f.original), windowsPath(files + "/new.bin"),
         windowsPath(files + "/" + f.patch)});
  std::set<std::string> before = entries(files);
  key("Return");
  Controls c =
      waitUntil([](Controls now) { return !now[IDC_STATUS].text.empty(); }, 60, "a message");
  std::string said = f.said;
  std::string::size_type at = said.find("{files}");
  if (at != std::string::npos) said.replace(at, 7, windowsPath(files));
  std::string shown = c[IDC_STATUS].text;
  EXPECT_EQ(shown.rfind(said, 0), 0u) << shown;
  EXPECT_EQ(shown.find('\n'), std::string::npos) << shown;
  EXPECT_EQ(shown.back(), '.') << shown;
  EXPECT_EQ(c[IDC_PROGRESS].value, 0);
  EXPECT_TRUE(c[kCreate].enabled);
  EXPECT_TRUE(gui->running());
  EXPECT_EQ(entries(files), before);
  screenshot("said");
}

INSTANTIATE_TEST_SUITE_P(
    Failures, WineGuiFailureTest,
    ::testing::Values(FailureCase{"MissingOriginal", true, "gone.bin", "fix.exe",
                                  "Original file: cannot open {files}\\gone.bin: "},
                      FailureCase{"PatchNamesAnInput", true, "old.bin", "new.bin",
                                  "Patch to write: that is the patched file; choose another place "
                                  "for the patch."},
                      FailureCase{"NoPatcherBesideTheProgram", false, "old.bin", "fix.exe",
                                  "Cannot make patches without patcher.exe, the program "
                                  "every patch starts with (looked for "}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

}  // namespace
