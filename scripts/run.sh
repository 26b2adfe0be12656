#!/usr/bin/env bash
# Installs what building and running the program needs, builds the program and
# its audio helper (no tests), and runs velmora-tt with the given arguments.
# Usage: scripts/run.sh --smoke-test
#        scripts/run.sh --lab                    the lab dashboard (see the README)
#        scripts/run.sh --desktop [arguments]   the desktop application with the
#        stand-in web client of tests/fixtures/web-client, from build/desktop-app/
#        scripts/run.sh --app-smoke              the same copy in smoke mode
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
build=${VELMORA_BUILD_DIR:-$root/build}
# A fresh build leaves the tests out; a folder already set up (by
# scripts/test.sh, say) keeps its settings and only brings the two up to date.
settings=(-DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF)
if [[ -f "$build/CMakeCache.txt" ]]; then settings=(); fi
"$root/scripts/build.sh" "${settings[@]}" -- velmora-tt velmora-audio-duck
# The desktop application, also in smoke mode, needs a web client beside it.
if [[ "${1:-}" == "--desktop" || "${1:-}" == "--app-smoke" ]]; then
  if [[ "$1" == "--desktop" ]]; then shift; fi
  # The program finds its web client in resources/web-client beside itself:
  # an installed copy with the stand-in (the web client is a separate product).
  app="$build/desktop-app"
  mkdir -p "$app/resources"
  for program in velmora-tt velmora-audio-duck; do
    ln -f "$build/$program" "$app/$program" 2>/dev/null || cp -f "$build/$program" "$app/$program"
  done
  rm -rf "$app/resources/web-client"
  cp -R "$root/tests/fixtures/web-client" "$app/resources/web-client"
  exec "$app/velmora-tt" "$@"
fi
exec "$build/velmora-tt" "$@"
