#!/usr/bin/env bash
# Runs one Windows test program under wine for CTest:
#   wine_test.sh WINE PROGRAM [ARGUMENTS...]
# Its output reaches CTest through a file, not through CTest's pipe: a console
# host that wine starts for a console child of the program (a helper started
# without a window) now and then outlives both, holding every descriptor the
# program had, and CTest would wait on the pipe until the test's time limit.
set -uo pipefail
wine=$1
shift
out=$(mktemp "${TMPDIR:-/tmp}/velmora-wine-test.XXXXXX")
trap 'rm -f "$out"' EXIT
"$wine" "$@" </dev/null >"$out" 2>&1
code=$?
cat "$out"
exit "$code"
