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
source "$(dirname "$0")/../tun_netns.sh"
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

tun_netns tb 10.231.0
start_sink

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
