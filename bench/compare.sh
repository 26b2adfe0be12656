#!/usr/bin/env bash
# Two builds side by side in one run, on the same cores, before and after
# taking turns (each going first every other round), each figure with the
# load average it was taken under:
#   static files / nginx   (server_wrk.sh; median of the rounds)
#   proxied / direct       (account_proxy_wrk.sh; median of the rounds)
#   vs_decode on 1, 2 and 4 workers (live_session_bench)
#   fan-out p99            (server_fanout_bench: event stream and relay)
#   decoding / protobuf parse (live_decode_bench)
# Usage: bench/compare.sh BEFORE_BUILD AFTER_BUILD [ROUNDS] [SECONDS]
# Both builds need -DVELMORA_BUILD_BENCH=ON. CPUS (default 4-7) names the
# cores every run is pinned to; the same scripts of this tree drive both.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
before=$(cd "${1:?usage: compare.sh BEFORE_BUILD AFTER_BUILD [ROUNDS] [SECONDS]}" && pwd)
after=$(cd "${2:?usage: compare.sh BEFORE_BUILD AFTER_BUILD [ROUNDS] [SECONDS]}" && pwd)
rounds=${3:-3}
seconds=${4:-5}
cpus=${CPUS:-4-7}
for b in "$before" "$after"; do
  for p in server_bench_host live_session_bench server_fanout_bench live_decode_bench; do
    [ -x "$b/bench/$p" ] || { echo "missing $b/bench/$p (build with -DVELMORA_BUILD_BENCH=ON)" >&2; exit 1; }
  done
done

pin() { taskset -c "$cpus" "$@"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) printf "%.3f\n", v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
# The counter `key` of the benchmark whose name starts with `row`, from
# Google Benchmark's JSON output on standard input.
counter() {
  python3 -c 'import json, sys
for b in json.load(sys.stdin)["benchmarks"]:
    if b["name"].startswith(sys.argv[1]) and sys.argv[2] in b:
        print(b[sys.argv[2]]); break
else:
    print("nan")' "$1" "$2"
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo "cores $cpus, $rounds rounds, ${seconds}s wrk runs; load average (1, 5, 15 min) with each figure"
echo

# Calls `$1 ROUND SIDE BUILD LOAD` for every round, before and after taking
# turns; odd rounds start with before, even ones with after, so neither side
# always runs second.
take_turns() {
  local r side build order
  for r in $(seq 1 "$rounds"); do
    order="before after"
    [ $((r % 2)) -eq 0 ] && order="after before"
    for side in $order; do
      build=$before
      [ "$side" = after ] && build=$after
      "$1" "$r" "$side" "$build" "$(load)"
    done
  done
}

static_round() {
  pin "$here/server_wrk.sh" "$3" "$seconds" > "$tmp/out"
  local ours theirs ratio
  ours=$(awk '/== velmora static/ { f = 1 } f && /Requests\/sec/ { print $2; exit }' "$tmp/out")
  theirs=$(awk '/== nginx static/ { f = 1 } f && /Requests\/sec/ { print $2; exit }' "$tmp/out")
  ratio=$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.3f", a / b }')
  echo "$ratio" >> "$tmp/static-$2"
  printf '  round %d %-6s %s x nginx (%s / %s req/s)  load %s\n' "$1" "$2" "$ratio" "$ours" "$theirs" "$4"
}

proxy_round() {
  pin "$here/account_proxy_wrk.sh" "$3" "$seconds" > "$tmp/out"
  local ratio
  ratio=$(awk '/proxied \/ direct/ { print $NF }' "$tmp/out")
  echo "$ratio" >> "$tmp/proxy-$2"
  printf '  round %d %-6s %s x direct  load %s\n' "$1" "$2" "$ratio" "$4"
}

live_round() {
  local v1 v2 v4 nd rl dec par x pair
  pin "$3/bench/live_session_bench" --benchmark_filter='BM_NativeSessionEvents' --benchmark_format=json \
    > "$tmp/session" 2>/dev/null
  v1=$(counter 'BM_NativeSessionEvents/events:300000/workers:1' vs_decode < "$tmp/session")
  v2=$(counter 'BM_NativeSessionEvents/events:300000/workers:2' vs_decode < "$tmp/session")
  v4=$(counter 'BM_NativeSessionEvents/events:300000/workers:4' vs_decode < "$tmp/session")
  pin "$3/bench/server_fanout_bench" --benchmark_format=json > "$tmp/fanout" 2>/dev/null
  nd=$(counter 'BM_EventFanOut' ndjson_p99_us < "$tmp/fanout")
  rl=$(counter 'BM_EventFanOut' relay_p99_us < "$tmp/fanout")
  pin "$3/bench/live_decode_bench" --benchmark_filter='BM_DecodeLiveEvents|BM_ParseOnly' --benchmark_format=json \
    > "$tmp/decode" 2>/dev/null
  dec=$(counter 'BM_DecodeLiveEvents' 'events/s' < "$tmp/decode")
  par=$(counter 'BM_ParseOnly' 'messages/s' < "$tmp/decode")
  x=$(awk -v a="$dec" -v b="$par" 'BEGIN { printf "%.2f", a / b }')
  for pair in "v1:$v1" "v2:$v2" "v4:$v4" "nd:$nd" "rl:$rl" "x:$x"; do echo "${pair#*:}" >> "$tmp/${pair%%:*}-$2"; done
  printf '  round %d %-6s vs_decode %.2f %.2f %.2f  p99 stream %.0f relay %.0f  decode %s x parse  load %s\n' \
    "$1" "$2" "$v1" "$v2" "$v4" "$nd" "$rl" "$x" "$4"
}

echo "== static files: velmora / nginx (GET /app.js)"
take_turns static_round
printf '  median: before %s x, after %s x nginx\n\n' "$(median < "$tmp/static-before")" "$(median < "$tmp/static-after")"

echo "== account proxy: proxied / direct (GET /api/auth/session)"
take_turns proxy_round
printf '  median: before %s x, after %s x direct\n\n' "$(median < "$tmp/proxy-before")" "$(median < "$tmp/proxy-after")"

echo "== LIVE session: vs_decode on 1, 2, 4 workers; fan-out p99 (us); decoding / protobuf parse"
take_turns live_round
for side in before after; do
  printf '  median %-6s vs_decode %s %s %s  p99 stream %s relay %s  decode %s x parse\n' "$side" \
    "$(median < "$tmp/v1-$side")" "$(median < "$tmp/v2-$side")" "$(median < "$tmp/v4-$side")" \
    "$(median < "$tmp/nd-$side")" "$(median < "$tmp/rl-$side")" "$(median < "$tmp/x-$side")"
done
