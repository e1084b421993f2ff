#!/usr/bin/env bash
# The local proxy port beside the peers of the shared harness, in one run: the peers first
# (peers.sh, with its direct reference), then the local port with a direct handler through
# SOCKS5 and through HTTP CONNECT, then one table of every row.
# usage: bench/proxy_inbound/run.sh [--quick] [--out DIR] [--only LIST] [--loops N]
#        [--peers "direct microsocks dante tinyproxy v2ray haproxy-tcp"] [--no-peers]
# Needs a Release build:
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVO_TESTS=OFF
#   ninja -C build/bench local_port_bench
# The harness is ../shared/bench beside the repository (or ORVO_BENCH_HARNESS); the
# program is build/bench's (or ORVO_LOCAL_PORT_BIN).
set -euo pipefail
source "$(dirname "$0")/../local_port.sh"

QUICK=()
ONLY=()
OUT=""
LOOPS=0
PEERS="direct microsocks dante tinyproxy v2ray haproxy-tcp"
RUN_PEERS=1
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) QUICK=(--quick); shift ;;
    --out) OUT=$2; shift 2 ;;
    --only) ONLY=(--only "$2"); shift 2 ;;
    --loops) LOOPS=$2; shift 2 ;;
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

# The program listens on a free port and prints it.
"$BIN" --listen 127.0.0.1:0 --loops "$LOOPS" > "$OUT/local-port.addr" 2> "$OUT/local-port.log" &
LPID=$!
trap 'kill "$LPID" 2>/dev/null || true; wait "$LPID" 2>/dev/null || true' EXIT
ADDR=""
for _ in $(seq 100); do
  ADDR=$(head -n1 "$OUT/local-port.addr")
  [ -n "$ADDR" ] && break
  sleep 0.1
done
[ -n "$ADDR" ] || { echo "local_port_bench did not start; see $OUT/local-port.log" >&2; exit 1; }
python3 "$HARNESS/bench.py" --socks5 "$ADDR" --pid "$LPID" "${QUICK[@]}" "${ONLY[@]}" \
  --label "orvo local port (direct handler)" --json "$OUT/05-orvo.json" >&2
python3 "$HARNESS/bench.py" --http "$ADDR" --pid "$LPID" "${QUICK[@]}" "${ONLY[@]}" \
  --label "orvo local port, HTTP CONNECT (direct handler)" --json "$OUT/06-orvo-http.json" >&2
kill "$LPID"
wait "$LPID" 2>/dev/null || true
trap - EXIT

echo "results: $OUT" >&2
python3 "$HARNESS/bench.py" --table "$OUT"/*.json
