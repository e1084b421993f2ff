#!/usr/bin/env bash
# The whole engine under the shared proxy harness, in one run: the peers first (peers.sh,
# with its direct reference and microsocks alone), then the child engine ("proxyd serve",
# driven by serve_proxyd.py) through its local port with a profile that sends the sink
# directly and one that sends it through microsocks, then, when a local_port_bench is
# built, the local port with its direct handler for the ratio; then one table of every row.
# With --uncached (as root), one more row of the direct rule with proxyd started without
# CAP_NET_ADMIN, so that its process lookup hears no process events and keeps nothing, as
# the child engine run by a user does.
# usage: bench/proxy_service/run.sh [--quick] [--out DIR] [--only LIST] [--sink-port N] [--no-peers]
#        [--no-local-port] [--peers "direct microsocks"] [--uncached]
# Needs a Release build:
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVO_TESTS=OFF \
#     -DORVO_WERROR=OFF
#   ninja -C build/bench proxyd local_port_bench
# The harness is ../shared/bench beside the repository (or ORVO_BENCH_HARNESS); the
# programs are build/bench's (or ORVO_PROXYD_BIN and ORVO_LOCAL_PORT_BIN).
# --sink-port N: the first port of the sink that the harness starts for this script's own rows
# (its default, 19000, may be held by another run on the machine).
set -euo pipefail
source "$(dirname "$0")/../local_port.sh"
PROXYD=${ORVO_PROXYD_BIN:-$ROOT/build/bench/src/cmd/proxyd/proxyd}
HERE=$(cd "$(dirname "$0")" && pwd)

QUICK=()
ONLY=()
SINK_PORT=()
OUT=""
PEERS="direct microsocks"
RUN_PEERS=1
LOCAL_PORT=1
UNCACHED=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) QUICK=(--quick); shift ;;
    --out) OUT=$2; shift 2 ;;
    --only) ONLY=(--only "$2"); shift 2 ;;
    --sink-port) SINK_PORT=(--sink-port "$2"); shift 2 ;;
    --peers) PEERS=$2; shift 2 ;;
    --no-peers) RUN_PEERS=""; shift ;;
    --no-local-port) LOCAL_PORT=""; shift ;;
    --uncached) UNCACHED=1; shift ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -x "$PROXYD" ] || { echo "missing $PROXYD (see the usage above)" >&2; exit 1; }
command -v microsocks >/dev/null || { echo "missing microsocks (apt-get install microsocks)" >&2; exit 1; }
[ -n "$OUT" ] || OUT=$(mktemp -d)
mkdir -p "$OUT"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)" | tee "$OUT/load.txt" >&2

if [ -n "$RUN_PEERS" ]; then
  "$HARNESS/peers.sh" --out "$OUT" --peers "$PEERS" "${QUICK[@]}" "${ONLY[@]}" >&2 ||
    echo "peers.sh failed; the rows it finished stay" >&2
fi

DRIVER_PID=""
MS_PID=""
stop_all() {
  if [ -n "$DRIVER_PID" ]; then kill "$DRIVER_PID" 2>/dev/null || true; wait "$DRIVER_PID" 2>/dev/null || true; fi
  if [ -n "$MS_PID" ]; then kill "$MS_PID" 2>/dev/null || true; wait "$MS_PID" 2>/dev/null || true; fi
  DRIVER_PID=""
  MS_PID=""
}
trap stop_all EXIT

# One row of the engine: engine_row NAME LABEL (--direct | --via-microsocks HOST:PORT),
# started through the command in WRAP when set.
WRAP=()
engine_row() {
  local name=$1 label=$2
  shift 2
  rm -rf "$OUT/$name.data"
  "${WRAP[@]}" python3 "$HERE/serve_proxyd.py" "$PROXYD" "$OUT/$name.data" "$@" \
    > "$OUT/$name.addr" 2> "$OUT/$name.log" &
  DRIVER_PID=$!
  local line=""
  for _ in $(seq 300); do
    line=$(head -n1 "$OUT/$name.addr")
    [ -n "$line" ] && break
    kill -0 "$DRIVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$line" ] || { echo "proxyd did not open its port; see $OUT/$name.log" >&2; exit 1; }
  local addr=${line% *} pid=${line#* }
  python3 "$HARNESS/bench.py" --socks5 "$addr" --pid "$pid" "${QUICK[@]}" "${ONLY[@]}" "${SINK_PORT[@]}" \
    --label "$label" --json "$OUT/$name.json" >&2
  kill "$DRIVER_PID"
  wait "$DRIVER_PID" 2>/dev/null || true
  DRIVER_PID=""
}

engine_row 50-proxyd-direct "proxyd serve, local port, sink by a direct rule" --direct
if [ -n "$UNCACHED" ]; then
  WRAP=(setpriv --inh-caps=-net_admin --bounding-set=-net_admin)
  engine_row 52-proxyd-direct-uncached \
    "proxyd serve, local port, sink by a direct rule, no process events (no CAP_NET_ADMIN)" --direct
  WRAP=()
fi

MS_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
microsocks -i 127.0.0.1 -p "$MS_PORT" > "$OUT/microsocks-behind-proxyd.log" 2>&1 &
MS_PID=$!
for _ in $(seq 100); do ss -Hltn "sport = :$MS_PORT" | grep -q . && break; sleep 0.1; done
engine_row 51-proxyd-microsocks "proxyd serve, local port, sink through microsocks (engine's memory only)" \
  --via-microsocks "127.0.0.1:$MS_PORT"
kill "$MS_PID"; wait "$MS_PID" 2>/dev/null || true; MS_PID=""

if [ -n "$LOCAL_PORT" ] && [ -x "$BIN" ]; then
  "$BIN" --listen 127.0.0.1:0 > "$OUT/05-orvo.addr" 2> "$OUT/05-orvo.log" &
  LPID=$!
  addr=""
  for _ in $(seq 100); do addr=$(head -n1 "$OUT/05-orvo.addr"); [ -n "$addr" ] && break; sleep 0.1; done
  python3 "$HARNESS/bench.py" --socks5 "$addr" --pid "$LPID" "${QUICK[@]}" "${ONLY[@]}" "${SINK_PORT[@]}" \
    --label "orvo local port (direct handler)" --json "$OUT/05-orvo.json" >&2
  kill "$LPID"; wait "$LPID" 2>/dev/null || true
fi

echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$OUT/load.txt" >&2
echo "results: $OUT" >&2
python3 "$HARNESS/bench.py" --table "$OUT"/*.json
