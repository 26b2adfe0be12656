#!/usr/bin/env bash
# Configures and builds into build/ (or $VELMORA_BUILD_DIR).
# Usage: scripts/build.sh [extra cmake arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMORA_BUILD_DIR:-$root/build}
type=${VELMORA_BUILD_TYPE:-RelWithDebInfo}
jobs=${VELMORA_JOBS:-$(nproc)}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
cmake --build "$build" --parallel "$jobs"
