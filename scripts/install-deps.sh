#!/usr/bin/env bash
# Installs the Debian packages a build needs, only those that are missing.
# Usage: scripts/install-deps.sh [native] [parallel-sort] [asan] [fuzz] [valgrind] ...
set -euo pipefail

declare -A groups=(
  # e2fsprogs and mount (losetup): the fault case on a damaged file system.
  # pkg-config, libdivsufsort and xxhash: the patch builder.
  # openssl and osslsigncode: the signing tests make a certificate and sign.
  # libcli11-dev: patchmaker's command line (header only). clang-format-14:
  # scripts/check-format.sh. libminizip-dev: the window's zip of a patch
  # (zlib's minizip); unzip tests it.
  [native]="cmake g++ make pkg-config libgtest-dev libssl-dev libdivsufsort-dev libxxhash-dev libcli11-dev libminizip-dev unzip e2fsprogs mount openssl osslsigncode clang-format-14"
  # GCC's AddressSanitizer and UndefinedBehaviorSanitizer runtimes.
  [asan]="cmake g++ make pkg-config libgtest-dev libssl-dev libdivsufsort-dev libxxhash-dev libcli11-dev libminizip-dev unzip e2fsprogs mount openssl osslsigncode libasan8 libubsan1"
  # clang with libFuzzer and the sanitizer runtimes it links.
  [fuzz]="cmake make pkg-config libssl-dev libgtest-dev libdivsufsort-dev libxxhash-dev libcli11-dev libminizip-dev clang-14 libfuzzer-14-dev libclang-rt-14-dev"
  # libdivsufsort's parallel build from Debian's source (scripts/build-deps.sh
  # native divsufsort); gcc brings OpenMP's runtime.
  [parallel-sort]="dpkg-dev cmake make gcc"
  [valgrind]="valgrind"
  # wine32:i386 needs the i386 architecture added first (scripts/setup-windows.sh).
  # The 32-bit patcher and the 64-bit tools; their libraries are cross-built
  # from Debian's sources (dpkg-dev, perl, cmake). The window's suite takes
  # screenshots (imagemagick) and shows Chinese file names (a CJK face) in
  # wine's own frame (its Tahoma and Marlett). Signed patches are tried under
  # wine too (openssl, osslsigncode). patchmaker's command line takes CLI11's
  # headers from Debian's package (libcli11-dev), as xxhash's.
  [windows]="g++-mingw-w64-i686 binutils-mingw-w64-i686 g++-mingw-w64-x86-64 binutils-mingw-w64-x86-64 dpkg-dev make cmake perl libxxhash-dev libcli11-dev wine wine32:i386 wine64 xvfb xdotool icoutils locales imagemagick fonts-wqy-microhei fonts-wine openssl osslsigncode"
  # Release packages: dpkg-shlibdeps computes the .deb's dependencies; the
  # packages are tried unpacked.
  [packaging]="dpkg-dev file gzip unzip"
)

wanted=()
for group in "${@:-native}"; do
  [[ -n "${groups[$group]:-}" ]] || { echo "unknown package group: $group" >&2; exit 2; }
  wanted+=(${groups[$group]})
done

missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)
echo "installing: ${missing[*]}" >&2
"${as_root[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
