#!/usr/bin/env bash
# Installs what is missing, builds and runs every test suite: the native
# build (with libdivsufsort's parallel build when it can be made), then the
# Windows patcher under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh native parallel-sort
# The sources keep the checked-in style (.clang-format).
scripts/check-format.sh
# The native build sorts on all cores with libdivsufsort's parallel build;
# without it (no source package to be had), with Debian's on one thread.
scripts/build-deps.sh native divsufsort >/dev/null ||
  echo "test: NOTE: libdivsufsort's parallel build could not be made;" \
    "the native build links Debian's, which sorts on one thread" >&2
cmake --preset native
cmake --build --preset native -j2
ctest --preset native
scripts/ci-windows.sh
