#!/usr/bin/env bash
# DNS queries through the local port's SOCKS5 UDP association, against the same queries
# sent straight to the DNS server: the goal rate (20,000 a second) for a while, then rates
# stepped up until one loses answers or the generator falls 10% behind, each way; one
# table of every row, with the port's CPU time per answer.
# usage: bench/proxy_inbound/run_udp.sh [--out DIR] [--seconds S] [--step-seconds S]
#        [--rates "20000 30000 ..."] [--loops N] [--relay-rcvbuf BYTES] [--dnsmasq] [--dante]
# The DNS server is udp_load's responder (--serve); --dnsmasq adds the goal rows against
# dnsmasq (Debian's package), both ways, to show that server's own limit; --dante adds the
# goal row and the steps through dante's UDP relay (danted, no sign-in) beside ours.
# --relay-rcvbuf asks the port for that receive buffer on its relay sockets in place of its
# own 4 MiB (0: the system's default), to compare sizes.
# Linux caps a socket's receive buffer at net.core.rmem_max (212,992 by default), which
# would cut the port's 4 MiB to that: when it is lower than 4 MiB the script raises it to
# 4 MiB for the run and puts the old value back at the end (as root).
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
RATES="5000 10000 15000 20000 30000 40000 60000 80000 100000"
LOOPS=0
RELAY_RCVBUF=""
DNSMASQ=""
DANTE=""
while [ $# -gt 0 ]; do
  case "$1" in
    --out) OUT=$2; shift 2 ;;
    --seconds) SECONDS_GOAL=$2; shift 2 ;;
    --step-seconds) SECONDS_STEP=$2; shift 2 ;;
    --rates) RATES=$2; shift 2 ;;
    --loops) LOOPS=$2; shift 2 ;;
    --relay-rcvbuf) RELAY_RCVBUF=$2; shift 2 ;;
    --dnsmasq) DNSMASQ=1; shift ;;
    --dante) DANTE=1; shift ;;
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
RMEM=/proc/sys/net/core/rmem_max
RMEM_WAS=$(cat "$RMEM")
RMEM_NOTE="net.core.rmem_max $RMEM_WAS"
restore_rmem() {
  [ "$(cat "$RMEM")" = "$RMEM_WAS" ] || echo "$RMEM_WAS" > "$RMEM"
}
trap 'stop_all; restore_rmem' EXIT
if [ "$RMEM_WAS" -lt 4194304 ]; then
  echo 4194304 > "$RMEM"
  RMEM_NOTE="net.core.rmem_max 4194304 for the run (put back to $RMEM_WAS)"
fi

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
"$PORT_BIN" --listen 127.0.0.1:0 --loops "$LOOPS" ${RELAY_RCVBUF:+--relay-rcvbuf "$RELAY_RCVBUF"} \
  > "$OUT/port.addr" 2> "$OUT/port.log" &
PORT_PID=$!
PIDS+=("$PORT_PID")
PORT=$(first_line "$OUT/port.addr")

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
# The port's CPU time so far (user + system), in clock ticks.
port_ticks() { awk '{print $14 + $15}' "/proc/$PORT_PID/stat"; }
TICK=$(getconf CLK_TCK)
# [VIA=relay's name] row SERVER_LABEL SECONDS RATE DNS [--socks ADDR]: one run, its JSON
# line kept with the labels, the load average and, through our port, its CPU time per
# answer.
row() {
  local server=$1 secs=$2 rate=$3 dns=$4
  shift 4
  local line t0 t1 ours=0
  [ "$*" != "--socks $PORT" ] || ours=1
  t0=$(port_ticks)
  line=$("$LOAD_BIN" --dns "$dns" --rate "$rate" --seconds "$secs" "$@")
  t1=$(port_ticks)
  line=$(python3 - "$line" "$server" "$(cut -d' ' -f1 /proc/loadavg)" "$((t1 - t0))" "$TICK" "$ours" "${VIA:-orvo}" <<'PY'
import json, sys
r = json.loads(sys.argv[1])
r["server"] = sys.argv[2]
r["via"] = sys.argv[7]
r["load1"] = float(sys.argv[3])
cpu = int(sys.argv[4]) / int(sys.argv[5])
r["port_cpu_us_per_answer"] = cpu * 1e6 / r["answered"] if sys.argv[6] == "1" and r["answered"] else None
print(json.dumps(r))
PY
)
  echo "$line" >> "$ROWS"
  echo "$line" >&2
  # Go on stepping while nothing was lost and the generator kept the pace (90%).
  GO_ON=$(python3 -c 'import json,sys; r=json.loads(sys.argv[1]); print(1 if r["lost"] == 0 and r["achieved_rate"] >= 0.9 * r["rate"] else 0)' "$line")
}

