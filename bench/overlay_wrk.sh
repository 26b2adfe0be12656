#!/usr/bin/env bash
# The overlay API over HTTP with wrk (2 threads, 6 connections, loopback):
# snapshot polls with one link token on a busy overlay, getLiveTools on the
# same server, and POST /api/obs/events with 100 events per post.
# Usage: bench/overlay_wrk.sh BUILD_DIR [SECONDS]
set -euo pipefail
. "$(dirname "$0")/wrk_common.sh" overlay_wrk.sh overlay_bench_host "$@"

mkdir -p "$tmp/res/web-client" "$tmp/profile" "$tmp/posts"
echo '<!doctype html><title>web client</title>' > "$tmp/res/web-client/index.html"

mkfifo "$tmp/in"
"$host_bin" "$tmp/res" "$tmp/profile" "$tmp/posts" < "$tmp/in" > "$tmp/out" &
host_pid=$!
exec 3>"$tmp/in"
for _ in $(seq 1 200); do [ -s "$tmp/out" ] && break; sleep 0.05; done
read -r port token link < "$tmp/out"
origin="http://127.0.0.1:$port"

# Public polls act for the account signed in last: sign it in once.
curl -fsS -o /dev/null -H "Cookie: velq_session=bench" "$origin/api/obs"
echo "snapshot bytes: $(curl -fsS "$origin/api/obs/snapshot?token=$link" | wc -c)"

cat > "$tmp/rpc.lua" <<LUA
wrk.method = "POST"
wrk.body = "[]"
wrk.headers["x-velmora-desktop"] = "$token"
wrk.headers["Content-Type"] = "application/json"
LUA

cat > "$tmp/events.lua" <<LUA
local posts = {}
local next = 1
init = function(args)
  for i = 0, 63 do
    local f = assert(io.open("$tmp/posts/post-" .. i .. ".json", "rb"))
    posts[#posts + 1] = f:read("*a")
    f:close()
  end
end
request = function()
  local body = posts[next]
  next = next % #posts + 1
  return wrk.format("POST", "/api/obs/events", {
    ["Cookie"] = "velq_session=bench",
    ["Origin"] = "$origin",
    ["Content-Type"] = "application/json",
  }, body)
end
LUA

run() {
  echo "== $1"
  shift
  wrk -t2 -c6 -d"${seconds}s" --latency "$@" | grep -E "Requests/sec|Latency|50%|99%|Non-2xx"
}
run "GET /api/obs/snapshot (one link token)" "$origin/api/obs/snapshot?token=$link"
run "POST /__nevri/rpc/getLiveTools" -s "$tmp/rpc.lua" "$origin/__nevri/rpc/getLiveTools"
run "POST /api/obs/events (100 events)" -s "$tmp/events.lua" "$origin/api/obs/events"
