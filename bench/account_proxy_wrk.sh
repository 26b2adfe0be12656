#!/usr/bin/env bash
# The account proxy under load: wrk over 6 connections against one loopback
# upstream (nginx, one worker, a small JSON answer), once directly and once
# through the local server's proxy, side by side.
# Usage: bench/account_proxy_wrk.sh BUILD_DIR [SECONDS]
set -euo pipefail
. "$(dirname "$0")/wrk_common.sh" account_proxy_wrk.sh server_bench_host "$@"

mkdir -p "$tmp/res/web-client" "$tmp/profile" "$tmp/nginx" "$tmp/upstream/api/auth"
echo '<!doctype html><title>web client</title>' > "$tmp/res/web-client/index.html"
echo '{"user":{"id":"u-1","name":"Bench","plan":"pro"},"expires":"2026-12-31T23:59:59Z"}' > "$tmp/upstream/api/auth/session"
chmod -R a+rX "$tmp/res" "$tmp/upstream"

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$tmp/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon on;
pid $tmp/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 256; }
http {
  access_log off;
  default_type application/json;
  keepalive_requests 1000000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/upstream;
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf"
for _ in $(seq 1 100); do [ -s "$tmp/nginx.pid" ] && break; sleep 0.05; done

mkfifo "$tmp/in"
"$host_bin" "$tmp/res" "$tmp/profile" "http://127.0.0.1:$nginx_port" < "$tmp/in" > "$tmp/out" &
host_pid=$!
exec 3>"$tmp/in"
for _ in $(seq 1 100); do [ -s "$tmp/out" ] && break; sleep 0.05; done
read -r port _token < "$tmp/out"

run() {
  echo "== $1"
  shift
  wrk -t2 -c6 -d"${seconds}s" --latency "$@" | grep -E "Requests/sec|Latency|50%|99%|Non-2xx" | tee "$tmp/last"
}
rate() { awk '/Requests\/sec/ {print $2}' "$tmp/last"; }
run "direct GET /api/auth/session" "http://127.0.0.1:$nginx_port/api/auth/session"
direct=$(rate)
run "proxied GET /api/auth/session" "http://127.0.0.1:$port/api/auth/session"
proxied=$(rate)
# Side by side in the same minute: the ratio is what compares across loads.
awk -v p="$proxied" -v d="$direct" 'BEGIN { printf "== proxied / direct: %.3f\n", p / d }'
