#!/usr/bin/env bash
# The TUN capture end to end, in network namespaces this script makes (root): an
# application namespace whose default route leaves through a veth to a peer namespace that
# holds the harness's sink. The harness (bench.py --direct) runs in the application
# namespace twice in one run: straight through the veth, then with tun_relay capturing
# every connection into its TUN device and relaying it through the veth with marked sockets.
# usage: bench/proxy_tun/run_tun.sh [--quick] [--out DIR] [--only LIST] [--mtu N]
# Needs a Release build:
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVO_TESTS=OFF \
#     -DORVO_WERROR=OFF
#   ninja -C build/bench tun_relay
set -euo pipefail
source "$(dirname "$0")/../local_port.sh"
RELAY=${ORVO_TUN_RELAY_BIN:-$ROOT/build/bench/bench/proxy_tun/tun_relay}

QUICK=()
ONLY=()
OUT=""
MTU=()
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) QUICK=(--quick); shift ;;
    --out) OUT=$2; shift 2 ;;
    --only) ONLY=(--only "$2"); shift 2 ;;
    --mtu) MTU=(--mtu "$2"); shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -x "$RELAY" ] || { echo "missing $RELAY (see the usage above)" >&2; exit 1; }
[ -n "$OUT" ] || OUT=$(mktemp -d)
mkdir -p "$OUT"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

APP=orvo-tb-app-$$
PEER=orvo-tb-peer-$$
SINK_PID=""
RELAY_PID=""
cleanup() {
  set +e  # a stopped program's status must not end the cleanup before the namespaces go
  for pid in "$RELAY_PID" "$SINK_PID"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  ip netns del "$APP" 2>/dev/null
  ip netns del "$PEER" 2>/dev/null
}
trap cleanup EXIT

ip netns add "$APP"
ip netns add "$PEER"
ip link add tb-app type veth peer name tb-peer
ip link set tb-app netns "$APP"
ip link set tb-peer netns "$PEER"
ip -n "$APP" addr add 10.231.0.1/24 dev tb-app
ip -n "$PEER" addr add 10.231.0.2/24 dev tb-peer
for ns in "$APP" "$PEER"; do ip -n "$ns" link set lo up; done
ip -n "$APP" link set tb-app up
ip -n "$PEER" link set tb-peer up
ip -n "$APP" route add default via 10.231.0.2 dev tb-app
# The sink's address lies beyond the application's own subnet: the default route reaches it,
# and the tunnel's routes take it over while tun_relay runs.
ip -n "$PEER" addr add 203.0.113.7/32 dev lo
# The application namespace's ephemeral ports are its own; connection runs recycle them fast.
ip netns exec "$APP" sysctl -qw net.ipv4.tcp_tw_reuse=1

# The harness's programs, built once into its build folder.
python3 - "$HARNESS" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
import bench
bench.build()
PY
SINKSRC=$(python3 - "$HARNESS" <<'PY'
import os, sys
sys.path.insert(0, sys.argv[1])
import bench
print(os.path.join(bench.BUILD, "sinksrc"))
PY
)
ip netns exec "$PEER" "$SINKSRC" -a 203.0.113.7 -p 19000 -n 16 -t 4 > "$OUT/sink.log" 2>&1 &
SINK_PID=$!
for _ in $(seq 50); do grep -q listening "$OUT/sink.log" && break; sleep 0.1; done

run_harness() {
  local label=$1
  shift
  ip netns exec "$APP" python3 "$HARNESS/bench.py" --direct --sink 203.0.113.7:19000 \
    --no-src-spread --label "$label" --json "$OUT/$label.json" "${QUICK[@]}" "${ONLY[@]}" "$@" \
    > "$OUT/$label.out" 2>&1 || { echo "harness failed for $label:" >&2; cat "$OUT/$label.out" >&2; }
}

run_harness direct-veth
ip netns exec "$APP" "$RELAY" --phys tb-app "${MTU[@]}" > "$OUT/relay.out" 2> "$OUT/relay.log" &
RELAY_PID=$!
for _ in $(seq 100); do grep -q ready "$OUT/relay.out" && break; sleep 0.1; done
grep -q ready "$OUT/relay.out" || { echo "tun_relay did not start:" >&2; cat "$OUT/relay.log" >&2; exit 1; }
run_harness tun-relay --pid "$RELAY_PID"
kill "$RELAY_PID"
wait "$RELAY_PID" || true
RELAY_PID=""
cat "$OUT/relay.log" >&2

python3 "$HARNESS/bench.py" --table "$OUT/direct-veth.json" "$OUT/tun-relay.json"
