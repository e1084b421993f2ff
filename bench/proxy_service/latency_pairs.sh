#!/usr/bin/env bash
# The round-trip test of the shared harness (bench.py --only d: 20,000 64-byte ping-pongs on
# one connection, after the same through no proxy) against "proxyd serve" with the sink by a
# direct rule and against the local port with its direct handler (local_port_bench), both
# running side by side, in alternating pairs (the order swapped every pair), so that both
# sides see the same state of the machine. Prints every run, the medians and each pair's
# difference.
# usage: bench/proxy_service/latency_pairs.sh [--pairs N] [--out DIR]
# Needs the Release build of run.sh. Pin it as run.sh: taskset -c 6,7 ...
set -euo pipefail
source "$(dirname "$0")/../local_port.sh"
PROXYD=${ORVO_PROXYD_BIN:-$ROOT/build/bench/src/cmd/proxyd/proxyd}
HERE=$(cd "$(dirname "$0")" && pwd)

PAIRS=10
OUT=""
while [ $# -gt 0 ]; do
  case "$1" in
    --pairs) PAIRS=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -x "$PROXYD" ] || { echo "missing $PROXYD (see run.sh)" >&2; exit 1; }
[ -x "$BIN" ] || { echo "missing $BIN (see run.sh)" >&2; exit 1; }
[ -n "$OUT" ] || OUT=$(mktemp -d)
mkdir -p "$OUT"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)" | tee "$OUT/load.txt" >&2

rm -rf "$OUT/proxyd.data"
python3 "$HERE/serve_proxyd.py" "$PROXYD" "$OUT/proxyd.data" --direct \
  > "$OUT/proxyd.addr" 2> "$OUT/proxyd.log" &
DRIVER_PID=$!
"$BIN" --listen 127.0.0.1:0 > "$OUT/local.addr" 2> "$OUT/local.log" &
LPID=$!
stop_all() {
  kill "$DRIVER_PID" "$LPID" 2>/dev/null || true
  wait "$DRIVER_PID" "$LPID" 2>/dev/null || true
}
trap stop_all EXIT
for _ in $(seq 300); do
  [ -s "$OUT/proxyd.addr" ] && [ -s "$OUT/local.addr" ] && break
  kill -0 "$DRIVER_PID" 2>/dev/null || break
  sleep 0.1
done
line=$(head -n1 "$OUT/proxyd.addr")
[ -n "$line" ] || { echo "proxyd did not open its port; see $OUT/proxyd.log" >&2; exit 1; }
ENGINE=${line% *}
LOCAL=$(head -n1 "$OUT/local.addr")
[ -n "$LOCAL" ] || { echo "local_port_bench did not start; see $OUT/local.log" >&2; exit 1; }

for i in $(seq "$PAIRS"); do
  order="engine local"
  [ $((i % 2)) -eq 0 ] && order="local engine"
  for side in $order; do
    addr=$ENGINE
    [ "$side" = local ] && addr=$LOCAL
    python3 "$HARNESS/bench.py" --socks5 "$addr" --only d --label "$side" \
      --json "$OUT/$side-$i.json" > /dev/null
  done
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)" | tee -a "$OUT/load.txt" >&2
echo "results: $OUT" >&2

python3 - "$OUT" "$PAIRS" <<'EOF'
import json, statistics, sys

out, pairs = sys.argv[1], int(sys.argv[2])
runs = {side: [json.load(open(f"{out}/{side}-{i}.json")) for i in range(1, pairs + 1)]
        for side in ("engine", "local")}

def figures(r):
    p50, ref = r["latency"]["rtt_p50_us"], r["latency_direct"]["rtt_p50_us"]
    return {"p50": p50, "p99": r["latency"]["rtt_p99_us"], "direct": ref, "added": p50 - ref}

rows = {side: [figures(r) for r in rs] for side, rs in runs.items()}
print("| pair | proxyd p50 | proxyd direct | proxyd added | local port p50 | local port direct "
      "| local port added |")
print("|---:|---:|---:|---:|---:|---:|---:|")
for i, (e, l) in enumerate(zip(rows["engine"], rows["local"]), 1):
    print("| %d | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f |"
          % (i, e["p50"], e["direct"], e["added"], l["p50"], l["direct"], l["added"]))
print()
for key in ("p50", "p99", "direct", "added"):
    e = statistics.median(x[key] for x in rows["engine"])
    l = statistics.median(x[key] for x in rows["local"])
    print("median %-6s proxyd %6.1f µs, local port %6.1f µs: %.2fx" % (key, e, l, e / l))
diff = [e["p50"] - l["p50"] for e, l in zip(rows["engine"], rows["local"])]
print("pairs: proxyd's p50 minus the local port's, median %.1f µs; proxyd slower in %d of %d"
      % (statistics.median(diff), sum(d > 0 for d in diff), len(diff)))
EOF
