#!/usr/bin/env bash
# Builds the Windows package: build-windows/velmora-tt-windows.zip, a folder
# "Velmora TT" holding velmora-tt.exe, velmora-audio-duck.exe and
# resources/web-client/ (the web client is a separate product: name a build
# of it to put there, else the folder is empty).
# Usage: scripts/package-windows.sh [web client folder]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
web=()
if (($#)); then
  if [[ ! -f "$1/index.html" ]]; then
    echo "$1: no web client there (index.html is missing)" >&2
    exit 1
  fi
  web=(-DVELMORA_WEB_CLIENT_DIR="$(cd "$1" && pwd)")
fi
"$root/scripts/install-deps.sh" --windows
build=${VELMORA_BUILD_DIR:-$root/build-windows}
VELMORA_TARGET=windows VELMORA_BUILD_DIR="$build" "$root/scripts/build.sh" "${web[@]}" -- velmora-tt velmora-audio-duck
cmake -DBUILD_DIR="$build" -DOUT="$build/velmora-tt-windows.zip" -DEXE_SUFFIX=.exe \
  -DOBJDUMP=x86_64-w64-mingw32-objdump -P "$root/cmake/package.cmake"
