#!/usr/bin/env bash
# The Windows programs from a bare Debian 12: what they need
# (scripts/setup-windows.sh), then the windows preset's build (the 32-bit
# patcher) and the windows-tools preset's build (the 64-bit patchmaker), and
# their wine suites. Run as root or with sudo at hand. The suites use native
# test programs, which the test presets build in build/native when missing.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup-windows.sh
cmake --preset windows
cmake --build --preset windows
cmake --preset windows-tools
cmake --build --preset windows-tools

# Wine runs the 32-bit patcher as a 32-bit Linux process. A kernel that runs
# 64-bit user code only (IA-32 emulation off) refuses every i386 program with
# ENOEXEC: there only the checks of the image itself can run, and this says so
# loudly. Any other failure of the loader is a broken install and fails.
loader=/lib/ld-linux.so.2
[[ -e $loader ]] || { echo "ci-windows: $loader is missing; is wine32:i386 installed?" >&2; exit 1; }
status=0
probe=$("$loader" --version 2>&1) || status=$?
if [[ $status -eq 0 ]]; then
  ctest --preset windows
  ctest --preset windows-tools
elif [[ $status -eq 126 && $probe == *"Exec format error"* ]]; then
  echo "ci-windows: NOTE: this kernel does not run 32-bit programs, so the wine" \
    "suites cannot run on this machine; only the image checks that need no wine run." >&2
  build=$PWD/build/windows
  PATCHER_WINE_UNAVAILABLE=1 \
  PATCHER_STUB=$build/patcher.exe \
  PATCHER_RUNNER=$PWD/scripts/wine-run.sh \
  PATCHER_DIALOG_TEXT=$build/tests/windows/dialog_text.exe \
  PATCHER_WINDOWS=1 \
  PATCHMAKER_EXE=$PWD/build/windows-tools/patchmaker.exe \
  PATCHMAKER_GUI_EXE=$PWD/build/windows-tools/patchmaker-gui.exe \
    ctest --test-dir build/native --label-regex '^wine-image$' \
      --output-on-failure --no-tests=error
else
  echo "ci-windows: $loader fails: $probe" >&2
  exit 1
fi
