#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test through CTest.
# Extra arguments go to ctest (for example: -L unit, -LE browser).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMORA_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh" --tests
"$root/scripts/build.sh" -DVELMORA_BUILD_TESTS=ON -DVELMORA_BUILD_BENCH=OFF
cd "$build"
# The fuzz label runs bounded fuzzing sessions; it only exists when clang built the targets.
ctest --output-on-failure --parallel "${VELMORA_JOBS:-$(nproc)}" --timeout 600 "$@"
