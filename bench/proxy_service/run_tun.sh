#!/usr/bin/env bash
# The service's TUN capture end to end, in network namespaces this script makes (root): an
# application namespace whose default route leaves through a veth to a peer namespace that
# holds the harness's sink. The harness (bench.py --direct) runs in the application
# namespace twice in one run: with proxyd's service capturing nothing ("off"), then with the
# service in the capture mode "tun" and its default direct rule, every connection carried
# by the engine through its TUN device and out through the veth; then dns_flood.py asks the
# tunnel's DNS address for 50,000 distinct names (placeholder answers a second).
# The service runs as "proxyd service run" with /var/lib, /var/log and /run made private
# to it (a mount namespace over a folder of the run), so the machine's own are untouched.
# With --perf N, perf records the service's stacks for N seconds from the start of the
# capture's harness run (perf.data, and the flat profile perf.txt, in the output folder).
# With --udp N, udp_burst.py then opens N new UDP flows through the capture to an echo in
# the peer namespace and reports flows a second, the service's memory a flow while they are
# idle and its memory 120 s after they timed out (udp.out); --udp-only runs that alone.
# With --ping-burst, neither harness run nor the 50,000 names: the capture's service
# instead has ping_burst.py use up its placeholder range and ask 1,500 further new names
# while the tunnel's DNS address is pinged every 2 ms (ping_burst.out in the output folder).
# usage: bench/proxy_service/run_tun.sh [--quick] [--out DIR] [--only LIST] [--perf N]
#        [--udp N [--udp-only]] [--ping-burst]
# Needs a Release build:
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVO_TESTS=OFF \
#     -DORVO_WERROR=OFF
#   ninja -C build/bench proxyd
set -euo pipefail
source "$(dirname "$0")/../local_port.sh"
source "$(dirname "$0")/../tun_netns.sh"
PROXYD=${ORVO_PROXYD_BIN:-$ROOT/build/bench/src/cmd/proxyd/proxyd}
HERE=$(cd "$(dirname "$0")" && pwd)

QUICK=()
ONLY=()
OUT=""
PERF=""
UDP=0
UDP_ONLY=""
PING_BURST=""
while [ $# -gt 0 ]; do
  case "$1" in
    --udp) UDP=$2; shift 2 ;;
    --udp-only) UDP_ONLY=1; shift ;;
    --quick) QUICK=(--quick); shift ;;
    --out) OUT=$2; shift 2 ;;
    --only) ONLY=(--only "$2"); shift 2 ;;
    --perf) PERF=$2; shift 2 ;;
    --ping-burst) PING_BURST=1; shift ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -x "$PROXYD" ] || { echo "missing $PROXYD (see the usage above)" >&2; exit 1; }
[ -n "$OUT" ] || OUT=$(mktemp -d)
mkdir -p "$OUT"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)" | tee "$OUT/load.txt" >&2

APP=orvo-ts-app-$$
PEER=orvo-ts-peer-$$
SINK_PID=""
SVC_PID=""
stop_service() {
  [ -n "$SVC_PID" ] || return 0
  kill "$SVC_PID" 2>/dev/null
  wait "$SVC_PID" 2>/dev/null
  SVC_PID=""
}
cleanup() {
  set +e  # a stopped program's status must not end the cleanup before the namespaces go
  stop_service
  if [ -n "$SINK_PID" ]; then kill "$SINK_PID" 2>/dev/null; wait "$SINK_PID" 2>/dev/null; fi
  ip netns del "$APP" 2>/dev/null
  ip netns del "$PEER" 2>/dev/null
}
trap cleanup EXIT

tun_netns ts 10.232.0
start_sink

