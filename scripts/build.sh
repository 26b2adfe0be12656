#!/usr/bin/env bash
# Configures and builds into build/ (or $VELMORA_BUILD_DIR).
# Usage: scripts/build.sh [extra cmake arguments...] [-- targets...]
# Without targets everything configured is built.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMORA_BUILD_DIR:-$root/build}
type=${VELMORA_BUILD_TYPE:-RelWithDebInfo}
jobs=${VELMORA_JOBS:-$(nproc)}

configure=()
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

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" "${configure[@]}" >/dev/null
if ((${#targets[@]})); then
  cmake --build "$build" --parallel "$jobs" --target "${targets[@]}"
else
  cmake --build "$build" --parallel "$jobs"
fi
