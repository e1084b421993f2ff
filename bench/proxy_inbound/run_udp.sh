#!/usr/bin/env bash
# DNS queries through the local port's SOCKS5 UDP association, against the same queries
# sent straight to the DNS server: the goal rate for a while, then rates stepped up until
# one loses answers, each way; one table of every row.
# usage: bench/proxy_inbound/run_udp.sh [--out DIR] [--seconds S] [--step-seconds S]
#        [--rates "20000 30000 ..."] [--loops N] [--dnsmasq]
# The DNS server is udp_load's responder (--serve); --dnsmasq adds the goal rows against
# dnsmasq (Debian's package), both ways, to show that server's own limit.
# Needs a Release build:
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVO_TESTS=OFF \
#     -DORVO_WERROR=OFF
#   ninja -C build/bench local_port_bench udp_load
# Programs: build/bench's (or ORVO_BENCH_BIN, the folder holding both).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BINDIR=${ORVO_BENCH_BIN:-$ROOT/build/bench/bench/proxy_inbound}
PORT_BIN=$BINDIR/local_port_bench
LOAD_BIN=$BINDIR/udp_load

OUT=""
SECONDS_GOAL=10
SECONDS_STEP=5
RATES="20000 30000 40000 50000 60000 80000 100000"
LOOPS=0
DNSMASQ=""
while [ $# -gt 0 ]; do
  case "$1" in
    --out) OUT=$2; shift 2 ;;
    --seconds) SECONDS_GOAL=$2; shift 2 ;;
    --step-seconds) SECONDS_STEP=$2; shift 2 ;;
    --rates) RATES=$2; shift 2 ;;
    --loops) LOOPS=$2; shift 2 ;;
    --dnsmasq) DNSMASQ=1; shift ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
for b in "$PORT_BIN" "$LOAD_BIN"; do
  [ -x "$b" ] || { echo "missing $b (see the usage above)" >&2; exit 1; }
done
[ -n "$OUT" ] || OUT=$(mktemp -d)
mkdir -p "$OUT"
ROWS=$OUT/rows.jsonl
: > "$ROWS"

PIDS=()
stop_all() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  PIDS=()
}
trap stop_all EXIT

# first_line FILE: waits for a program to print its address.
first_line() {
  local line=""
  for _ in $(seq 100); do
    line=$(head -n1 "$1" 2>/dev/null || true)
    [ -n "$line" ] && break
    sleep 0.1
  done
  [ -n "$line" ] || { echo "no address in $1" >&2; exit 1; }
  echo "$line"
}

"$LOAD_BIN" --serve 127.0.0.1:0 > "$OUT/responder.addr" 2> "$OUT/responder.log" &
PIDS+=($!)
DNS=$(first_line "$OUT/responder.addr")
"$PORT_BIN" --listen 127.0.0.1:0 --loops "$LOOPS" > "$OUT/port.addr" 2> "$OUT/port.log" &
PORT_PID=$!
PIDS+=("$PORT_PID")
PORT=$(first_line "$OUT/port.addr")

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
# row SERVER_LABEL SECONDS RATE [--socks ADDR]: one run, its JSON line kept with labels.
row() {
  local server=$1 secs=$2 rate=$3 dns=$4
  shift 4
  local line
  line=$("$LOAD_BIN" --dns "$dns" --rate "$rate" --seconds "$secs" "$@")
  local load
  load=$(cut -d' ' -f1 /proc/loadavg)
  line=$(python3 -c 'import json,sys; r=json.loads(sys.argv[1]); r["server"]=sys.argv[2]; r["load1"]=float(sys.argv[3]); print(json.dumps(r))' "$line" "$server" "$load")
  echo "$line" >> "$ROWS"
  echo "$line" >&2
  LAST_LOST=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["lost"])' "$line")
}

row responder "$SECONDS_GOAL" 20000 "$DNS"
row responder "$SECONDS_GOAL" 20000 "$DNS" --socks "$PORT"
# The highest rate without loss, each way: rates in turn until one loses.
for way in direct socks5; do
  for r in $RATES; do
    if [ "$way" = direct ]; then row responder "$SECONDS_STEP" "$r" "$DNS"
    else row responder "$SECONDS_STEP" "$r" "$DNS" --socks "$PORT"; fi
    [ "$LAST_LOST" = 0 ] || break
  done
done

if [ -n "$DNSMASQ" ]; then
  command -v dnsmasq > /dev/null || { echo "dnsmasq is not installed" >&2; exit 1; }
  DM_PORT=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  mkdir -p "$OUT/dnsmasq"
  chmod 755 "$OUT" "$OUT/dnsmasq"
  cat > "$OUT/dnsmasq/dnsmasq.conf" <<EOF
port=$DM_PORT
listen-address=127.0.0.1
bind-interfaces
no-resolv
no-hosts
no-poll
keep-in-foreground
log-facility=-
pid-file=$OUT/dnsmasq/dnsmasq.pid
user=nobody
group=nogroup
address=/bench.test/127.0.0.1
EOF
  dnsmasq -C "$OUT/dnsmasq/dnsmasq.conf" > "$OUT/dnsmasq/log" 2>&1 &
  PIDS+=($!)
  for _ in $(seq 100); do
    ss -Hlun "sport = :$DM_PORT" | grep -q . && break
    sleep 0.1
  done
  row dnsmasq "$SECONDS_GOAL" 20000 "127.0.0.1:$DM_PORT"
  row dnsmasq "$SECONDS_GOAL" 20000 "127.0.0.1:$DM_PORT" --socks "$PORT"
fi
LOAD_END=$(cut -d' ' -f1-3 /proc/loadavg)
# The port's CPU time over the whole run (user + system), from /proc.
PORT_CPU=$(awk '{printf "%.1f", ($14 + $15) / 100}' "/proc/$PORT_PID/stat" 2>/dev/null || echo "?")
stop_all

echo "results: $OUT (load average $LOAD_START at the start, $LOAD_END at the end;" \
  "local_port_bench used $PORT_CPU s of CPU)" >&2
python3 - "$ROWS" <<'EOF'
import json, sys
print("| server | through | rate asked/s | seconds | sent | answered | lost | achieved/s | p50 µs | p99 µs | p99.9 µs | max µs | drops by socket | load (1 min) |")
print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---:|")
for line in open(sys.argv[1]):
    r = json.loads(line)
    drops = ", ".join(f"{k} {v}" for k, v in r["drops"].items()) or "-"
    through = "association" if r["through"] == "socks5" else "direct"
    print(f'| {r["server"]} | {through} | {r["rate"]:.0f} | {r["seconds"]:.0f} | {r["sent"]} | '
          f'{r["answered"]} | {r["lost"]} | {r["achieved_rate"]:.0f} | {r["p50_us"]:.1f} | '
          f'{r["p99_us"]:.1f} | {r["p999_us"]:.1f} | {r["max_us"]:.1f} | {drops} | {r["load1"]:.1f} |')
EOF
