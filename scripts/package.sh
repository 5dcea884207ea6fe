#!/usr/bin/env bash
# The release packages, from a bare Debian 12: installs what is missing,
# builds the native, the 32-bit Windows and the 64-bit Windows programs, and
# makes with CPack, from their install() rules, exactly
#   dist/patcher-VERSION-windows-x64.zip   patchmaker.exe, patchmaker-gui.exe,
#                                          patcher.exe, README.txt, licenses/
#   dist/patcher_VERSION_amd64.deb         patchmaker, the Windows and the
#                                          native patcher, man page
# Then it tries them: the unpacked zip's patchmaker.exe under wine, and the
# unpacked .deb's patchmaker without --stub, each making a Windows patch that
# the patcher then applies under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

scripts/setup-windows.sh
scripts/install-deps.sh native parallel-sort packaging
scripts/build-deps.sh native divsufsort >/dev/null ||
  echo "package: NOTE: libdivsufsort's parallel build could not be made;" \
    "the .deb's patchmaker links Debian's, which sorts on one thread" >&2
for preset in native windows windows-tools; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j2 >/dev/null
done

staging=$root/build/package
rm -rf "$staging" dist
mkdir -p "$staging" dist
cpack --config build/windows-tools/CPackConfig.cmake -B "$staging/zip" >/dev/null
cpack --config build/native/CPackConfig.cmake -B "$staging/deb" >/dev/null
cp "$staging"/zip/*.zip "$staging"/deb/*.deb dist/
zips=(dist/*.zip)
debs=(dist/*.deb)
[[ ${#zips[@]} -eq 1 && ${#debs[@]} -eq 1 ]] || {
  echo "package: expected one zip and one deb in dist/" >&2
  exit 1
}
echo "== made ${zips[0]} and ${debs[0]}"

# --- trying them -------------------------------------------------------------
work=$staging/try
mkdir -p "$work"
export PATCHER_WINEPREFIX=$staging/wine-prefix
wine_run() { "$root/scripts/wine-run.sh" "$@"; }
windows_path() { "$root/scripts/wine-run.sh" --path "$1"; }
trap '"$root/scripts/wine-run.sh" --stop || true' EXIT

# A pair with an insert, a shift and scattered edits, in folders whose
# names have blanks and Chinese letters.
pair="$work/一对 文件"
mkdir -p "$pair"
python3 - "$pair" <<'PY'
import random, sys
rng = random.Random(11)
old = bytearray(rng.randbytes(1 << 20))
new = bytearray(old[:300000]) + rng.randbytes(4000) + old[300000:]
for at in range(1000, len(new), 9973):
    new[at] ^= 0x5A
open(sys.argv[1] + "/旧 版本.bin", "wb").write(old)
open(sys.argv[1] + "/新 版本.bin", "wb").write(new)
PY

# apply PATCH: applies a Windows patch under wine to a fresh copy of OLD.
apply_patch() {
  local patch=$1 target="$pair/目标 文件.bin"
  cp "$pair/旧 版本.bin" "$target"
  wine_run "$patch" "$(windows_path "$target")" >/dev/null
  cmp "$target" "$pair/新 版本.bin"
}

unzip -q "${zips[0]}" -d "$work/zip"
unpacked=("$work"/zip/*/)
tool="${unpacked[0]}patchmaker.exe"
for name in patcher.exe patchmaker-gui.exe README.txt licenses/OpenSSL.txt \
  licenses/libdivsufsort.txt licenses/xxHash.txt licenses/zlib.txt \
  licenses/patcher.txt; do
  [[ -f "${unpacked[0]}$name" ]] || { echo "package: the zip lacks $name" >&2; exit 1; }
done
file "${unpacked[0]}patchmaker-gui.exe" | grep -q 'PE32+ executable (GUI) x86-64' ||
  { echo "package: the zip's patchmaker-gui.exe is no 64-bit Windows GUI program" >&2; exit 1; }
wine_run "$tool" create "$(windows_path "$pair/旧 版本.bin")" \
  "$(windows_path "$pair/新 版本.bin")" -o "$(windows_path "$pair/修补 zip.exe")"
apply_patch "$pair/修补 zip.exe"
echo "== the zip's patchmaker.exe made a patch that works"

dpkg-deb -x "${debs[0]}" "$work/deb"
dpkg-deb -f "${debs[0]}" Depends
"$work/deb/usr/bin/patchmaker" --version
"$work/deb/usr/bin/patchmaker" create "$pair/旧 版本.bin" "$pair/新 版本.bin" \
  -o "$pair/修补 deb.exe"
stub="$work/deb/usr/share/patcher/patcher.exe"
# The patch starts with the stub, but for the PE CheckSum create sets (four
# bytes, 88 past the PE signature that e_lfanew at 60 points to).
starts_with_stub() {
  local stub=$1 patch=$2 size lfanew sum
  size=$(stat -c %s "$stub")
  lfanew=$(od -An -t u4 -j 60 -N 4 "$stub" | tr -d ' ')
  sum=$((lfanew + 88))
  cmp -n "$sum" "$stub" "$patch" &&
    cmp -i "$((sum + 4))" -n "$((size - sum - 4))" "$stub" "$patch"
}
starts_with_stub "$stub" "$pair/修补 deb.exe" ||
  { echo "package: the .deb's patch does not start with its Windows patcher" >&2; exit 1; }
apply_patch "$pair/修补 deb.exe"
echo "== the .deb's patchmaker made a Windows patch that works"
ls -l dist/
