#!/usr/bin/env bash
# Installs the Debian packages the project needs. Safe to run again: apt-get
# skips what is already there.
#   (no argument)  building and running the program
#   --tests        also the test tools (GoogleTest, OBS Studio, Xvfb with openbox
#                  and the X tools of the headed window tests, PulseAudio,
#                  clang 16 for the fuzz build, Node)
#   --bench        the test tools and the load tools the benchmarks compare
#                  against (Google Benchmark, wrk, nginx-light, curl)
#   --windows      the mingw-w64 cross build and wine, then the static Windows
#                  libraries from Debian's source packages (scripts/windows-deps.sh)
#   --all-packages the packages of --tests and --windows, without building the
#                  Windows libraries (CI installs everything first, then builds)
set -euo pipefail

packages=(
  build-essential cmake ninja-build mold pkg-config git ca-certificates openssl
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev nlohmann-json3-dev libprotobuf-dev protobuf-compiler
  libsqlite3-dev libre2-dev zlib1g-dev libbrotli-dev libicu-dev libpulse-dev libx11-dev
  chromium
)
test_packages=(
  libgtest-dev libgmock-dev ccache
  clang-16 libclang-rt-16-dev
  libnss3-tools python3 nodejs
  obs-studio xvfb openbox x11-apps x11-utils
  pulseaudio pulseaudio-utils
)
bench_packages=(libbenchmark-dev wrk nginx-light curl linux-perf)
# googletest is its source, built for Windows; unicode-data feeds RE2's tables,
# tcl the SQLite amalgamation; PulseAudio is the audio server of the audio
# helper's tests under wine, Xvfb their display; locales holds the sources
# of the Polish locale the suite runs wine in.
windows_packages=(
  g++-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 dpkg-dev
  googletest unicode-data tcl perl python3 pulseaudio pulseaudio-utils xvfb locales
)

case "${1:-}" in
  "") ;;
  --tests) packages+=("${test_packages[@]}") ;;
  --bench) packages+=("${test_packages[@]}" "${bench_packages[@]}") ;;
  --windows) packages+=("${windows_packages[@]}") ;;
  --all-packages) packages+=("${test_packages[@]}" "${windows_packages[@]}") ;;
  *) echo "usage: scripts/install-deps.sh [--tests|--bench|--windows|--all-packages]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
if [[ "${1:-}" == --windows ]]; then
  exec "$(dirname "$0")/windows-deps.sh"
fi
