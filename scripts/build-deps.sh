#!/usr/bin/env bash
# Builds static libraries the programs link from Debian's own source
# packages, where Debian's binary packages do not fit (the Windows programs,
# cross-built; libdivsufsort with its parallel sort, natively), and caches
# them outside the source tree, one directory per build, source version
# and target:
#   $PATCHER_DEPS_CACHE/<build>-<version>-<triplet>/{include,lib}
# with $PATCHER_DEPS_CACHE/<build>-<triplet> pointing at the newest one,
# which the toolchain files and the native build use. The build is the
# package's name (openssl, xxhash, zlib), or divsufsort-openmp.
#   scripts/build-deps.sh TRIPLET PACKAGE...
#   TRIPLET: i686-w64-mingw32 (the patcher), x86_64-w64-mingw32 (the tools)
#            or native (this machine's own, gcc -dumpmachine)
#   PACKAGE: openssl (libcrypto), divsufsort (libdivsufsort, 32- and 64-bit
#            indexes, sorting on all cores with OpenMP), xxhash (Debian's
#            header, used inlined), zlib (libz and its contrib/minizip,
#            which writes zip files); native builds make divsufsort only.
# Without arguments: i686-w64-mingw32 openssl, the patcher's one library.
# The system's apt sources stay untouched: source indexes live in a private
# apt directory inside the cache. Needs dpkg-dev, make, cmake, the
# compilers of the triplet (gcc natively, mingw-w64 otherwise), perl for
# openssl and libxxhash-dev for the header.
set -euo pipefail

cache=$(cmake -P "$(dirname "$0")/../cmake/deps-cache.cmake")
triplet="${1:-i686-w64-mingw32}"
shift || true
packages=("$@")
[ ${#packages[@]} -gt 0 ] || packages=(openssl)
aptdir="$cache/apt"
jobs="${PATCHER_BUILD_JOBS:-2}"

native=
case "$triplet" in
  i686-w64-mingw32) openssl_target=mingw ;;
  x86_64-w64-mingw32) openssl_target=mingw64 ;;
  native)
    native=yes
    triplet=$(gcc -dumpmachine)
    for package in "${packages[@]}"; do
      [ "$package" = divsufsort ] ||
        { echo "native builds make divsufsort only, not $package" >&2; exit 2; }
    done
    ;;
  *) echo "unknown target $triplet" >&2; exit 2 ;;
esac

mkdir -p "$aptdir/lists/partial" "$aptdir/cache/archives/partial" \
  "$aptdir/sources.list.d"

# deb-src entries for the suites the system already uses.
make_sources() {
  : >"$aptdir/sources.list"
  rm -f "$aptdir"/sources.list.d/*
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    sed -E 's/^Types:.*/Types: deb-src/' "$f" \
      >"$aptdir/sources.list.d/$(basename "$f")"
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -nE 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list \
      >>"$aptdir/sources.list"
  fi
}

# apt with the private source lists, indexes and archive cache.
apt_dirs=(
  -o "Dir::Etc::SourceList=$aptdir/sources.list"
  -o "Dir::Etc::SourceParts=$aptdir/sources.list.d"
  -o "Dir::State::Lists=$aptdir/lists"
  -o "Dir::Cache=$aptdir/cache"
)
apt_private() {
  apt-get -q "${apt_dirs[@]}" -o APT::Get::List-Cleanup=0 \
    -o APT::Sandbox::User=root "$@"
}
apt_private_cache() { apt-cache "${apt_dirs[@]}" "$@"; }

# use_newest_cached NAME: points NAME-TRIPLET at the newest complete build.
use_newest_cached() {
  local name=$1 newest
  newest=$(ls -d "$cache/$name"-*-"$triplet" 2>/dev/null |
    while read -r d; do [ -f "$d/.complete" ] && echo "$d"; done |
    sort -V | tail -n 1)
  [ -n "$newest" ] || return 1
  ln -sfn "$(basename "$newest")" "$cache/$name-$triplet"
  echo "$newest"
}

