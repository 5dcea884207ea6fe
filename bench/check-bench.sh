#!/usr/bin/env bash
# patchmaker check against the patcher on patches whose work once grew out
# of proportion: 20,000 one-byte Writes, then 2,000 Moves of 1 MiB back and
# forth over a 3 MiB file (each Move carries some 20,000 pieces), and a
# Resize to 16 TiB of zeros from nothing. Prints the time of check, the
# time of the patcher applying the same patch to a copy, and their ratio;
# for the Resize, check's time alone (the patcher is not run: it would
# write 16 TiB). A report, not a test.
#
#   bench/check-bench.sh        (BUILD_DIR, default build/native)
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build/native}
PM=$BUILD/patchmaker
STUB=$BUILD/patcher
for tool in "$PM" "$STUB"; do
  [ -x "$tool" ] || { echo "missing $tool: build first" >&2; exit 1; }
done
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

seconds() {  # seconds COMMAND...: wall time, output dropped
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || true
  end=$(date +%s.%N)
  python3 -c "print($end - $start)"
}

python3 - <<'PY'
import hashlib, os
data = os.urandom(3 << 20)
open("file.bin", "wb").write(data)
lines = ["write 0 00"] + ["write +1 %02X" % (i % 256) for i in range(1, 20000)]
for i in range(2000):
    lines.append("move 0 1048576 1048576" if i % 2 == 0 else "move 1048576 0 1048576")
open("moves.txt", "w").write("\n".join(lines) + "\n")
size = 1 << 44
open("resize.txt", "w").write("move 0 0 0\nresize %d\ncheck 0 %d %s\n" % (size, size, "ab" * 32))
PY
"$PM" create --script moves.txt -o moves.exe --stub "$STUB" --allow-unsafe >/dev/null 2>&1
# The recorded result is what the patcher leaves.
cp file.bin applied.bin
./moves.exe applied.bin >/dev/null
digest=$(sha256sum applied.bin | cut -c1-64)
echo "check 0 $(stat -c %s applied.bin) $digest" >> moves.txt
"$PM" create --script moves.txt -o moves.exe --stub "$STUB" --allow-unsafe >/dev/null 2>&1
"$PM" create --script resize.txt -o resize.exe --stub "$STUB" >/dev/null 2>&1

verdict=$("$PM" check moves.exe file.bin || true)
check=$(seconds "$PM" check moves.exe file.bin)
cp file.bin target.bin
apply=$(seconds ./moves.exe target.bin)
printf '%-34s %8s %8s %8s\n' patch "check s" "apply s" ratio
printf '%-34s %8.3f %8.3f %8.2f\n' "Moves x Writes ($(stat -c %s moves.exe) B)" "$check" "$apply" \
  "$(python3 -c "print($check / $apply)")"
resize=$(seconds "$PM" check resize.exe file.bin)
printf '%-34s %8.3f %8s %8s\n' "Resize to 16 TiB ($(stat -c %s resize.exe) B)" "$resize" - -
echo "check says: $verdict"
