#!/usr/bin/env bash
# Configures and builds into build/ (or $VELMORA_BUILD_DIR).
# Usage: scripts/build.sh [extra cmake arguments...] [-- targets...]
# Without targets everything configured is built.
# VELMORA_TARGET=windows cross-builds for 64-bit Windows into build-windows/
# (after scripts/install-deps.sh --windows), against the dependency prefix
# that scripts/windows-deps.sh made ($VELMORA_WINDOWS_PREFIX overrides it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
type=${VELMORA_BUILD_TYPE:-}
jobs=${VELMORA_JOBS:-$(nproc)}

configure=()
case "${VELMORA_TARGET:-linux}" in
  linux) build=${VELMORA_BUILD_DIR:-$root/build} ;;
  windows)
    build=${VELMORA_BUILD_DIR:-$root/build-windows}
    configure+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake")
    ;;
  *) echo "VELMORA_TARGET is linux or windows" >&2; exit 2 ;;
esac
targets=()
while (($#)); do
  if [[ "$1" == "--" ]]; then
    shift
    targets=("$@")
    break
  fi
  configure+=("$1")
  shift
done

# The libraries' package files name the prefix's real folder: when the
# prefix was rebuilt under a new key, the folder is set up afresh.
if [[ "${VELMORA_TARGET:-linux}" == windows ]]; then
  prefix=$(readlink -f "${VELMORA_WINDOWS_PREFIX:-/var/cache/velmora/windows-deps/current}" || true)
  if [[ -f "$build/CMakeCache.txt" && "$(cat "$build/.velmora-windows-prefix" 2>/dev/null)" != "$prefix" ]]; then
    rm -f "$build/CMakeCache.txt"
  fi
fi
# Unset, the build type is the one the folder was set up with, else RelWithDebInfo.
if [[ -z "$type" && ! -f "$build/CMakeCache.txt" ]]; then type=RelWithDebInfo; fi
if [[ -n "$type" ]]; then configure=(-DCMAKE_BUILD_TYPE="$type" "${configure[@]}"); fi
cmake -S "$root" -B "$build" -G Ninja "${configure[@]}" >/dev/null
if [[ "${VELMORA_TARGET:-linux}" == windows ]]; then echo "$prefix" > "$build/.velmora-windows-prefix"; fi
if ((${#targets[@]})); then
  cmake --build "$build" --parallel "$jobs" --target "${targets[@]}"
else
  cmake --build "$build" --parallel "$jobs"
fi
