#!/usr/bin/env bash
# A private PulseAudio server for the Windows helper's tests under wine (wine's
# winepulse driver reaches it through PULSE_SERVER and PULSE_COOKIE):
#   wine_pulse.sh start DIR   starts it (socket DIR/native, cookie DIR/cookie)
#                             and returns once it answers
#   wine_pulse.sh stop DIR    asks it to exit
# Left alone, it exits by itself a minute after its last client has gone.
set -euo pipefail
dir=$2
export PULSE_SERVER=unix:$dir/native PULSE_COOKIE=$dir/cookie
case $1 in
  start)
    rm -rf "$dir"
    mkdir -p "$dir/home"
    cat >"$dir/server.pa" <<PA
load-module module-native-protocol-unix socket=$dir/native auth-cookie=$dir/cookie
load-module module-null-sink sink_name=velmora_test
set-default-sink velmora_test
PA
    HOME=$dir/home XDG_RUNTIME_DIR=$dir XDG_CONFIG_HOME=$dir/home \
      pulseaudio -n --daemonize=yes --exit-idle-time=60 --use-pid-file=no --disable-shm=yes \
      -F "$dir/server.pa" --log-target=file:"$dir/log"
    # The daemonising parent returns once the server is up: it answers now.
    if pactl info >/dev/null 2>&1; then exit 0; fi
    echo "pulseaudio did not answer:" >&2
    cat "$dir/log" >&2 || true
    exit 1
    ;;
  stop) pactl exit >/dev/null 2>&1 || true ;;
  *) echo "usage: wine_pulse.sh start|stop DIR" >&2; exit 2 ;;
esac
