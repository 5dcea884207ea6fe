// Test helper, run under wine beside the patchmaker window: reads the
// window's controls back and drops files on it as the shell does.
//
//   gui_probe.exe controls
//       one line per control, the window itself first as 0:
//       ID <tab> enabled (0/1) <tab> focused (0/1) <tab> value <tab> text
//       (UTF-8, its line breaks as vertical tabs); the value is a progress
//       bar's position, a check box's state (0/1), 0 for the rest
//   gui_probe.exe box
//       the message box the window shows: its caption, then the text of
//       each static control (line breaks as vertical tabs), tab-separated
//   gui_probe.exe answer ID
//       presses the button ID (6 Yes, 7 No, 1 OK) of that message box
//   gui_probe.exe drop ID FILE...
//       drops the files on control ID (0: the window, at its top-left
//       corner)
//   gui_probe.exe drop-at ID FILE...
//       drops the files on the window, at the middle of control ID
//   gui_probe.exe press ID
//       presses the window's button ID as a click does
//   gui_probe.exe close
//       closes the window as its close box does
//   gui_probe.exe close-others
//       closes the visible windows of other programs (a folder the window
//       opened) as their close boxes do
//   gui_probe.exe dpi
//       the window's DPI awareness (0 unaware, 1 system, 2 per monitor) and
//       its DPI
//
// Exit status 0; 1 when there is no patchmaker window (or, for box and
// answer, no message box); 2 on a usage error; 3 when the window does not
// answer within five seconds.
// windows.h first: the headers below need its definitions.
#include <windows.h>

#include <commctrl.h>
#include <shlobj.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "helper_text.h"

namespace {

constexpr UINT kPatience = 5000;  // ms

BOOL CALLBACK findWindow(HWND window, LPARAM found) {
  wchar_t title[64] = {};
  wchar_t type[16] = {};
  GetWindowTextW(window, title, 64);
  GetClassNameW(window, type, 16);
  // The window's own message boxes are dialogs of that caption too, but
  // owned by it.
  if (IsWindowVisible(window) && std::wcscmp(type, L"#32770") == 0 &&
      std::wcsncmp(title, L"patchmaker", 10) == 0 && GetWindow(window, GW_OWNER) == nullptr) {
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
  }
  return TRUE;
}

// The text through the window's own thread, so that a window that does not
// answer shows as one.
bool askText(HWND control, std::wstring* text) {
  DWORD_PTR length = 0;
  if (!SendMessageTimeoutW(control, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, kPatience, &length)) {
    return false;
  }
  std::vector<wchar_t> buffer(length + 1, L'\0');
  DWORD_PTR got = 0;
  if (!SendMessageTimeoutW(control, WM_GETTEXT, buffer.size(),
                           reinterpret_cast<LPARAM>(buffer.data()), SMTO_ABORTIFHUNG, kPatience,
                           &got)) {
    return false;
  }
  text->clear();
  for (DWORD_PTR i = 0; i < got; ++i) {
    if (buffer[i] == L'\r' && i + 1 < got && buffer[i + 1] == L'\n') continue;
    text->push_back(buffer[i] == L'\n' ? L'\v' : buffer[i]);
  }
  return true;
}

struct Listing {
  HWND focus;
  std::string lines;
  bool answered = true;
};

// A progress bar's position or a check box's state.
bool askValue(HWND control, DWORD_PTR* value) {
  wchar_t type[32] = {};
  GetClassNameW(control, type, 32);
  UINT message = _wcsicmp(type, PROGRESS_CLASSW) == 0 ? PBM_GETPOS
                 : _wcsicmp(type, L"Button") == 0     ? BM_GETCHECK
                                                      : 0;
  *value = 0;
  return message == 0 ||
         SendMessageTimeoutW(control, message, 0, 0, SMTO_ABORTIFHUNG, kPatience, value);
}

void describe(HWND control, int id, Listing* out) {
  std::wstring text;
  DWORD_PTR value = 0;
  if (!askText(control, &text) || !askValue(control, &value)) {
    out->answered = false;
    return;
  }
  out->lines += std::to_string(id) + "\t" + (IsWindowEnabled(control) ? "1" : "0") + "\t" +
                (control == out->focus ? "1" : "0") + "\t" + std::to_string(value) + "\t" +
                utf8(text) + "\n";
}

BOOL CALLBACK describeChild(HWND child, LPARAM listing) {
  Listing* out = reinterpret_cast<Listing*>(listing);
  describe(child, GetDlgCtrlID(child), out);
  return out->answered;
}

int listControls(HWND window) {
  GUITHREADINFO info = {};
  info.cbSize = sizeof info;
  Listing listing;
  listing.focus =
      GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info) ? info.hwndFocus : nullptr;
  describe(window, 0, &listing);
  if (listing.answered) {
    EnumChildWindows(window, describeChild, reinterpret_cast<LPARAM>(&listing));
  }
  if (!listing.answered) return 3;
  printOut(listing.lines);
  return 0;
}

struct Owned {
  HWND owner;
  HWND box = nullptr;
};

