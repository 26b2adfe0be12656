#!/usr/bin/env bash
# Builds the libraries of the Windows cross build from Debian's own source
# packages (bookworm) as static libraries into one prefix per machine, outside
# the work tree, and prints its path. The prefix is keyed by the source
# versions, the compiler and this script; a run with an unchanged key reuses it.
#   VELMORA_WINDOWS_PREFIX  the prefix (default /var/cache/velmora/windows-deps/<key>,
#                           also reachable as .../windows-deps/current)
#   VELMORA_JOBS            parallel jobs (default: all cores)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
self=$root/scripts/$(basename "$0")
toolchain=$root/cmake/mingw-w64.cmake
jobs=${VELMORA_JOBS:-$(nproc)}
cache=/var/cache/velmora/windows-deps
triple=x86_64-w64-mingw32
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
host_packages=(libz-mingw-w64-dev googletest libboost1.81-dev nlohmann-json3-dev unicode-data)
if ! command -v $triple-g++-posix >/dev/null || ! dpkg-query -W "${host_packages[@]}" >/dev/null 2>&1; then
  echo "missing build packages: run scripts/install-deps.sh --windows" >&2
  exit 1
fi

# Debian's source index, next to the binary one.
if [[ -z $(apt-cache showsrc --only-source openssl 2>/dev/null) ]]; then
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
    $SUDO tee /etc/apt/sources.list.d/velmora-deb-src.sources >/dev/null
  $SUDO apt-get update -q >/dev/null
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-windows-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

if [[ ! -w $cache ]]; then
  $SUDO mkdir -p "$cache"
  $SUDO chown "$(id -u):$(id -g)" "$cache"
fi

# The newest version the index lists whose description the archive serves
# (a mirror can list a security update before it carries its files). The
# choice is kept while the index stays the same, so a rebuilt-nothing run
# needs no network.
# The probe downloads go to a folder of their own: a file already in the
# working folder drops out of --print-uris below and would change the key
# between the first run and every later one.
pick() {
  local v
  mkdir -p "$work/probe"
  for v in $(apt-cache showsrc --only-source "$1" | sed -n 's/^Version: //p' | sort -rV); do
    if (cd "$work/probe" && apt-get source -qq --only-source --dsc-only "$1=$v" >/dev/null 2>&1); then
      echo "$1=$v"
      return
    fi
  done
  echo "no source package of $1 can be fetched" >&2
  return 1
}
packages=(openssl protobuf re2 brotli sqlite3)
picked=$cache/sources-$(apt-cache showsrc --only-source "${packages[@]}" | sha256sum | cut -c1-16)
if [[ ! -f $picked ]]; then
  rm -f "$cache"/sources-*
  for p in "${packages[@]}"; do pick "$p"; done > "$picked.tmp"
  mv "$picked.tmp" "$picked"
fi
mapfile -t sources < "$picked"

# The archive's checksums of every source file, as apt would fetch them.
key=$({
  apt-get source --print-uris --only-source "${sources[@]}" | grep "^'"
  $triple-g++-posix --version
  dpkg-query -W "${host_packages[@]}"
  cat "$self" "$toolchain"
} | sha256sum | cut -c1-16)
override=${VELMORA_WINDOWS_PREFIX:-}
prefix=${override:-$cache/$key}
stamp=$prefix/.velmora-windows-deps

finish() {
  if [[ -z $override ]]; then ln -sfn "$key" "$cache/current"; fi
  echo "$prefix"
}
if [[ -f $stamp && $(<"$stamp") == "$key" ]]; then
  finish
  exit 0
fi

# Never wipe a folder this script did not make.
if [[ -e $prefix && ! -f $stamp && -n $(ls -A "$prefix") ]]; then
  echo "$prefix exists and was not made by $self" >&2
  exit 1
fi
rm -rf "$prefix"
mkdir -p "$prefix"/{include,lib/pkgconfig,share/cmake}
echo building > "$stamp"
echo "building the Windows dependencies into $prefix (${sources[*]})" >&2

apt-get source -qq --only-source "${sources[@]}" >/dev/null 2>&1

# Quiet unless it fails.
run() {
  "$@" >"$work/log" 2>&1 || { tail -40 "$work/log" >&2; return 1; }
}
export VELMORA_WINDOWS_PREFIX=$prefix
# -O2 as Debian builds these libraries (CMake's Release would say -O3); the
# toolchain file adds -fno-ipa-ra to their C++ as to ours.
cmake_build() { # source dir, build dir, cmake options...
  local src=$1 bld=$2
  shift 2
  run cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@"
  run cmake --build "$bld" --parallel "$jobs"
  run cmake --install "$bld"
}

echo "  OpenSSL" >&2
(
  cd openssl-*/
  # TLS 1.2 and 1.3 with today's ciphers, X.509 and the digests, ciphers and
  # keys the program uses. The rest of the library, and the target's -O3, cost
  # the build minutes and the program nothing.
  run ./Configure mingw64 no-shared no-tests --cross-compile-prefix=$triple- \
    CC=gcc-posix CXX=g++-posix --prefix="$prefix" --libdir=lib \
    no-legacy no-engine no-comp no-ssl3 no-dtls no-srtp no-sctp no-srp no-ct no-cms no-ts no-cmp \
    no-aria no-bf no-camellia no-cast no-idea no-mdc2 no-rc2 no-rc4 no-rc5 no-seed no-siphash \
    no-sm2 no-sm3 no-sm4 no-whirlpool no-gost no-ec2m no-scrypt no-ocb no-siv no-ui-console -O2
  run make -j"$jobs" build_libs
  run make install_dev
)

