#!/usr/bin/env bash
# The real server: tools/list through the full HTTP path with 16 keep-alive
# clients, against the TypeScript SDK server of the transport benchmark
# listing the very same tools (the same answer bytes), in the same run; then
# the start-up time of tolvarine-server from exec to its listening line on an
# existing database.
#
# The two servers take turns and each side's figure is the better of two
# turns, so that a burst of other work on the machine does not decide it.
# Every server started here is stopped when the script ends, however it ends.
set -euo pipefail
build=${TOLVARINE_BUILD:?set TOLVARINE_BUILD to the build folder}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
seconds=${SERVER_BENCH_SECONDS:-3}
generator="$build/bench/load_generator"
server="$build/server/tolvarine-server"
sdk_package="$here/../tests/e2e/node_modules/@modelcontextprotocol/sdk/package.json"

fail() {
  echo "server.sh: $*" >&2
  exit 1
}

for program in "$generator" "$server"; do
  [ -x "$program" ] || fail "$program is not built"
done
command -v node >/dev/null || fail "node is not installed (scripts/setup installs it)"
command -v curl >/dev/null || fail "curl is not installed"
[ -f "$sdk_package" ] || fail "the SDK package is missing (scripts/setup installs it)"

source "$(dirname "${BASH_SOURCE[0]}")/lib/server_runs.bash"

stop() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

db="$workdir/tolvarine.db"
start ours "$server" --listen 127.0.0.1:0 --db "$db"
ours_pid=$started_pid
ours_port=$started_port

# The reference lists what ours lists.
curl -sf "http://127.0.0.1:$ours_port/mcp" -H 'content-type: application/json' \
  -H 'accept: application/json, text/event-stream' \
  -d '{"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}}' >"$workdir/tools.json" ||
  fail "cannot list the tools of tolvarine-server"
start sdk node "$here/sdk_server.mjs" "$workdir/tools.json"
sdk_pid=$started_pid
sdk_port=$started_port

declare -A rps p99
for turn in 1 2; do
  for side in ours sdk; do
    port_var="${side}_port"
    out=$(generate $((seconds + 120)) 127.0.0.1 "${!port_var}" /mcp lists 16 "$seconds")
    r=$(field rps "$out")
    if [ -z "${rps[$side]:-}" ] || [ "$r" -gt "${rps[$side]}" ]; then
      rps[$side]=$r
      p99[$side]=$(field p99_us "$out")
    fi
  done
done
stop "$ours_pid"
stop "$sdk_pid"

# Start-up on the database the first server left: exec to the listening
# line, the median of seven starts.
startup_us() {
  local begin end line
  begin=$(date +%s%N)
  coproc STARTED { exec "$server" --listen 127.0.0.1:0 --db "$db" 2>&1; }
  local started=$STARTED_PID
  pids+=("$started")
  read -r -t 30 line <&"${STARTED[0]}" || line=""
  end=$(date +%s%N)
  stop "$started"
  [[ $line == "listening on "* ]] || fail "tolvarine-server did not start: $line"
  echo $(((end - begin) / 1000))
}
samples=()
for _ in 1 2 3 4 5 6 7; do samples+=("$(startup_us)"); done
median_us=$(printf '%s\n' "${samples[@]}" | sort -n | sed -n 4p)

printf '%-10s %12s %12s\n' server "list req/s" "p99 us"
printf '%-10s %12s %12s\n' ours "${rps[ours]}" "${p99[ours]}"
printf '%-10s %12s %12s\n' sdk "${rps[sdk]}" "${p99[sdk]}"
echo "tools/list answer: $(wc -c <"$workdir/tools.json") bytes"
echo "bench server-list-ratio-16: $(awk -v a="${rps[ours]}" -v b="${rps[sdk]}" 'BEGIN {printf "%.1f", a / b}') (goal >= 10)"
echo "bench server-start-up-ms: $(awk -v u="$median_us" 'BEGIN {printf "%.1f", u / 1000}') (no goal)"
