#!/usr/bin/env bash
# Installs what building and running the program needs, builds the program and
# its audio helper (no tests), and runs velmora-tt with the given arguments.
# Usage: scripts/run.sh --smoke-test
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF -- velmora-tt velmora-audio-duck
exec "${VELMORA_BUILD_DIR:-$root/build}/velmora-tt" "$@"