echo "  protobuf" >&2
cmake_build protobuf-*/ build-protobuf -DCMAKE_CXX_STANDARD=17 -Dprotobuf_BUILD_TESTS=OFF \
  -Dprotobuf_BUILD_PROTOC_BINARIES=OFF -Dprotobuf_BUILD_SHARED_LIBS=OFF -Dprotobuf_WITH_ZLIB=OFF

echo "  RE2" >&2
(
  # The Debian source leaves out the generated tables; its rules make them
  # from the unicode-data package (re2/unicode.py reads /usr/share/unicode).
  cd re2-*/
  perl re2/make_perl_groups.pl > re2/perl_groups.cc
  python3 re2/make_unicode_casefold.py > re2/unicode_casefold.cc
  python3 re2/make_unicode_groups.py > re2/unicode_groups.cc
)
cmake_build re2-*/ build-re2 -DRE2_BUILD_TESTING=OFF
sed -e "s#@includedir@#$prefix/include#" -e "s#@libdir@#$prefix/lib#" re2-*/re2.pc > "$prefix/lib/pkgconfig/re2.pc"

echo "  brotli" >&2
run cmake -S brotli-*/ -B build-brotli -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release -DBROTLI_DISABLE_TESTS=ON
run cmake --build build-brotli --parallel "$jobs" --target brotlicommon-static brotlidec-static brotlienc-static
cp -r brotli-*/c/include/brotli "$prefix/include/"
brotli_version=$(basename brotli-*/)
brotli_version=${brotli_version#brotli-}
for lib in common dec enc; do
  cp "build-brotli/libbrotli$lib-static.a" "$prefix/lib/libbrotli$lib.a"
  # Static libraries: the decoder and encoder need the common part on every link.
  requires=libbrotlicommon
  if [[ $lib == common ]]; then requires=""; fi
  cat > "$prefix/lib/pkgconfig/libbrotli$lib.pc" <<EOF
prefix=$prefix
Name: libbrotli$lib
Description: Brotli $lib library (static)
Version: $brotli_version
Requires: $requires
Libs: -L\${prefix}/lib -lbrotli$lib
Cflags: -I\${prefix}/include
EOF
done

echo "  SQLite" >&2
(
  cd sqlite3-*/
  # The amalgamation is made by the source tree's own host tools (tclsh).
  run make -f Makefile.linux-gcc TOP="$PWD" sqlite3.c
  # The options Debian builds its libsqlite3 with.
  run $triple-gcc-posix -c -O2 -fno-strict-aliasing \
    -DSQLITE_SECURE_DELETE -DSQLITE_ENABLE_COLUMN_METADATA \
    -DSQLITE_ENABLE_FTS3 -DSQLITE_ENABLE_FTS3_PARENTHESIS \
    -DSQLITE_ENABLE_RTREE=1 -DSQLITE_SOUNDEX=1 -DSQLITE_ENABLE_UNLOCK_NOTIFY \
    -DSQLITE_OMIT_LOOKASIDE=1 -DSQLITE_ENABLE_DBSTAT_VTAB -DSQLITE_ALLOW_ROWID_IN_VIEW \
    -DSQLITE_ENABLE_UPDATE_DELETE_LIMIT=1 -DSQLITE_ENABLE_LOAD_EXTENSION -DSQLITE_ENABLE_JSON1 \
    -DSQLITE_LIKE_DOESNT_MATCH_BLOBS -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS3_TOKENIZER=1 \
    -DSQLITE_USE_URI=1 -DSQLITE_MAX_SCHEMA_RETRY=25 -DSQLITE_ENABLE_PREUPDATE_HOOK \
    -DSQLITE_ENABLE_SESSION -DSQLITE_ENABLE_STMTVTAB -DSQLITE_MAX_VARIABLE_NUMBER=250000 \
    sqlite3.c -o sqlite3.o
  $triple-ar rcs "$prefix/lib/libsqlite3.a" sqlite3.o
  cp sqlite3.h sqlite3ext.h "$prefix/include/"
)

echo "  GoogleTest" >&2
cmake_build /usr/src/googletest build-googletest -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON

# Header-only: Boost as installed (the cross build must never see the host's
# /usr/include), nlohmann-json with its CMake package.
ln -s /usr/include/boost "$prefix/include/boost"
cp -r /usr/include/nlohmann "$prefix/include/"
cp -r /usr/share/cmake/nlohmann_json "$prefix/share/cmake/"

echo "$key" > "$stamp"
# One prefix per machine: drop the ones of older keys.
if [[ -z $override ]]; then
  for old in "$cache"/*; do
    if [[ ! -L $old && $old != "$prefix" && -f $old/.velmora-windows-deps ]]; then rm -rf "$old"; fi
  done
fi
finish