indexes_ready=
update_indexes() {
  [ -z "$indexes_ready" ] || return 0
  make_sources
  if apt_private update >"$cache/apt-update.log" 2>&1; then
    indexes_ready=yes
  else
    echo "apt-get update on the private source lists failed" \
      "(see $cache/apt-update.log); trying the cache" >&2
    indexes_ready=failed
  fi
}

# fetch_source SOURCE NAME: sets version and dsc to the newest source
# version the mirror serves (or that is built already); returns 1 when none.
fetch_source() {
  local source=$1 name=$2 versions candidate downloads="$cache/downloads"
  version=
  dsc=
  update_indexes
  [ "$indexes_ready" = yes ] || return 1
  versions=$(apt_private_cache showsrc "$source" 2>/dev/null |
    sed -nE 's/^Version: //p' | sort -rV | uniq)
  mkdir -p "$downloads"
  for candidate in $versions; do
    if [ -f "$cache/$name-$candidate-$triplet/.complete" ]; then
      version=$candidate
      return 0
    fi
    if (cd "$downloads" &&
      apt_private source --download-only "$source=$candidate" \
        >"$cache/download.log" 2>&1); then
      version=$candidate
      dsc="$downloads/${source}_${candidate#*:}.dsc"  # file names drop the epoch
      return 0
    fi
    echo "$source $candidate is not served (see $cache/download.log)" >&2
  done
  return 1
}

# unpack DSC DIR: the patched source tree of a downloaded package.
unpack() {
  dpkg-source --no-check -x "$1" "$2" >"$2.log" 2>&1 || {
    cat "$2.log" >&2
    return 1
  }
}

build_openssl() {
  local prefix=$1 work=$2
  unpack "$dsc" "$work/src"
  cd "$work/src"
  ./Configure "$openssl_target" no-shared no-asm no-module no-tests \
    --cross-compile-prefix="$triplet-" --prefix="$prefix" \
    --libdir=lib >configure.log 2>&1 || {
    tail -n 40 configure.log >&2
    return 1
  }
  make -j"$jobs" build_libs >build.log 2>&1 || {
    tail -n 40 build.log >&2
    return 1
  }
  mkdir -p "$prefix/lib" "$prefix/include"
  cp libcrypto.a "$prefix/lib/"
  cp -r include/openssl "$prefix/include/"
  cp LICENSE.txt "$prefix/LICENSE.txt"
}

