#!/usr/bin/env bash
# The real server against the limit of its own HTTP stack: tolvarine-server
# on "/mcp" without a description binding, answering tools/list and ping
# (neither touches the store), and the bare Beast server of bench/, which
# answers every POST with the very bytes ours answers that request with.
# Both run on the same runtime model and meet the same load generator, at 16
# and 64 keep-alive clients, taking turns in one run; each figure is the
# better of two turns on each side, so that a burst of other work on the
# machine does not decide it. A ratio figure is the lower of the two
# requests' ratios.
#
# Then the allocations per request at 16 clients, counted by the counting
# allocator of bench/ preloaded into a second instance of each server (the
# count costs an atomic add per allocation, so it stays out of the timed
# runs); the figure is the higher of the two requests' counts.
#
# Every server started here is stopped when the script ends, however it ends.
set -euo pipefail
build=${TOLVARINE_BUILD:?set TOLVARINE_BUILD to the build folder}
seconds=${OVER_BARE_BENCH_SECONDS:-3}
count_seconds=${OVER_BARE_COUNT_SECONDS:-1}
generator="$build/bench/load_generator"
bare="$build/bench/bare_server"
counter="$build/bench/libmalloc_count.so"
server="$build/server/tolvarine-server"

fail() {
  echo "over_bare.sh: $*" >&2
  exit 1
}

for program in "$generator" "$bare" "$server"; do
  [ -x "$program" ] || fail "$program is not built"
done
[ -f "$counter" ] || fail "$counter is not built"
command -v curl >/dev/null || fail "curl is not installed"

source "$(dirname "${BASH_SOURCE[0]}")/lib/server_runs.bash"

# The count of a process started with the counting allocator: it writes
# "mallocs N" to its log on SIGUSR2.
mallocs() {
  local pid=$1 log=$2 before waited=0
  before=$(grep -c '^mallocs ' "$log" || true)
  kill -USR2 "$pid"
  while [ "$(grep -c '^mallocs ' "$log" || true)" -le "$before" ]; do
    [ "$waited" -lt 100 ] || fail "no allocation count from process $pid"
    sleep 0.05
    waited=$((waited + 1))
  done
  grep '^mallocs ' "$log" | tail -n 1 | sed -E 's/^mallocs ([0-9]+)$/\1/'
}

# The answer ours gives to each request of the load, as the generator sends
# it (in a session), is what the bare server answers.
answer_of() {
  local port=$1 method=$2 session
  session=$(curl -sf -D - -o /dev/null "http://127.0.0.1:$port/mcp" -H 'content-type: application/json' \
    -H 'accept: application/json, text/event-stream' \
    -d '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"load","version":"1"}}}' |
    tr -d '\r' | sed -n -E 's/^mcp-session-id: (.*)$/\1/Ip')
  [ -n "$session" ] || fail "cannot open a session on tolvarine-server"
  curl -sf "http://127.0.0.1:$port/mcp" -H 'content-type: application/json' \
    -H 'accept: application/json, text/event-stream' -H "mcp-session-id: $session" \
    -H 'mcp-protocol-version: 2025-06-18' \
    -d "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"$method\"}"
}

workloads=(lists pings)
declare -A method=([lists]=tools/list [pings]=ping)

start ours "$server" --listen 127.0.0.1:0 --db "$workdir/tolvarine.db"
ours_pid=$started_pid
ours_port=$started_port
declare -A bare_port bare_pid
for workload in "${workloads[@]}"; do
  answer_of "$ours_port" "${method[$workload]}" >"$workdir/$workload.json" ||
    fail "cannot ask tolvarine-server for its ${method[$workload]} answer"
  start "bare-$workload" "$bare" "$workdir/$workload.json"
  bare_pid[$workload]=$started_pid
  bare_port[$workload]=$started_port
done

declare -A rps p99
for clients in 16 64; do
  for turn in 1 2; do
    for workload in "${workloads[@]}"; do
      for side in ours bare; do
        port=$ours_port
        [ "$side" = bare ] && port=${bare_port[$workload]}
        out=$(generate $((seconds + 120)) 127.0.0.1 "$port" /mcp "$workload" "$clients" "$seconds")
        key="$side-$workload-$clients"
        r=$(field rps "$out")
        if [ -z "${rps[$key]:-}" ] || [ "$r" -gt "${rps[$key]}" ]; then
          rps[$key]=$r
          p99[$key]=$(field p99_us "$out")
        fi
      done
    done
  done
done
kill "$ours_pid" 2>/dev/null || true
for workload in "${workloads[@]}"; do kill "${bare_pid[$workload]}" 2>/dev/null || true; done

# Allocations per request: the count over one run, divided by its requests.
declare -A per_request
count_run() {
  local key=$1 pid=$2 log=$3 port=$4 workload=$5 before after out
  before=$(mallocs "$pid" "$log")
  out=$(generate $((count_seconds + 120)) 127.0.0.1 "$port" /mcp "$workload" 16 "$count_seconds")
  after=$(mallocs "$pid" "$log")
  per_request[$key]=$(awk -v a="$before" -v b="$after" -v n="$(field requests "$out")" \
    'BEGIN {printf "%.1f", (b - a) / n}')
}
start ours-counted env LD_PRELOAD="$counter" "$server" --listen 127.0.0.1:0 --db "$workdir/counted.db"
counted_pid=$started_pid
counted_port=$started_port
counted_log=$started_log
for workload in "${workloads[@]}"; do
  count_run "ours-$workload" "$counted_pid" "$counted_log" "$counted_port" "$workload"
  start "bare-counted-$workload" env LD_PRELOAD="$counter" "$bare" "$workdir/$workload.json"
  count_run "bare-$workload" "$started_pid" "$started_log" "$started_port" "$workload"
done

ratio() { awk -v a="${rps[ours-$1-$2]}" -v b="${rps[bare-$1-$2]}" 'BEGIN {printf "%.2f", a / b}'; }
lower() { awk -v a="$1" -v b="$2" 'BEGIN {print (a < b ? a : b)}'; }
higher() { awk -v a="$1" -v b="$2" 'BEGIN {print (a > b ? a : b)}'; }
printf '%-11s %-8s %12s %12s %12s %12s %7s %13s %13s\n' request clients "ours req/s" "ours p99 us" \
  "bare req/s" "bare p99 us" ratio "ours mallocs" "bare mallocs"
for workload in "${workloads[@]}"; do
  for clients in 16 64; do
    ours_count="" bare_count=""
    if [ "$clients" -eq 16 ]; then
      ours_count=${per_request[ours-$workload]}
      bare_count=${per_request[bare-$workload]}
    fi
    printf '%-11s %-8s %12s %12s %12s %12s %7s %13s %13s\n' "${method[$workload]}" "$clients" \
      "${rps[ours-$workload-$clients]}" "${p99[ours-$workload-$clients]}" \
      "${rps[bare-$workload-$clients]}" "${p99[bare-$workload-$clients]}" \
      "$(ratio "$workload" "$clients")" "$ours_count" "$bare_count"
  done
done
for workload in "${workloads[@]}"; do
  echo "$workload answer: $(wc -c <"$workdir/$workload.json") bytes"
done
echo "bench transport-over-bare-16: $(lower "$(ratio lists 16)" "$(ratio pings 16)") (goal >= 0.8)"
echo "bench transport-over-bare-64: $(lower "$(ratio lists 64)" "$(ratio pings 64)") (goal >= 0.8)"
echo "bench mallocs-per-request: $(higher "${per_request[ours-lists]}" "${per_request[ours-pings]}") (goal <= 30)"
