#!/usr/bin/env bash
# Installs the dependencies, builds, and runs velmora-tt with the given arguments.
# Usage: scripts/run.sh --smoke-test
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DVELMORA_BUILD_BENCH=OFF
exec "${VELMORA_BUILD_DIR:-$root/build}/velmora-tt" "$@"
