#!/usr/bin/env bash
# Benchmark of patchmaker + patcher against xdelta3, bsdiff, zstd and, when
# given, HDiffPatch's hdiffz, on real Debian pairs and synthetic pairs. A
# report, not a test: it prints patch sizes, their xz -9 sizes, the size of
# the zip a patch is put up for download in (as the window's "Also write a
# .zip" writes it: Deflate at zlib's level 9; for patchmaker the whole patch
# file as shipped for Windows: the Windows patcher, WINDOWS_STUB (default
# build/windows/patcher.exe, else the native one), in front of the rest of
# the patch), build and apply times, max RSS and peak anonymous memory of every tool, measured in
# one run, and the ratios against the peers; then patchmaker check on OLD
# against a full copy, and whether each patch's listing assembles back into
# it.
#
#   bench/patchmaker-bench.sh            the default pairs and tools
#   BENCH_PAIRS="libjvm archive-300m" BENCH_TOOLS="patchmaker hdiffz" \
#     HDIFFZ=/path/to/hdiffz bench/patchmaker-bench.sh
#
# Pairs: libjvm, libnode, jdk-modules (real, from the Debian archive: the
# class archive lib/modules of two releases), synthetic-edits,
# synthetic-moves, synthetic-100m, archive-300m (made by bench/make-pair.py);
# sparse-6g and archive-3g run when named.
# The guard's cost: the guarded patch's apply against the same patch without
# its guard record, and against that plus two SHA-256 passes (openssl).
# Tools (BENCH_TOOLS; default "patchmaker xdelta3 bsdiff zstd", and hdiffz
# when HDIFFZ is set): patchmaker (create, verified as by default),
# patchmaker-nv (create --no-verify), xdelta3 (default and -0 -S none),
# bsdiff, zstd (--patch-from), hdiffz (-m-6, its suffix-array mode, or -s-64
# for the huge pairs; its own patch check included) and hdiffz-d (the same
# with -d: no check). HDiffPatch is not part of this repository: build its
# hdiffz yourself (without codecs) and pass its path.
# PATCHMAKER_EXE=build/windows-tools/patchmaker.exe adds the Windows
# patchmaker, run under wine (scripts/wine-run.sh) on the same pairs with the
# same stub: its time, and whether its patch is byte for byte the native
# one's (the "ok" column says same or DIFFERENT).
#
# Environment: BUILD_DIR (default build/native), BENCH_DIR (scratch space,
# default /tmp/patchmaker-bench, removed afterwards unless KEEP=1),
# BENCH_INPUTS (a directory that keeps the pairs between runs; by default
# they are made anew in BENCH_DIR), HDIFFZ (path to hdiffz), BENCH_RUNS
# (builds of each patch, default 1: the table shows the median time and the
# largest memory; on a shared machine one run can be off by a fifth).
# Memory is measured by bench/peakmem.py: max RSS counts the pages of mapped
# input files; peak anonymous memory (RssAnon, polled) does not.
# Needs: xz-utils python3 openssl, the peers asked for, apt-get and dpkg-deb for the
# Debian pairs (network access to the archive).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build/native}
PM=$BUILD/patchmaker
STUB=$BUILD/patcher
WINDOWS_STUB=${WINDOWS_STUB:-$ROOT/build/windows/patcher.exe}
[ -f "$WINDOWS_STUB" ] || WINDOWS_STUB=$STUB
WORK=${BENCH_DIR:-/tmp/patchmaker-bench}
INPUTS=${BENCH_INPUTS:-$WORK}
PAIRS=${BENCH_PAIRS:-"libjvm libnode jdk-modules synthetic-edits synthetic-moves synthetic-100m archive-300m"}
TOOLS=${BENCH_TOOLS:-"patchmaker xdelta3 bsdiff zstd${HDIFFZ:+ hdiffz}"}
PEAK=$ROOT/bench/peakmem.py

for tool in "$PM" "$STUB"; do
  [ -x "$tool" ] || { echo "missing $tool: build first (cmake --build --preset native)" >&2; exit 1; }
done
for tool in xz python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
has_tool() { [[ " $TOOLS " == *" $1 "* ]]; }
for tool in xdelta3 bsdiff zstd; do
  if has_tool $tool; then command -v $tool >/dev/null || { echo "missing $tool" >&2; exit 1; }; fi
