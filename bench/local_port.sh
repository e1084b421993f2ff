# Sourced by the run scripts that measure local_port_bench with the shared proxy harness:
# sets ROOT (the repository), HARNESS (../shared/bench beside it, or ORVO_BENCH_HARNESS)
# and BIN (build/bench's local_port_bench, or ORVO_LOCAL_PORT_BIN).
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
HARNESS=${ORVO_BENCH_HARNESS:-}
for h in "$ROOT/../shared/bench" "$ROOT/../../shared/bench"; do
  if [ -z "$HARNESS" ] && [ -x "$h/peers.sh" ]; then HARNESS=$(cd "$h" && pwd); fi
done
[ -n "$HARNESS" ] || { echo "no benchmark harness; set ORVO_BENCH_HARNESS" >&2; exit 1; }
BIN=${ORVO_LOCAL_PORT_BIN:-$ROOT/build/bench/bench/proxy_inbound/local_port_bench}
