#!/usr/bin/env bash
# Keeps one wineserver running for $WINEPREFIX (made on first use) with wine's
# own services already started, for the Windows build's tests. Run it before
# building or testing: a service that a test program started would inherit
# the pipes of CTest (or of the test discovery) and hold them open until the
# server ends. Stop it with `wineserver -k`.
#   export WINEPREFIX=/var/cache/velmora/wine WINEDEBUG=-all
set -euo pipefail
mkdir -p "${WINEPREFIX:-$HOME/.wine}"
# No Mono or Gecko install dialogs when the prefix is made.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# 2: a server already runs for this prefix.
wineserver -p || (($? == 2))
/usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1