# Both index widths: the library builds one per configuration. OpenMP sorts
# the substrings of its buckets on all cores, in the suffix array's free
# space (no memory beyond it); the suffix array itself is the same.
build_divsufsort() {
  local prefix=$1 work=$2 width target
  if [ -n "$native" ]; then
    # Linked into position-independent executables.
    target=(-DCMAKE_C_COMPILER=gcc -DCMAKE_POSITION_INDEPENDENT_CODE=ON)
  else
    # libgomp comes with the posix thread model's compiler.
    target=(-DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER="$triplet-gcc-posix")
  fi
  unpack "$dsc" "$work/src"
  mkdir -p "$prefix/lib" "$prefix/include"
  for width in 32 64; do
    local flag=OFF
    [ $width = 64 ] && flag=ON
    cmake -S "$work/src" -B "$work/build$width" "${target[@]}" \
      -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=OFF -DUSE_OPENMP=ON \
      -DBUILD_EXAMPLES=OFF -DBUILD_DIVSUFSORT64=$flag \
      -DCMAKE_INSTALL_PREFIX="$work/install$width" >"$work/cmake$width.log" 2>&1 || {
      tail -n 40 "$work/cmake$width.log" >&2
      return 1
    }
    cmake --build "$work/build$width" -j"$jobs" >"$work/build$width.log" 2>&1 &&
      cmake --install "$work/build$width" >>"$work/build$width.log" 2>&1 || {
      tail -n 40 "$work/build$width.log" >&2
      return 1
    }
    cp "$work/install$width"/lib/*.a "$prefix/lib/"
    # Natively the headers go to include/<multiarch>.
    find "$work/install$width/include" -name '*.h' -exec cp {} "$prefix/include/" \;
  done
  cp "$work/src/COPYING" "$prefix/LICENSE.txt"
}

# zlib and the minizip of its contrib folder (the Windows window's zip of a
# patch), compiled as they come, as two static libraries; the headers as
# Debian's libminizip-dev lays them out (include/minizip). The licence text
# is zlib's with minizip's own notice, which its headers carry.
build_zlib() {
  local prefix=$1 work=$2 cc=$triplet-gcc file
  unpack "$dsc" "$work/src"
  cd "$work/src"
  mkdir -p "$work/obj/z" "$work/obj/minizip" "$prefix/lib" "$prefix/include/minizip"
  for file in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite \
    infback inffast inflate inftrees trees uncompr zutil; do
    "$cc" -O2 -c "$file.c" -o "$work/obj/z/$file.o" >>"$work/build.log" 2>&1 || {
      tail -n 40 "$work/build.log" >&2
      return 1
    }
  done
  for file in ioapi zip unzip; do
    "$cc" -O2 -I. -c "contrib/minizip/$file.c" -o "$work/obj/minizip/$file.o" \
      >>"$work/build.log" 2>&1 || {
      tail -n 40 "$work/build.log" >&2
      return 1
    }
  done
  "$triplet-ar" rcs "$prefix/lib/libz.a" "$work"/obj/z/*.o
  "$triplet-ar" rcs "$prefix/lib/libminizip.a" "$work"/obj/minizip/*.o
  cp zlib.h zconf.h "$prefix/include/"
  cp contrib/minizip/{ioapi.h,zip.h,unzip.h} "$prefix/include/minizip/"
  {
    cat LICENSE
    printf '\n\nminizip (contrib/minizip of zlib):\n\n'
    sed -n '1,/^\*\//p' contrib/minizip/zip.h
  } >"$prefix/LICENSE.txt"
}

# The header Debian's libxxhash-dev installs, with its license from the
# source package.
build_xxhash() {
  local prefix=$1 work=$2
  unpack "$dsc" "$work/src"
  mkdir -p "$prefix/include"
  cp /usr/include/xxhash.h "$prefix/include/"
  cp "$work/src/LICENSE" "$prefix/LICENSE.txt"
}

for package in "${packages[@]}"; do
  # name: the cache entry, which says how the build differs from the
  # package's defaults, so that builds made otherwise never take its place.
  name=$package
  case "$package" in
    openssl) source=openssl ;;
    divsufsort) source=libdivsufsort name=divsufsort-openmp ;;
    xxhash) source=xxhash ;;
    zlib) source=zlib ;;
    *) echo "unknown package $package" >&2; exit 2 ;;
  esac
  link="$cache/$name-$triplet"
  if ! fetch_source "$source" "$name"; then
    echo "no $source source package could be fetched" >&2
    use_newest_cached "$name" && continue
    exit 1
  fi
  prefix="$cache/$name-$version-$triplet"
  if [ ! -f "$prefix/.complete" ]; then
    work=$(mktemp -d "$cache/build.XXXXXX")
    rm -rf "$prefix"
    # Not inside a condition, where the build's own set -e would be ignored.
    set +e
    (set -e; "build_$package" "$prefix" "$work")
    status=$?
    set -e
    if [ $status -ne 0 ]; then
      rm -rf "$work"
      echo "building $package for $triplet failed" >&2
      exit 1
    fi
    rm -rf "$work"
    echo "$version" >"$prefix/.complete"
  fi
  ln -sfn "$(basename "$prefix")" "$link"
  echo "$prefix"
done
