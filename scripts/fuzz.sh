#!/usr/bin/env bash
# Builds the fuzz targets (live_frames_fuzz, local_http_fuzz) and only what
# they link with clang into build-fuzz/ (or $VELMORA_FUZZ_BUILD_DIR), and runs
# their bounded fuzzing sessions (CTest label "fuzz"), VELMORA_JOBS at a time.
# Extra arguments go to ctest. VELMORA_FUZZ_SECONDS sets each session's length.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELMORA_FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${VELMORA_JOBS:-$(nproc)}
seconds=${VELMORA_FUZZ_SECONDS:-20}
# clang 16 and its fuzzer runtime come with the test tools.
"$root/scripts/install-deps.sh" --tests

# std::expected of libstdc++ 12 needs conditionally trivial destructors,
# which clang implements from version 16 on.
cc=clang; cxx=clang++
if command -v clang++-16 >/dev/null; then cc=clang-16; cxx=clang++-16; fi

CC=$cc CXX=$cxx cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELMORA_BUILD_FUZZ=ON -DVELMORA_FUZZ_SECONDS="$seconds" >/dev/null
cmake --build "$build" --parallel "$jobs"
# Reports name functions and lines through llvm-symbolizer, which clang 16's
# runtime does not find on the path by itself.
if [[ -z ${ASAN_SYMBOLIZER_PATH:-} ]] && symbolizer=$(command -v llvm-symbolizer); then
  export ASAN_SYMBOLIZER_PATH=$symbolizer
fi
cd "$build"
ctest --output-on-failure --parallel "$jobs" -L fuzz "$@"
