#!/usr/bin/env bash
# Builds the fuzzers, replays each one's corpus (seeds and every input that
# once broke an invariant), then fuzzes each for SECONDS: the container
# fuzzer (fuzz/corpus), the builder fuzzer (fuzz/builder_corpus) and the
# check fuzzer, which reads the container fuzzer's inputs and starts from
# its corpus.
# Usage: scripts/fuzz.sh [SECONDS]   (default 60 each; 0 replays only)
# New inputs collect in build/fuzz/work/NAME, crashes in build/fuzz/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
scripts/install-deps.sh fuzz
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j2

artifacts=build/fuzz/artifacts/
mkdir -p "$artifacts"

# fuzz NAME CORPUS [OPTIONS...]
fuzz() {
  local name=$1 corpus=$2
  shift 2
  local fuzzer=build/fuzz/fuzz/$name work=build/fuzz/work/$name log=build/fuzz/$name.log
  local common=(-artifact_prefix="$artifacts" "$@")
  mkdir -p "$work"
  echo "== $name: replaying $corpus ($(ls "$corpus" | wc -l) inputs)"
  "$fuzzer" "${common[@]}" -runs=0 "$corpus" 2>&1 | grep -E 'INITED|Done|ERROR|invariant' || true
  # The pipe hides the fuzzer's status: replay once more for it when it failed.
  "$fuzzer" "${common[@]}" -runs=0 "$corpus" >/dev/null 2>&1 || {
    "$fuzzer" "${common[@]}" -runs=0 "$corpus" 2>&1 | tail -40
    echo "fuzz: $name corpus replay failed" >&2
    exit 1
  }
  [[ $seconds -gt 0 ]] || return 0

  echo "== $name: fuzzing for $seconds s (log: $log)"
  if ! "$fuzzer" "${common[@]}" -max_total_time="$seconds" -max_len=70000 \
      -print_final_stats=1 "$work" "$corpus" >"$log" 2>&1; then
    tail -60 "$log"
    echo "fuzz: $name found a crash; the input is in $artifacts" >&2
    exit 1
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units|stat::peak_rss_mb' "$log"
}

# Writes past the container fuzzer's file size limit must fail as on a full
# disk.
fuzz container_fuzzer fuzz/corpus -handle_xfsz=0 -dict=fuzz/container.dict
fuzz builder_fuzzer fuzz/builder_corpus
fuzz check_fuzzer fuzz/corpus -handle_xfsz=0 -dict=fuzz/container.dict
