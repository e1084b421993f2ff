#!/usr/bin/env bash
# The local proxy port beside the peers of the shared harness, in one run: the peers first
# (peers.sh, with its direct reference), then the local port with a direct handler through
# SOCKS5 and through HTTP CONNECT, then one table of every row.
# usage: bench/proxy_inbound/run.sh [--quick] [--out DIR] [--only LIST] [--sink-port N] [--loops N] [--copy-too]
#        [--engine-too] [--peers "direct microsocks dante tinyproxy v2ray haproxy-tcp"]
#        [--no-peers]
# --engine-too adds the port with the routing engine as its handler (200 rules, a rule set
# of 100,000 names, the direct default rule), untracked as by default and tracked.
# Needs a Release build:
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVO_TESTS=OFF \
#     -DORVO_WERROR=OFF
#   ninja -C build/bench local_port_bench
# The harness is ../shared/bench beside the repository (or ORVO_BENCH_HARNESS); the
# program is build/bench's (or ORVO_LOCAL_PORT_BIN).
# --sink-port N: the first port of the sink that the harness starts for this script's own rows
# (its default, 19000, may be held by another run on the machine).
set -euo pipefail
source "$(dirname "$0")/../local_port.sh"

QUICK=()
ONLY=()
SINK_PORT=()
OUT=""
LOOPS=0
PEERS="direct microsocks dante tinyproxy v2ray haproxy-tcp"
RUN_PEERS=1
COPY_TOO=""
ENGINE_TOO=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) QUICK=(--quick); shift ;;
    --out) OUT=$2; shift 2 ;;
    --only) ONLY=(--only "$2"); shift 2 ;;
    --sink-port) SINK_PORT=(--sink-port "$2"); shift 2 ;;
    --loops) LOOPS=$2; shift 2 ;;
    --copy-too) COPY_TOO=1; shift ;;
    --engine-too) ENGINE_TOO=1; shift ;;
    --peers) PEERS=$2; shift 2 ;;
    --no-peers) RUN_PEERS=""; shift ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -x "$BIN" ] || { echo "missing $BIN (see the usage above)" >&2; exit 1; }
[ -n "$OUT" ] || OUT=$(mktemp -d)
mkdir -p "$OUT"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

if [ -n "$RUN_PEERS" ]; then
  "$HARNESS/peers.sh" --out "$OUT" --peers "$PEERS" "${QUICK[@]}" "${ONLY[@]}" >&2 ||
    echo "peers.sh failed; the rows it finished stay" >&2
fi

# One row of the local port: run ROW_NAME LABEL [program flags]. The program listens on a
# free port and prints it.
row() {
  local name=$1 label=$2
  shift 2
  "$BIN" --listen 127.0.0.1:0 --loops "$LOOPS" "$@" > "$OUT/$name.addr" 2> "$OUT/$name.log" &
  LPID=$!
  local addr=""
  for _ in $(seq 100); do
    addr=$(head -n1 "$OUT/$name.addr")
    [ -n "$addr" ] && break
    sleep 0.1
  done
  [ -n "$addr" ] || { echo "local_port_bench did not start; see $OUT/$name.log" >&2; exit 1; }
  python3 "$HARNESS/bench.py" --socks5 "$addr" --pid "$LPID" "${QUICK[@]}" "${ONLY[@]}" "${SINK_PORT[@]}" \
    --label "$label" --json "$OUT/$name.json" >&2
  if [ -n "$HTTP_TOO" ]; then
    python3 "$HARNESS/bench.py" --http "$addr" --pid "$LPID" "${QUICK[@]}" "${ONLY[@]}" "${SINK_PORT[@]}" \
      --label "orvo local port, HTTP CONNECT (direct handler)" --json "$OUT/06-orvo-http.json" >&2
  fi
  kill "$LPID"
  wait "$LPID" 2>/dev/null || true
  LPID=""
}
LPID=""
trap '[ -z "$LPID" ] || { kill "$LPID" 2>/dev/null; wait "$LPID" 2>/dev/null; } || true' EXIT
HTTP_TOO=1 row 05-orvo "orvo local port (direct handler)"
if [ -n "$COPY_TOO" ]; then
  HTTP_TOO="" row 07-orvo-copy "orvo local port (direct handler), copying as on macOS" --copy
fi
if [ -n "$ENGINE_TOO" ]; then
  HTTP_TOO="" row 08-orvo-engine "orvo local port (engine: 200 rules, direct)" --engine
  HTTP_TOO="" row 09-orvo-engine-tracked "orvo local port (engine: 200 rules, direct, tracked)" \
    --engine --handle-direct
fi

echo "results: $OUT" >&2
python3 "$HARNESS/bench.py" --table "$OUT"/*.json
