#!/usr/bin/env bash
# Requests per second and p99 latency of a trivial tool call through the full
# HTTP path, 1, 16 and 64 keep-alive clients, against our transport (the test
# server) and, in the same run, a minimal stateful server written with the
# TypeScript SDK, a figure without a goal now that the limit of our own
# stack is the reference (over_bare.sh); then the resident memory of 10,000
# idle sessions.
#
# The two servers take turns, and the 16-client figure is the better of two
# turns on each side, so that a burst of other work on
# the machine does not decide it. Every server started here is stopped when
# the script ends, however it ends.
set -euo pipefail
build=${TOLVARINE_BUILD:?set TOLVARINE_BUILD to the build folder}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
seconds=${TRANSPORT_BENCH_SECONDS:-3}
generator="$build/bench/load_generator"
ours_server="$build/server/transport_test_server"
sdk_package="$here/../tests/e2e/node_modules/@modelcontextprotocol/sdk/package.json"

fail() {
  echo "transport.sh: $*" >&2
  exit 1
}

for program in "$generator" "$ours_server"; do
  [ -x "$program" ] || fail "$program is not built"
done
command -v node >/dev/null || fail "node is not installed (scripts/setup installs it)"
[ -f "$sdk_package" ] || fail "the SDK package is missing (scripts/setup installs it)"

source "$(dirname "${BASH_SOURCE[0]}")/lib/server_runs.bash"
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

start ours "$ours_server" 127.0.0.1:0
ours_pid=$started_pid
ours_port=$started_port
start sdk node "$here/sdk_server.mjs"
sdk_port=$started_port

declare -A rps p99
for clients in 1 16 64; do
  turns=1
  [ "$clients" -eq 16 ] && turns=2
  for ((turn = 1; turn <= turns; turn++)); do
    for side in ours sdk; do
      port_var="${side}_port"
      out=$(generate $((seconds + 120)) 127.0.0.1 "${!port_var}" /mcp calls "$clients" "$seconds")
      r=$(field rps "$out")
      if [ -z "${rps[$side-$clients]:-}" ] || [ "$r" -gt "${rps[$side-$clients]}" ]; then
        rps[$side-$clients]=$r
        p99[$side-$clients]=$(field p99_us "$out")
      fi
    done
  done
done

before=$(rss_kib "$ours_pid")
generate 600 127.0.0.1 "$ours_port" /mcp sessions 10000 >/dev/null
after=$(rss_kib "$ours_pid")

ratio() { awk -v a="${rps[ours-$1]}" -v b="${rps[sdk-$1]}" 'BEGIN {printf "%.1f", a / b}'; }
printf '%-8s %12s %12s %12s %12s %8s\n' clients "ours req/s" "ours p99 us" "sdk req/s" "sdk p99 us" ratio
for clients in 1 16 64; do
  printf '%-8s %12s %12s %12s %12s %8s\n' "$clients" "${rps[ours-$clients]}" "${p99[ours-$clients]}" \
    "${rps[sdk-$clients]}" "${p99[sdk-$clients]}" "$(ratio "$clients")"
done
echo "ours resident memory: ${before} KiB before, ${after} KiB after 10000 idle sessions"
echo "bench transport-throughput-ratio-16: $(ratio 16) (no goal)"
echo "bench idle-session-kib: $(awk -v a="$before" -v b="$after" 'BEGIN {printf "%.2f", (b - a) / 10000}') (goal <= 16)"