# The service in the application namespace; its pid (the exec chain keeps it) in SVC_PID.
PLACE="$OUT/place"
mkdir -p "$PLACE/lib" "$PLACE/log"
start_service() {
  ip netns exec "$APP" unshare -m bash -c "
    mount --make-rprivate /
    mount --bind '$PLACE/lib' /var/lib
    mount --bind '$PLACE/log' /var/log
    mount -t tmpfs none /run
    exec '$PROXYD' service run" >> "$OUT/service.log" 2>&1 &
  SVC_PID=$!
  for _ in $(seq 300); do grep -q "listening on" "$OUT/service.log" && break; sleep 0.1; done
  grep -q "listening on" "$OUT/service.log" || { echo "the service did not start:" >&2; cat "$OUT/service.log" >&2; exit 1; }
}
profile() { ls "$PLACE"/lib/*/profiles/Default.json; }

# Capture off: the same veth, the service idle beside it (the service runs once first in
# any case: it writes the profile the capture is turned on in).
start_service
[ -n "$UDP_ONLY$PING_BURST" ] || run_harness service-off --pid "$SVC_PID"
stop_service
python3 - "$(profile)" <<'PY'
import json, sys
p = json.load(open(sys.argv[1]))
p["options"]["mode"] = "tun"
json.dump(p, open(sys.argv[1], "w"))
PY
start_service
for _ in $(seq 100); do ip -n "$APP" link show velproxy0 >/dev/null 2>&1 && break; sleep 0.1; done
ip -n "$APP" link show velproxy0 >/dev/null 2>&1 || { echo "no TUN device:" >&2; cat "$OUT/service.log" >&2; exit 1; }
if [ -n "$PING_BURST" ]; then
  ip netns exec "$APP" python3 "$HERE/ping_burst.py" 198.18.0.2 > "$OUT/ping_burst.out" 2>&1 ||
    echo "ping_burst failed" >&2
  stop_service
  echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$OUT/load.txt" >&2
  cat "$OUT/ping_burst.out"
  exit 0
fi
PERF_PID=""
if [ -n "$PERF" ]; then
  perf record -F 999 -g -p "$SVC_PID" -o "$OUT/perf.data" -- sleep "$PERF" 2> "$OUT/perf.log" &
  PERF_PID=$!
fi
[ -n "$UDP_ONLY" ] || run_harness service-tun --pid "$SVC_PID"
if [ -n "$PERF_PID" ]; then
  wait "$PERF_PID" || true
  perf report -i "$OUT/perf.data" --no-children --sort dso,sym -g none --percent-limit 0.3 \
    --stdio > "$OUT/perf.txt" 2>/dev/null || true
fi
# Placeholder answers through the tunnel's DNS address, distinct names each.
if [ -z "$UDP_ONLY" ]; then
  ip netns exec "$APP" python3 "$HERE/dns_flood.py" 198.18.0.2 --count 50000 > "$OUT/dns.out" 2>&1 ||
    echo "dns_flood failed: $(cat "$OUT/dns.out")" >&2
fi
# New UDP flows through the capture to an echo beside the sink; the flows end in the
# service 60 s after their echo, and its memory is read 120 s after that.
if [ "$UDP" -gt 0 ]; then
  ip netns exec "$PEER" python3 "$HERE/udp_burst.py" serve 203.0.113.7 19100 > "$OUT/udp_echo.log" 2>&1 &
  ECHO_PID=$!
  for _ in $(seq 50); do grep -q listening "$OUT/udp_echo.log" && break; sleep 0.1; done
  ip -n "$APP" -s link show velproxy0 > "$OUT/udp_link_before.txt"
  echo "load average before the UDP burst: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$OUT/load.txt" >&2
  ip netns exec "$APP" python3 "$HERE/udp_burst.py" burst 203.0.113.7 19100 --flows "$UDP" \
    --pid "$SVC_PID" --device velproxy0 --after 185 | tee "$OUT/udp.out" >&2
  ip -n "$APP" -s link show velproxy0 > "$OUT/udp_link_after.txt"
  kill "$ECHO_PID" 2>/dev/null; wait "$ECHO_PID" 2>/dev/null || true
fi
stop_service

echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$OUT/load.txt" >&2
echo "results: $OUT" >&2
if [ -z "$UDP_ONLY" ]; then
  python3 "$HARNESS/bench.py" --table "$OUT/service-off.json" "$OUT/service-tun.json"
  echo "placeholder answers through 198.18.0.2: $(cat "$OUT/dns.out")"
fi
[ "$UDP" -eq 0 ] || cat "$OUT/udp.out"
