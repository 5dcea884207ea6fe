// Holds a file open the way another program would, with no sharing at all,
// until its standard input ends:   hold_file.exe PATH
// It prints "held" once the file is open, or "cannot open" and exits 1.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  HANDLE file =
      CreateFileW(argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::puts("cannot open");
    return 1;
  }
  std::puts("held");
  std::fflush(stdout);
  char unused;
  DWORD got = 0;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(in, &unused, 1, &got, nullptr) && got > 0) {
  }
  CloseHandle(file);
  return 0;
}
