# Shared start of the wrk scripts: sourced as
#   . "$(dirname "$0")/wrk_common.sh" NAME HOST_PROGRAM "$@"
# Sets build, seconds, host_bin and tmp (a fresh folder removed at exit, with
# the nginx and host processes the script started in it).
build=${3:?usage: $1 BUILD_DIR [SECONDS]}
seconds=${4:-5}
host_bin="$build/bench/$2"
[ -x "$host_bin" ] || { echo "missing $host_bin (build the benchmarks first)" >&2; exit 1; }

tmp=$(mktemp -d)
chmod 755 "$tmp"  # nginx workers read the served folders
cleanup() {
  exec 3>&- 2>/dev/null || true
  [ -f "$tmp/nginx.pid" ] && kill "$(cat "$tmp/nginx.pid")" 2>/dev/null || true
  [ -n "${host_pid:-}" ] && wait "$host_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
