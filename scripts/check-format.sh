#!/usr/bin/env bash
# Checks that the C++ sources follow .clang-format (tests/ and fuzz/ have
# their own, with wider lines): lists every file that does not and shows
# how it would change. With --fix, formats them in place instead.
#
#   scripts/check-format.sh          # exit 1 when a file is not formatted
#   scripts/check-format.sh --fix
set -euo pipefail

cd "$(dirname "$0")/.."
FORMAT=${CLANG_FORMAT:-clang-format-14}
command -v "$FORMAT" >/dev/null || FORMAT=clang-format
command -v "$FORMAT" >/dev/null || {
  echo "clang-format is missing: scripts/install-deps.sh native installs it" >&2
  exit 1
}

mapfile -t files < <(git ls-files '*.cc' '*.h')
if [ "${1:-}" = --fix ]; then
  "$FORMAT" -i --style=file "${files[@]}"
  exit 0
fi
bad=0
for f in "${files[@]}"; do
  if ! "$FORMAT" --style=file "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" - >/tmp/check-format.$$; then
    cat /tmp/check-format.$$
    bad=$((bad + 1))
  fi
done
rm -f /tmp/check-format.$$
if [ "$bad" -gt 0 ]; then
  echo "$bad file(s) differ from .clang-format: scripts/check-format.sh --fix" >&2
  exit 1
fi
echo "every file follows .clang-format"
