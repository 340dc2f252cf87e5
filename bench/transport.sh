#!/usr/bin/env bash
# Requests per second and p99 latency of a trivial tool call through the full
# HTTP path, 1, 16 and 64 keep-alive clients, against our transport (the test
# server) and, in the same run, a minimal stateful server written with the
# TypeScript SDK; then the resident memory of 10,000 idle sessions.
set -euo pipefail
build=${TOLVARINE_BUILD:?}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
seconds=${TRANSPORT_BENCH_SECONDS:-3}
generator="$build/bench/load_generator"

pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT

# Starts a server, leaves its pid in $started_pid and its port in $started_port.
start() {
  local fifo
  fifo=$(mktemp -u)
  mkfifo "$fifo"
  "$@" >"$fifo" &
  started_pid=$!
  pids+=("$started_pid")
  local line
  read -r line <"$fifo"
  rm -f "$fifo"
  started_port=$(sed -E 's#^listening on http://127\.0\.0\.1:([0-9]+)/mcp$#\1#' <<<"$line")
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

start "$build/server/transport_test_server" 127.0.0.1:0
ours_pid=$started_pid ours_port=$started_port
start node "$here/sdk_server.mjs"
sdk_port=$started_port

declare -A rps
for clients in 1 16 64; do
  for side in ours sdk; do
    port_var="${side}_port"
    out=$("$generator" 127.0.0.1 "${!port_var}" /mcp calls "$clients" "$seconds")
    echo "$side clients=$clients $out"
    rps[$side-$clients]=$(sed -E 's/.*rps=([0-9]+).*/\1/' <<<"$out")
  done
done

before=$(rss_kib "$ours_pid")
"$generator" 127.0.0.1 "$ours_port" /mcp sessions 10000 >/dev/null
after=$(rss_kib "$ours_pid")
echo "ours resident memory: ${before} KiB before, ${after} KiB after 10000 idle sessions"

for clients in 1 64; do
  echo "transport-throughput-ratio-$clients: $(awk -v a="${rps[ours-$clients]}" -v b="${rps[sdk-$clients]}" 'BEGIN {printf "%.1f", a / b}')"
done
echo "bench transport-throughput-ratio-16: $(awk -v a="${rps[ours-16]}" -v b="${rps[sdk-16]}" 'BEGIN {printf "%.1f", a / b}') (goal >= 10)"
echo "bench idle-session-kib: $(awk -v a="$before" -v b="$after" 'BEGIN {printf "%.2f", (b - a) / 10000}') (goal <= 16)"
