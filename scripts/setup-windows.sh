#!/usr/bin/env bash
# What the Windows builds need on a bare Debian 12: the i386 architecture for
# wine's 32-bit side, the packages, the en_US and zh_CN UTF-8 locales (wine
# takes the ANSI code page from the locale: 1252 and 936), and the static
# libraries cross-built from Debian's sources (scripts/build-deps.sh):
# libcrypto for the 32-bit patcher; libcrypto, libdivsufsort, xxhash and
# zlib with minizip for the 64-bit tools. Run as root or with sudo at hand.
set -euo pipefail
cd "$(dirname "$0")/.."

as_root=()
[[ $(id -u) -eq 0 ]] || as_root=(sudo)

# wine32 runs the 32-bit patcher; it is an i386 package.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${as_root[@]}" dpkg --add-architecture i386
  "${as_root[@]}" apt-get update -q
fi
scripts/install-deps.sh native windows

for entry in en_US:UTF-8:en_US.utf8 zh_CN:UTF-8:zh_CN.utf8; do
  IFS=: read -r source charset name <<<"$entry"
  locale -a | grep -qx "$name" ||
    "${as_root[@]}" localedef -i "$source" -c -f "$charset" "${name%.utf8}.UTF-8"
done

scripts/build-deps.sh i686-w64-mingw32 openssl >/dev/null
scripts/build-deps.sh x86_64-w64-mingw32 openssl divsufsort xxhash zlib >/dev/null
