// Test helper, run under wine beside a patcher that shows its outcome box:
// prints every visible dialog box on the desktop as one line, its caption
// and the texts of its static controls, tab-separated, in UTF-8. The box's
// text lives in a child control, which the X server knows nothing about.
#include <windows.h>

#include <string>

#include "helper_text.h"

namespace {

std::wstring windowText(HWND window) {
  wchar_t buffer[1024];
  int n = GetWindowTextW(window, buffer, 1024);
  return std::wstring(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

std::wstring className(HWND window) {
  wchar_t buffer[256];
  int n = GetClassNameW(window, buffer, 256);
  return std::wstring(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

BOOL CALLBACK collectStatic(HWND child, LPARAM line) {
  if (_wcsicmp(className(child).c_str(), L"Static") == 0) {
    std::wstring text = windowText(child);
    if (!text.empty()) {
      *reinterpret_cast<std::string*>(line) += "\t" + utf8(text);
    }
  }
  return TRUE;
}

BOOL CALLBACK collectDialog(HWND window, LPARAM lines) {
  if (IsWindowVisible(window) && className(window) == L"#32770") {
    std::string line = utf8(windowText(window));
    EnumChildWindows(window, collectStatic, reinterpret_cast<LPARAM>(&line));
    *reinterpret_cast<std::string*>(lines) += line + "\n";
  }
  return TRUE;
}

}  // namespace

int main() {
  std::string lines;
  EnumWindows(collectDialog, reinterpret_cast<LPARAM>(&lines));
  printOut(lines);
  return 0;
}
