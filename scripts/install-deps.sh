#!/usr/bin/env bash
# Installs every Debian package the build, the tests and (with --bench) the
# benchmarks need (openbox, x11-apps and x11-utils: the headed window tests'
# window manager, screenshots and window queries). Safe to run again: apt-get
# skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git ca-certificates openssl
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev nlohmann-json3-dev libprotobuf-dev protobuf-compiler
  libsqlite3-dev libre2-dev zlib1g-dev libbrotli-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev
  chromium libnss3-tools python3 nodejs
  obs-studio xvfb openbox x11-apps x11-utils
  pulseaudio pulseaudio-utils libpulse-dev
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(wrk nginx-light curl)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