BOOL CALLBACK findBox(HWND window, LPARAM owned) {
  Owned* o = reinterpret_cast<Owned*>(owned);
  wchar_t type[16] = {};
  GetClassNameW(window, type, 16);
  if (IsWindowVisible(window) && std::wcscmp(type, L"#32770") == 0 &&
      GetWindow(window, GW_OWNER) == o->owner) {
    o->box = window;
    return FALSE;
  }
  return TRUE;
}

// The message box the window shows, or null.
HWND messageBox(HWND window) {
  Owned owned{window};
  EnumWindows(findBox, reinterpret_cast<LPARAM>(&owned));
  return owned.box;
}

BOOL CALLBACK collectStatic(HWND child, LPARAM line) {
  wchar_t type[16] = {};
  GetClassNameW(child, type, 16);
  std::wstring text;
  if (_wcsicmp(type, L"Static") == 0 && askText(child, &text) && !text.empty()) {
    *reinterpret_cast<std::string*>(line) += "\t" + utf8(text);
  }
  return TRUE;
}

int describeBox(HWND window) {
  HWND box = messageBox(window);
  if (box == nullptr) return 1;
  std::wstring caption;
  if (!askText(box, &caption)) return 3;
  std::string line = utf8(caption);
  EnumChildWindows(box, collectStatic, reinterpret_cast<LPARAM>(&line));
  printOut(line + "\n");
  return 0;
}

int answerBox(HWND window, int id) {
  HWND box = messageBox(window);
  HWND button = box == nullptr ? nullptr : GetDlgItem(box, id);
  if (button == nullptr) return 1;
  return PostMessageW(box, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button))
             ? 0
             : 1;
}

struct Others {
  DWORD process;
  int closed = 0;
};

BOOL CALLBACK closeOther(HWND window, LPARAM others) {
  Others* o = reinterpret_cast<Others*>(others);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (IsWindowVisible(window) && process != o->process && window != GetDesktopWindow() &&
      PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0)) {
    ++o->closed;
  }
  return TRUE;
}

// What the shell hands a window: DROPFILES followed by the names, each
// ended by a null and the list by another. It is made in the window's own
// process, where the window reads and frees it.
int dropFiles(HWND window, HWND target, POINT point, const std::vector<std::wstring>& files) {
  std::vector<uint8_t> block(sizeof(DROPFILES));
  DROPFILES head = {};
  head.pFiles = sizeof(DROPFILES);
  head.pt = point;
  head.fNC = FALSE;
  head.fWide = TRUE;
  std::memcpy(block.data(), &head, sizeof head);
  for (const std::wstring& file : files) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(file.c_str());
    block.insert(block.end(), bytes, bytes + (file.size() + 1) * 2);
  }
  block.push_back(0);
  block.push_back(0);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  HANDLE handle = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_WRITE, FALSE, process);
  if (handle == nullptr) return 1;
  void* remote =
      VirtualAllocEx(handle, nullptr, block.size(), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  bool ok = remote != nullptr &&
            WriteProcessMemory(handle, remote, block.data(), block.size(), nullptr) &&
            PostMessageW(target, WM_DROPFILES, reinterpret_cast<WPARAM>(remote), 0);
  CloseHandle(handle);
  return ok ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  HWND window = nullptr;
  EnumWindows(findWindow, reinterpret_cast<LPARAM>(&window));
  if (window == nullptr) return 1;
  std::wstring command = argv[1];
  if (command == L"controls" && argc == 2) return listControls(window);
  if (command == L"dpi" && argc == 2) {
    DPI_AWARENESS awareness =
        GetAwarenessFromDpiAwarenessContext(GetWindowDpiAwarenessContext(window));
    printOut(std::to_string(static_cast<int>(awareness)) + " " +
             std::to_string(GetDpiForWindow(window)) + "\n");
    return 0;
  }
  if (command == L"box" && argc == 2) return describeBox(window);
  if (command == L"answer" && argc == 3) return answerBox(window, _wtoi(argv[2]));
  if (command == L"press" && argc == 3) {
    HWND button = GetDlgItem(window, _wtoi(argv[2]));
    return button != nullptr && PostMessageW(button, BM_CLICK, 0, 0) ? 0 : 1;
  }
  if (command == L"close-others" && argc == 2) {
    Others others{};
    GetWindowThreadProcessId(window, &others.process);
    EnumWindows(closeOther, reinterpret_cast<LPARAM>(&others));
    return others.closed > 0 ? 0 : 1;
  }
  if (command == L"close" && argc == 2) {
    return PostMessageW(window, WM_SYSCOMMAND, SC_CLOSE, 0) ? 0 : 1;
  }
  if ((command == L"drop" || command == L"drop-at") && argc >= 4) {
    int id = _wtoi(argv[2]);
    HWND control = id == 0 ? window : GetDlgItem(window, id);
    if (control == nullptr) return 2;
    std::vector<std::wstring> files(argv + 3, argv + argc);
    if (command == L"drop") {
      return dropFiles(window, control, POINT{2, 2}, files);
    }
    RECT r;
    GetWindowRect(control, &r);
    MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
    POINT middle = {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
    return dropFiles(window, window, middle, files);
  }
  return 2;
}