done
if has_tool hdiffz || has_tool hdiffz-d; then
  [ -n "${HDIFFZ:-}" ] && [ -x "$HDIFFZ" ] || { echo "hdiffz asked for: set HDIFFZ to its path" >&2; exit 1; }
fi

mkdir -p "$WORK" "$INPUTS"
cleanup() { [ "${KEEP:-0}" = 1 ] || rm -rf "$WORK"; }
trap cleanup EXIT
RESULTS=$WORK/results.tsv
CHECKS=$WORK/checks.tsv
GUARDS=$WORK/guards.tsv
: > "$RESULTS"
: > "$CHECKS"
: > "$GUARDS"

# --- inputs -----------------------------------------------------------------

# fetch_deb PACKAGE WANTED_OLD WANTED_NEW FILE OUT_PREFIX: unpacks FILE from two
# versions of PACKAGE; when a wanted version is gone from the archive, the two
# newest versions apt-cache madison lists stand in.
fetch_deb() {
  local pkg=$1 v1=$2 v2=$3 file=$4 out=$5
  local listed
  listed=$(apt-cache madison "$pkg" | awk -F'|' '{gsub(/ /, "", $2); print $2}' | sort -u)
  if ! grep -qxF "$v1" <<<"$listed" || ! grep -qxF "$v2" <<<"$listed"; then
    local newest
    newest=$(sort -V <<<"$listed" | tail -n 2)
    [ "$(wc -l <<<"$newest")" -ge 2 ] || { echo "$pkg: fewer than two versions in the archive" >&2; return 1; }
    v1=$(head -n 1 <<<"$newest")
    v2=$(tail -n 1 <<<"$newest")
    echo "note: $pkg falls back to $v1 and $v2" >&2
  fi
  local deb=$WORK/deb
  mkdir -p "$deb"
  local i=0
  for v in "$v1" "$v2"; do
    i=$((i + 1))
    (cd "$deb" && rm -f ./*.deb && apt-get download -q "$pkg=$v" >/dev/null)
    rm -rf "$deb/x"
    dpkg-deb -x "$deb"/*.deb "$deb/x"
    local found
    found=$(find "$deb/x" -path "*$file" -type f | head -n 1)
    [ -n "$found" ] || { echo "$pkg=$v has no $file" >&2; return 1; }
    if [ $i = 1 ]; then cp "$found" "$out.old"; else cp "$found" "$out.new"; fi
  done
  rm -rf "$deb"
  echo "$pkg $v1 -> $v2 ($file)" > "$out.what"
}

# synthetic KIND OUT_PREFIX
synthetic() { python3 "$ROOT/bench/make-pair.py" "$1" "$2"; }

# have PAIR: its inputs are there already (kept in BENCH_INPUTS).
have() { [ -f "$INPUTS/$1.old" ] && [ -f "$INPUTS/$1.new" ] && [ -f "$INPUTS/$1.what" ]; }

# --- measuring --------------------------------------------------------------

# timed OUT COMMAND...: runs COMMAND, leaves "seconds max-rss-KiB
# peak-anon-KiB" in OUT.
timed() {
  local out=$1; shift
  "$PEAK" "$out" "$@" >/dev/null 2>"$out.err" || {
    echo "failed: $* ($(tail -n 3 "$out.err"))" >&2; return 1; }
}

RUNS=${BENCH_RUNS:-1}

# built OUT COMMAND...: timed RUNS times; OUT gets the median seconds and the
# largest max RSS and peak anonymous memory, OUT.err the first run's errors.
built() {
  local out=$1 i; shift
  rm -f "$out".run*
  for ((i = 1; i <= RUNS; i++)); do timed "$out.run$i" "$@" || return 1; done
  for ((i = 1; i <= RUNS; i++)); do cat "$out.run$i"; done | sort -n -k1,1 | awk -v n="$RUNS" '
    { s[NR] = $1; if ($2 > r) r = $2; if ($3 > a) a = $3 }
    END { printf "%s %d %d\n", s[int((n + 1) / 2)], r, a }' > "$out"
  cp "$out.run1.err" "$out.err"
  rm -f "$out".run*
}

xz_size() { xz -9 -T1 -c "$1" | wc -c; }
# The zip of one file, as the window writes it: zlib's Deflate at level 9
# (the same stream minizip makes), with the archive's own records.
zip_size() {
  python3 - "$1" <<'PY'
import io, os, sys, zipfile
out = io.BytesIO()
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
    z.write(sys.argv[1], os.path.basename(sys.argv[1]))
print(len(out.getvalue()))
PY
}

# record PAIR TOOL PATCH_BYTES XZ_BYTES ZIP_BYTES BUILD_FILE APPLY_FILE OK
# [SHA256] (APPLY_FILE may be missing: not applied)
record() {
  local b a
  b=$(cat "$6"); a=$(if [ -f "$7" ]; then cat "$7"; else echo "0 0 0"; fi)
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" "$5" "$b" "$a" "$8" "${9:--}" >> "$RESULTS"
}

same() { cmp -s "$1" "$2" && echo ok || echo WRONG; }

# windows_tool NAME PATCH: the Windows patchmaker under wine makes the pair's
# patch again; its patch must equal PATCH, the native one's.
windows_tool() {
  local in=$INPUTS/$1 out=$WORK/$1 t=$WORK/t
  z() { "$ROOT/scripts/wine-run.sh" --path "$1"; }
  timed "$t.wb" "$ROOT/scripts/wine-run.sh" "$PATCHMAKER_EXE" create \
    "$(z "$in.old")" "$(z "$in.new")" -o "$(z "$out.wpatch.exe")" \
    --stub "$(z "$STUB")" -f
  local container
  container=$(container_of "$out.wpatch.exe")
  record "$1" "patchmaker.exe (wine)" "$container" 0 0 "$t.wb" "$t.none" \
    "$(cmp -s "$out.wpatch.exe" "$2" && echo same || echo DIFFERENT)" \
    "$(sha256sum < "$out.wpatch.exe" | cut -c1-64)"
  rm -f "$out.wpatch.exe"
}

# container_of PATCH: the container's size, from the trailer (the bytes
# between the stub and the header, alignment and a guard record, are not
# the container's).
container_of() { tail -c 8 "$1" | od -An -tu8 | tr -d ' '; }

# guard_cost NAME PATCH OLD NEW: applying the guarded patch against the same
# patch without its guard record, and against that plus hashing OLD and NEW
# with openssl, which is what the guard adds: a read of the target before
# and after.
guard_cost() {
  local name=$1 patch=$2 old=$3 new=$4 t=$WORK/t
  local plain=$WORK/$name.plain target=$WORK/$name.target
  python3 - "$patch" "$plain" <<'CUT' || return 0
import sys
data = open(sys.argv[1], "rb").read()
header = len(data) - int.from_bytes(data[-8:], "little")
if data[header - 8:header] != b"3PSGUARD":
    sys.exit(1)
open(sys.argv[2], "wb").write(data[:header - 96] + data[header:])
CUT
  chmod +x "$plain"
  local i
  for ((i = 1; i <= RUNS; i++)); do
    cp --sparse=always "$old" "$target"
    timed "$t.gp$i" setsid -w "$plain" "$target"
    cp --sparse=always "$old" "$target"
    timed "$t.gg$i" setsid -w "$patch" "$target"
    cmp -s "$target" "$new" || echo "   guarded apply of $name did not give NEW" >&2
    timed "$t.go$i" openssl dgst -sha256 "$old"
    timed "$t.gn$i" openssl dgst -sha256 "$new"
  done
  rm -f "$target" "$plain"
  median() { for ((i = 1; i <= RUNS; i++)); do cut -d' ' -f1 "$t.$1$i"; done | sort -n | awk -v n="$RUNS" '{ s[NR] = $1 } END { print s[int((n + 1) / 2)] }'; }
  printf '%s\t%s\t%s\t%s\t%s\n' "$name" "$(median gp)" "$(median gg)" "$(median go)" "$(median gn)" >> "$GUARDS"
  rm -f "$t".g[pgon]*
}

# check_and_list NAME PATCH OLD: patchmaker check on OLD against its peer,
# the full copy a user would otherwise make (copy OLD, patch the copy, hash
# it); and the listing of PATCH assembled back, which must give PATCH.
check_and_list() {
  local name=$1 patch=$2 old=$3 t=$WORK/t
  local copy=$WORK/$name.copy script=$WORK/$name.script again=$WORK/$name.again
  timed "$t.ck" "$PM" check "$patch" "$old"
  local verdict=$(cat "$t.ck.err")
  "$PM" check "$patch" "$old" --verbose 2>&1 >/dev/null | grep -E "pieces|temporary" | sed "s/^/   /" >&2
  timed "$t.fc" bash -c 'cp --sparse=always "$1" "$2" && setsid -w "$3" "$2" && openssl dgst -sha256 "$2"' \
    _ "$old" "$copy" "$patch"
  rm -f "$copy"
  "$PM" inspect "$patch" --list > "$script"
  "$PM" create --script "$script" -o "$again" --stub "$STUB" -f >/dev/null 2>&1
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$(cat "$t.ck")" "$(cat "$t.fc")" \
    "$([ -z "$verdict" ] && echo ok || echo WRONG)" "$(stat -c %s "$script")" \
    "$(cmp -s "$again" "$patch" && echo same || echo DIFFERENT)" >> "$CHECKS"
  rm -f "$script" "$again"
}

run_pair() {
  local name=$1 in=$INPUTS/$1 out=$WORK/$1 huge=${2:-0}
  local old=$in.old new=$in.new t=$WORK/t variant
  echo "== $name: $(cat "$in.what")" >&2
  for variant in patchmaker patchmaker-nv; do
    has_tool $variant || continue
    local flags=(--stats)
    [ $variant = patchmaker-nv ] && flags+=(--no-verify)
    built "$t.pmb" "$PM" create "$old" "$new" -o "$out.patch" --stub "$STUB" -f "${flags[@]}"
    grep -E "copy-order|index:|seconds" "$t.pmb.err" | sed "s/^/   /" >&2
    local container
    container=$(container_of "$out.patch")
    tail -c "$container" "$out.patch" > "$out.container"
    local digest
    digest=$(sha256sum < "$out.patch" | cut -c1-64)
    cp --sparse=always "$old" "$out.target"
    timed "$t.pma" setsid -w "$out.patch" "$out.target"
    # The patch as shipped for Windows: the same bytes after another stub
    # (its alignment, a few zeros, aside).
    { cat "$WINDOWS_STUB"; tail -c +$(($(stat -c %s "$STUB") + 1)) "$out.patch"; } > "$out.exe"
    local zipped
    zipped=$(zip_size "$out.exe")
    record "$name" $variant "$container" "$(xz_size "$out.container")" "$zipped" \
      "$t.pmb" "$t.pma" "$(same "$out.target" "$new")" "$digest"
    python3 -c 'import sys; f, z = int(sys.argv[1]), int(sys.argv[2]); print(
      "   patch file %d bytes (%.2f MB), zipped %d bytes (%.2f MB): %.2f times smaller"
      % (f, f / 1e6, z, z / 1e6, f / z))' "$(stat -c %s "$out.exe")" "$zipped" >&2
    rm -f "$out.exe"
    if [ $variant = patchmaker ] && [ -n "${PATCHMAKER_EXE:-}" ]; then
      windows_tool "$name" "$out.patch"
    fi
    if [ $variant = patchmaker ]; then
      check_and_list "$name" "$out.patch" "$old"
      guard_cost "$name" "$out.patch" "$old" "$new"
    fi
    rm -f "$out.target" "$out.patch" "$out.container"
  done

  # hdiffz without codecs: its suffix-array mode, or its stream mode for the
  # huge pairs. Not applied here (hpatchz is not built); its own check of the
  # patch stands for that unless -d.
  for variant in hdiffz hdiffz-d; do
    has_tool $variant || continue
    local hflags=(-m-6)
    [ "$huge" = 1 ] && hflags=(-s-64)
    [ $variant = hdiffz-d ] && hflags+=(-d)
    rm -f "$t.ha"
    built "$t.hb" "$HDIFFZ" "${hflags[@]}" -f "$old" "$new" "$out.hdz"
    record "$name" $variant "$(stat -c %s "$out.hdz")" "$(xz_size "$out.hdz")" "$(zip_size "$out.hdz")" \
      "$t.hb" "$t.ha" "$([ $variant = hdiffz ] && echo checked || echo -)"
    rm -f "$out.hdz"
  done

  # xdelta3, default and without compression or secondary compression
  if has_tool xdelta3; then
    local mode
    for mode in default raw; do
      local xflags=() tool="xdelta3"
      [ $mode = raw ] && { xflags=(-0 -S none); tool="xdelta3 -0 -S none"; }
      built "$t.xb" xdelta3 "${xflags[@]}" -e -f -s "$old" "$new" "$out.xd"
      timed "$t.xa" xdelta3 -d -f -s "$old" "$out.xd" "$out.out"
      record "$name" "$tool" "$(stat -c %s "$out.xd")" "$(xz_size "$out.xd")" "$(zip_size "$out.xd")" \
        "$t.xb" "$t.xa" "$(same "$out.out" "$new")"
      rm -f "$out.xd" "$out.out"
    done
  fi

  if [ "$huge" = 1 ]; then
    echo "   bsdiff and zstd skipped: they hold whole files in memory / need a window over 2 GiB" >&2
    return
  fi
  if has_tool bsdiff; then
    built "$t.bb" bsdiff "$old" "$new" "$out.bsd"
    timed "$t.ba" bspatch "$old" "$out.out" "$out.bsd"
    record "$name" bsdiff "$(stat -c %s "$out.bsd")" "$(xz_size "$out.bsd")" "$(zip_size "$out.bsd")" \
      "$t.bb" "$t.ba" "$(same "$out.out" "$new")"
    rm -f "$out.bsd" "$out.out"
  fi
  if has_tool zstd; then
    built "$t.zb" zstd -q -f --long=31 --patch-from="$old" "$new" -o "$out.zst"
    timed "$t.za" zstd -q -d -f --long=31 --patch-from="$old" "$out.zst" -o "$out.out"
    record "$name" "zstd --patch-from" "$(stat -c %s "$out.zst")" "$(xz_size "$out.zst")" "$(zip_size "$out.zst")" \
      "$t.zb" "$t.za" "$(same "$out.out" "$new")"
    rm -f "$out.zst" "$out.out"
  fi
}

for pair in $PAIRS; do
  in=$INPUTS/$pair
  case $pair in
    libjvm) have $pair || fetch_deb openjdk-17-jre-headless 17.0.19+10-1~deb12u2 17.0.21.1+2-1~deb12u1 \
              /lib/server/libjvm.so "$in"; run_pair $pair ;;
    libnode) have $pair || fetch_deb libnode108 18.20.4+dfsg-1~deb12u2 18.20.4+dfsg-1~deb12u3 \
               /libnode.so.108 "$in"; run_pair $pair ;;
    jdk-modules) have $pair || fetch_deb openjdk-17-jre-headless 17.0.19+10-1~deb12u2 17.0.21.1+2-1~deb12u1 \
                   /lib/modules "$in"; run_pair $pair ;;
    synthetic-edits|synthetic-moves|synthetic-100m)
      have $pair || synthetic "${pair#synthetic-}" "$in"; run_pair $pair ;;
    archive-300m) have $pair || synthetic archive-300m "$in"; run_pair $pair ;;
    archive-3g) have $pair || synthetic archive-3g "$in"; run_pair $pair 1 ;;
    sparse-6g) have $pair || synthetic sparse "$in"; run_pair $pair 1 ;;
    *) echo "unknown pair $pair" >&2; exit 2 ;;
  esac
  [ "$INPUTS" != "$WORK" ] || rm -f "$in".old "$in".new
done

# --- report -----------------------------------------------------------------
python3 - "$RESULTS" <<'PY'
import sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
def f(v): return float(v)
print()
print("%-16s %-18s %12s %11s %11s %8s %9s %9s %8s %9s %7s" % (
    "pair", "tool", "patch bytes", "xz -9", "zip", "build s", "build MiB",
    "anon MiB", "apply s", "apply MiB", "ok"))
by = {}
for pair, tool, size, xz, zipped, build, apply, ok, digest in rows:
    bs, bm, ba = build.split()
    as_, am, aa = apply.split()
    by.setdefault(pair, {})[tool] = (int(size), int(xz), f(bs), f(bm) / 1024,
                                     f(as_), f(am) / 1024, f(ba) / 1024, int(zipped))
    print("%-16s %-18s %12s %11s %11s %8.2f %9.0f %9.0f %8.2f %9.0f %7s" % (
        pair, tool, size, xz, zipped, f(bs), f(bm) / 1024, f(ba) / 1024, f(as_),
        f(am) / 1024, ok))
print("(patchmaker's patch bytes and xz -9: its container; zip: the whole patch")
print(" file in a zip as the window writes it, Deflate at level 9)")
print()
print("ratios of patchmaker (container bytes; build includes verification):")
for pair, t in by.items():
    pm = t.get("patchmaker") or t.get("patchmaker-nv")
    if pm is None: continue
    parts = []
    def ratio(label, a, b, goal):
        if b > 0: parts.append("%s %.2f (goal %s)" % (label, a / b, goal))
    if "xdelta3 -0 -S none" in t: ratio("size/xd-0", pm[0], t["xdelta3 -0 -S none"][0], "<= 0.5")
    if "bsdiff" in t: ratio("xz/bsdiff", pm[1], t["bsdiff"][0], "<= 1.5")
    if "xdelta3" in t: ratio("build/xdelta3", pm[2], t["xdelta3"][2], "<= 3")
    if "bsdiff" in t: ratio("apply/bspatch", pm[4], t["bsdiff"][4], "< 1")
    if "xdelta3" in t: ratio("apply/xdelta3 -d", pm[4], t["xdelta3"][4], "-")
    for mine, theirs in (("patchmaker", "hdiffz"), ("patchmaker-nv", "hdiffz-d")):
        if mine in t and theirs in t:
            a, b = t[mine], t[theirs]
            ratio("time %s/%s" % (mine, theirs), a[2], b[2], "<= 1")
            ratio("anon", a[6], b[6], "<= 1")
            ratio("bytes", a[0], b[0], "-")
    if "patchmaker" in t and "patchmaker.exe (wine)" in t:
        ratio("time under wine/native", t["patchmaker.exe (wine)"][2],
              t["patchmaker"][2], "-")
    print("  %-16s %s" % (pair, "; ".join(parts)))
print()
print("patches (stub + container), sha256:")
for pair, tool, size, xz, zipped, build, apply, ok, digest in rows:
    if digest != "-": print("  %-16s %-21s %s" % (pair, tool, digest))
PY
python3 - "$CHECKS" <<'PY'
import sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
if not rows: sys.exit()
print()
print("patchmaker check PATCH OLD against a full copy (cp, the patch on the copy, openssl sha256),")
print("and the listing (inspect --list) assembled back with create --script:")
print("(memory: peak anonymous MiB)")
print("%-16s %8s %9s %8s %9s %8s %8s %5s %12s %9s" % (
    "pair", "check s", "check MiB", "copy s", "copy MiB", "time", "memory", "ok", "script bytes", "listing"))
for pair, check, copy, ok, script, listing in rows:
    cs, _, cm = map(float, check.split()); fs, _, fm = map(float, copy.split())
    print("%-16s %8.2f %9.1f %8.2f %9.1f %8.2f %8.2f %5s %12s %9s" % (
        pair, cs, cm / 1024, fs, fm / 1024, cs / fs if fs else 0, cm / fm if fm else 0,
        ok, script, listing))
PY
python3 - "$GUARDS" <<'PY'
import sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
if not rows: sys.exit()
print()
print("the guard's cost: applying the guarded patch against the same patch without")
print("its guard record (plain), and against plain + openssl dgst -sha256 of OLD and NEW:")
print("%-16s %9s %10s %9s %9s %14s %22s" % (
    "pair", "plain s", "guarded s", "dgst OLD", "dgst NEW", "guarded/plain",
    "guarded/(plain+dgst)"))
for pair, plain, guarded, dold, dnew in rows:
    p, g, o, n = float(plain), float(guarded), float(dold), float(dnew)
    print("%-16s %9.2f %10.2f %9.2f %9.2f %14.2f %15.2f (goal <= 1.1)" % (
        pair, p, g, o, n, g / p if p else 0, g / (p + o + n) if p + o + n else 0))
PY
