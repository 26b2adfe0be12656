#!/usr/bin/env bash
# Keeps one wineserver running for $WINEPREFIX (made on first use) with wine's
# own services already started, for the Windows build's tests. Run it before
# building or testing: a service that a test program started would inherit
# the pipes of CTest (or of the test discovery) and hold them open until the
# server ends. Stop it with `wineserver -k`.
#   export WINEPREFIX=/var/cache/velmora/wine-pl WINEDEBUG=-all
# A prefix belongs to the USER it was made for: its profile folder and the
# temporary folder in it are named after that user, and every later run must
# give the same USER (scripts/test.sh does).
set -euo pipefail
prefix=${WINEPREFIX:-$HOME/.wine}
mkdir -p "$prefix"
# No Mono or Gecko install dialogs when the prefix is made.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
# 2: a server already runs for this prefix.
wineserver -p || (($? == 2))
/usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1
# Made for another user, the prefix would give this one a profile without
# its temporary folder.
if [[ ! -d "$prefix/drive_c/users/${USER:-}/Temp" ]]; then
  echo "wine-up: $prefix was made for another user than \"${USER:-}\"; remove it, or set WINEPREFIX to a new folder" >&2
  exit 1
fi
# On a display wine's desktop (explorer.exe /desktop, with the notification
# area) is started by the first program that makes a window, and ends a second
# after the last one goes: started inside a test run it would inherit CTest's
# pipes and hold them. A program kept open from here keeps it up, started
# with nothing of ours to inherit; it ends with `wineserver -k`.
if [[ -n "${DISPLAY:-}" ]]; then
  setsid /usr/lib/wine/wine64 start /min notepad.exe </dev/null >/dev/null 2>&1 &
  desktop_up() {
    local pid
    for pid in $(pgrep -f 'explorer.exe /desktop' || true); do
      tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=${WINEPREFIX:-$HOME/.wine}" && return 0
    done
    return 1
  }
  for _ in $(seq 600); do
    desktop_up && pgrep -f 'notepad.exe' >/dev/null && break
    sleep 0.1
  done
  desktop_up || echo "wine-up: wine's desktop did not start on $DISPLAY" >&2
fi