# free_port tcp|udp: a port free on 127.0.0.1 a moment ago.
free_port() {
  python3 -c 'import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM if sys.argv[1] == "udp" else socket.SOCK_STREAM)
s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' "$1"
}
# steps SERVER_LABEL [--socks ADDR]: the rates in turn until one loses or lags.
steps() {
  local server=$1 r
  shift
  for r in $RATES; do
    row "$server" "$SECONDS_STEP" "$r" "$DNS" "$@"
    [ "$GO_ON" = 1 ] || break
  done
}

row responder "$SECONDS_GOAL" 20000 "$DNS"
row responder "$SECONDS_GOAL" 20000 "$DNS" --socks "$PORT"
steps responder
steps responder --socks "$PORT"

if [ -n "$DANTE" ]; then
  command -v danted > /dev/null || { echo "danted is not installed (dante-server)" >&2; exit 1; }
  DANTE_PORT=$(free_port tcp)
  cat > "$OUT/sockd.conf" <<EOF
logoutput: $OUT/sockd.log
internal: 127.0.0.1 port = $DANTE_PORT
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: udpassociate udpreply }
EOF
  danted -f "$OUT/sockd.conf" -p "$OUT/sockd.pid" -N 1 &
  PIDS+=($!)
  for _ in $(seq 100); do
    ss -Hltn "sport = :$DANTE_PORT" | grep -q . && break
    sleep 0.1
  done
  VIA=dante row responder "$SECONDS_GOAL" 20000 "$DNS" --socks "127.0.0.1:$DANTE_PORT"
  VIA=dante steps responder --socks "127.0.0.1:$DANTE_PORT"
fi

if [ -n "$DNSMASQ" ]; then
  command -v dnsmasq > /dev/null || { echo "dnsmasq is not installed" >&2; exit 1; }
  DM_PORT=$(free_port udp)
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
stop_all

echo "results: $OUT (load average $LOAD_START at the start, $LOAD_END at the end; $RMEM_NOTE)" >&2
python3 - "$ROWS" <<'EOF'
import json, sys
print("| server | through | rate asked/s | seconds | sent | answered | lost | achieved/s | p50 µs | p99 µs | p99.9 µs | max µs | drops by socket | port CPU µs/answer | load (1 min) |")
print("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|")
for line in open(sys.argv[1]):
    r = json.loads(line)
    drops = ", ".join(f"{k} {v}" for k, v in r["drops"].items()) or "-"
    through = f'association ({r["via"]})' if r["through"] == "socks5" else "direct"
    cpu = "-" if r["port_cpu_us_per_answer"] is None else f'{r["port_cpu_us_per_answer"]:.1f}'
    print(f'| {r["server"]} | {through} | {r["rate"]:.0f} | {r["seconds"]:.0f} | {r["sent"]} | '
          f'{r["answered"]} | {r["lost"]} | {r["achieved_rate"]:.0f} | {r["p50_us"]:.1f} | '
          f'{r["p99_us"]:.1f} | {r["p999_us"]:.1f} | {r["max_us"]:.1f} | {drops} | {cpu} | {r["load1"]:.1f} |')
EOF
