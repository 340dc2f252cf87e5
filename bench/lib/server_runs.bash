# Shared by the benchmark scripts that run servers and the load generator.
# The sourcing script defines fail() and $generator first. Every server
# started with start() is stopped when the script ends, however it ends.

workdir=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Starts a server that prints "listening on http://127.0.0.1:{port}/mcp";
# leaves its pid in $started_pid, its port in $started_port and its log in
# $started_log.
start() {
  local name=$1
  shift
  started_log="$workdir/$name.log"
  "$@" >"$started_log" 2>&1 &
  started_pid=$!
  pids+=("$started_pid")
  local waited=0 line=""
  while :; do
    line=$(grep -m1 -E '^listening on http://127\.0\.0\.1:[0-9]+/mcp$' "$started_log" || true)
    [ -n "$line" ] && break
    kill -0 "$started_pid" 2>/dev/null || fail "$name exited before listening: $(cat "$started_log")"
    [ "$waited" -lt 300 ] || fail "$name did not start listening within 30 s"
    sleep 0.1
    waited=$((waited + 1))
  done
  started_port=$(sed -E 's#^listening on http://127\.0\.0\.1:([0-9]+)/mcp$#\1#' <<<"$line")
}

# Runs the generator within `bound` seconds, so that a server that stops
# answering fails the run instead of hanging it.
generate() {
  local bound=$1 out
  shift
  if ! out=$(timeout "$bound" "$generator" "$@" 2>&1); then
    fail "load generator failed: $out"
  fi
  echo "$out"
}
field() { sed -E "s/.*$1=([0-9]+).*/\1/" <<<"$2"; }
