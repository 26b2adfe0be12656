#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test through CTest.
# Extra arguments go to ctest (for example: -L unit, -LE browser).
# VELMORA_TARGET=windows builds the Windows program and its tests into
# build-windows/ and runs them under wine, one wineserver kept for the run,
# as a Polish user (see below).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${VELMORA_JOBS:-$(nproc)}
if [[ "${VELMORA_TARGET:-linux}" == windows ]]; then
  build=${VELMORA_BUILD_DIR:-$root/build-windows}
  "$root/scripts/install-deps.sh" --windows
  # Wine's own state lives outside the work tree, one per machine; no window
  # and no debug chatter. Its services start before anything runs under it,
  # so none holds CTest's pipes.
  export WINEPREFIX=${WINEPREFIX:-/var/cache/velmora/wine-pl}
  export WINEDEBUG=-all DISPLAY=
  # The suite runs as a Polish user of Windows has it: a profile folder (the
  # temporary folder in it) named with Polish letters, a space and an
  # apostrophe, the ANSI code page 1250 and Polish system texts. Wine names
  # the profile after USER (when it makes the prefix) and takes its language
  # from LC_ALL; the locale is made in the build folder. The build itself
  # keeps the caller's locale (ccache keys on it).
  locales=$build/locale
  if [[ ! -d $locales/pl_PL.UTF-8 ]]; then
    mkdir -p "$locales"
    localedef -i pl_PL -f UTF-8 "$locales/pl_PL.UTF-8"
  fi
  as_user=(env LOCPATH="$locales" LC_ALL=pl_PL.UTF-8 USER="Łukasz Żółć D'Amico")
  # A display of its own: with one, wine has a notification area and
  # top-level windows, so the tray and the session's end run for real.
  xvfb=""
  if command -v Xvfb >/dev/null; then
    # It writes its display's number once it takes clients.
    exec {shown}< <(exec Xvfb -displayfd 1 -screen 0 1280x800x24 -nolisten tcp 2>/dev/null)
    xvfb=$!
    trap 'kill "$xvfb" 2>/dev/null || true' EXIT
    if read -r -t 30 number <&"$shown"; then export DISPLAY=:$number; fi
    exec {shown}<&-
  fi
  trap 'wineserver -k || true; [[ -z $xvfb ]] || kill "$xvfb" 2>/dev/null || true' EXIT
  "${as_user[@]}" "$root/scripts/wine-up.sh"
  "$root/scripts/build.sh" -DVELMORA_BUILD_TESTS=ON -DVELMORA_BUILD_BENCH=OFF
  cd "$build"
  "${as_user[@]}" ctest --output-on-failure --parallel "$jobs" --timeout 600 "$@"
  exit
fi
build=${VELMORA_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh" --tests
"$root/scripts/build.sh" -DVELMORA_BUILD_TESTS=ON -DVELMORA_BUILD_BENCH=OFF
cd "$build"
# The fuzz label runs bounded fuzzing sessions; it only exists when clang built the targets.
ctest --output-on-failure --parallel "$jobs" --timeout 600 "$@"
