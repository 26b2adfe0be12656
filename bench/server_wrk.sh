#!/usr/bin/env bash
# Static file and native command round trip with wrk over 6 connections on
# loopback, side by side with nginx (one worker) serving the same folder.
# Usage: bench/server_wrk.sh BUILD_DIR [SECONDS]
set -euo pipefail
. "$(dirname "$0")/wrk_common.sh" server_wrk.sh server_bench_host "$@"

web="$tmp/res/web-client"
mkdir -p "$web" "$tmp/profile" "$tmp/nginx"
echo '<!doctype html><title>web client</title>' > "$web/index.html"
# A small script file of the web client (about 2 KB).
{ for i in $(seq 1 60); do echo "export const value$i = 'abcdefghijklmnop$i';"; done; } > "$web/app.js"
chmod -R a+rX "$tmp/res"

mkfifo "$tmp/in"
"$host_bin" "$tmp/res" "$tmp/profile" < "$tmp/in" > "$tmp/out" &
host_pid=$!
exec 3>"$tmp/in"
for _ in $(seq 1 100); do [ -s "$tmp/out" ] && break; sleep 0.05; done
read -r port token < "$tmp/out"

nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$tmp/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon on;
pid $tmp/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 256; }
http {
  access_log off;
  types { text/javascript js; text/html html; }
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $web;
    add_header Content-Security-Policy "default-src 'self'; base-uri 'none'; object-src 'none'; frame-ancestors 'none'; frame-src 'none'; form-action 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' data: blob: https:; media-src 'self' blob: https:; connect-src 'self' https: ws://127.0.0.1:*; worker-src 'self' blob:; manifest-src 'self'";
    add_header Referrer-Policy no-referrer;
    add_header X-Content-Type-Options nosniff;
    add_header X-Frame-Options DENY;
    add_header Cache-Control no-cache;
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf"
for _ in $(seq 1 100); do [ -s "$tmp/nginx.pid" ] && break; sleep 0.05; done

cat > "$tmp/rpc.lua" <<LUA
wrk.method = "POST"
wrk.body = "[]"
wrk.headers["x-velmora-desktop"] = "$token"
wrk.headers["Content-Type"] = "application/json"
LUA

run() {
  echo "== $1"
  shift
  wrk -t2 -c6 -d"${seconds}s" --latency "$@" | grep -E "Requests/sec|Latency|50%|99%|Non-2xx"
}
run "velmora static /app.js" "http://127.0.0.1:$port/app.js"
run "nginx static /app.js" "http://127.0.0.1:$nginx_port/app.js"
run "velmora POST /__nevri/rpc/getLiveTools" -s "$tmp/rpc.lua" "http://127.0.0.1:$port/__nevri/rpc/getLiveTools"
