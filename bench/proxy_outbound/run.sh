#!/usr/bin/env bash
# The Shadowsocks, Trojan and SSH clients under the shared proxy harness, in one run: the
# local port (local_port_bench) dialling every request through the Shadowsocks client into
# ss-server (chacha20-ietf-poly1305, aes-256-gcm) beside peers.sh's ss-local→ss-server
# rows, through the Trojan client into the trojan server beside the trojan client→server
# chain, and through the SSH client into sshd beside `ssh -N -D` into the same sshd (the
# client process alone in both SSH rows); then one table of every row.
# usage: bench/proxy_outbound/run.sh [--quick] [--out DIR] [--only LIST] [--no-peers]
#                                    [--clients "ss trojan ssh"]
# Needs a Release build:
#   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVO_TESTS=OFF
#   ninja -C build/bench local_port_bench
# The harness is ../shared/bench beside the repository (or ORVO_BENCH_HARNESS); the
# program is build/bench's (or ORVO_LOCAL_PORT_BIN). Peers: ss-server (shadowsocks-libev),
# trojan, openssl, sshd and ssh (openssh-server, openssh-client).
set -euo pipefail
source "$(dirname "$0")/../local_port.sh"

QUICK=()
ONLY=()
OUT=""
RUN_PEERS=1
CLIENTS="ss trojan ssh"
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) QUICK=(--quick); shift ;;
    --out) OUT=$2; shift 2 ;;
    --only) ONLY=(--only "$2"); shift 2 ;;
    --no-peers) RUN_PEERS=""; shift ;;
    --clients) CLIENTS=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
wants() { [[ " $CLIENTS " == *" $1 "* ]]; }
[ -x "$BIN" ] || { echo "missing $BIN (see the usage above)" >&2; exit 1; }
NEEDED=()
if wants ss; then NEEDED+=(ss-server); fi
if wants trojan; then NEEDED+=(trojan openssl); fi
if wants ssh; then NEEDED+=(sshd ssh ssh-keygen); fi
for p in "${NEEDED[@]}"; do
  command -v "$p" > /dev/null || { echo "missing $p" >&2; exit 1; }
done
[ -n "$OUT" ] || OUT=$(mktemp -d)
mkdir -p "$OUT"
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

if [ -n "$RUN_PEERS" ] && wants ss; then
  "$HARNESS/peers.sh" --out "$OUT" --peers "direct ss-chacha20 ss-aes256gcm" "${QUICK[@]}" \
    "${ONLY[@]}" >&2 || echo "peers.sh failed; the rows it finished stay" >&2
fi

WORK=$(mktemp -d)
chmod 755 "$WORK"
PIDS=()
stop_all() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
  PIDS=()
}
trap 'stop_all; rm -rf "$WORK"' EXIT
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 100); do
    if ss -Hltn "sport = :$1" | grep -q .; then return 0; fi
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}
bench() { python3 "$HARNESS/bench.py" "${QUICK[@]}" "${ONLY[@]}" "$@" >&2; }
# alone NAME LABEL ARGS...: the idle memory (e) of a fresh local port process alone (started
# with ARGS), as the rows above sum it with the server's.
alone() {
  local name=$1 label=$2
  shift 2
  if [ ${#ONLY[@]} -eq 0 ] || [[ "${ONLY[1]}" == *e* ]]; then
    kill "$OPID"
    wait "$OPID" 2>/dev/null || true
    orvo "$@"
    python3 "$HARNESS/bench.py" "${QUICK[@]}" --only e --socks5 "$OADDR" --pid "$OPID" \
      --label "$label (local port alone)" --json "$OUT/$name.json" >&2
  fi
}
# orvo ARGS...: starts local_port_bench with ARGS; sets OPID and OADDR.
orvo() {
  "$BIN" --listen 127.0.0.1:0 "$@" > "$WORK/orvo.addr" 2> "$WORK/orvo.log" &
  OPID=$!
  PIDS+=("$OPID")
  OADDR=""
  for _ in $(seq 100); do
    OADDR=$(head -n1 "$WORK/orvo.addr")
    [ -n "$OADDR" ] && break
    sleep 0.1
  done
  [ -n "$OADDR" ] || { echo "local_port_bench did not start: $(cat "$WORK/orvo.log")" >&2; exit 1; }
}

PASS=bench-pass-1

# Shadowsocks: ss-server as peers.sh runs it.
for M in chacha20-ietf-poly1305 aes-256-gcm; do
  wants ss || break
  SP=$(free_port)
  cat > "$WORK/ss-$M.json" <<EOF
{ "server": "127.0.0.1", "server_port": $SP, "password": "$PASS", "method": "$M",
  "mode": "tcp_only", "timeout": 120, "no_delay": true }
EOF
  ss-server -c "$WORK/ss-$M.json" > "$WORK/ss-$M.log" 2>&1 &
  SPID=$!
  PIDS+=("$SPID")
  wait_port "$SP"
  orvo --via shadowsocks --server "127.0.0.1:$SP" --password "$PASS" --cipher "$M"
  bench --socks5 "$OADDR" --pid "$OPID" --pid "$SPID" --label "orvo local port→ss-server $M" \
    --json "$OUT/35-orvo-ss-$M.json"
  alone "36-orvo-ss-$M-alone" "orvo local port→ss-server $M" \
    --via shadowsocks --server "127.0.0.1:$SP" --password "$PASS" --cipher "$M"
  stop_all
done

# Trojan: one self-signed certificate, the server, then its own client and ours in turn.
trojan_rows() {
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$WORK/key.pem" -out "$WORK/cert.pem" 2> /dev/null
PIN=$(openssl x509 -in "$WORK/cert.pem" -noout -fingerprint -sha256 | sed 's/.*=//')
TP=$(free_port)
CP=$(free_port)
FALLBACK=$(free_port)
cat > "$WORK/trojan-server.json" <<EOF
{ "run_type": "server", "local_addr": "127.0.0.1", "local_port": $TP,
  "remote_addr": "127.0.0.1", "remote_port": $FALLBACK, "password": ["$PASS"], "log_level": 3,
  "ssl": { "cert": "$WORK/cert.pem", "key": "$WORK/key.pem", "alpn": ["http/1.1"] } }
EOF
cat > "$WORK/trojan-client.json" <<EOF
{ "run_type": "client", "local_addr": "127.0.0.1", "local_port": $CP,
  "remote_addr": "127.0.0.1", "remote_port": $TP, "password": ["$PASS"], "log_level": 3,
  "ssl": { "verify": true, "verify_hostname": true, "cert": "$WORK/cert.pem",
           "sni": "localhost", "alpn": ["http/1.1"] } }
EOF
trojan -c "$WORK/trojan-server.json" -l "$WORK/trojan-server.log" &
TSPID=$!
PIDS+=("$TSPID")
wait_port "$TP"
trojan -c "$WORK/trojan-client.json" -l "$WORK/trojan-client.log" &
TCPID=$!
wait_port "$CP"
bench --socks5 "127.0.0.1:$CP" --pid "$TCPID" --pid "$TSPID" \
  --label "trojan client→trojan server" --json "$OUT/70-trojan.json"
kill "$TCPID"
wait "$TCPID" 2>/dev/null || true
orvo --via trojan --server "127.0.0.1:$TP" --password "$PASS" --fingerprint "$PIN"
bench --socks5 "$OADDR" --pid "$OPID" --pid "$TSPID" --label "orvo local port→trojan server" \
  --json "$OUT/75-orvo-trojan.json"
alone 76-orvo-trojan-alone "orvo local port→trojan server" \
  --via trojan --server "127.0.0.1:$TP" --password "$PASS" --fingerprint "$PIN"
stop_all
}
if wants trojan; then trojan_rows; fi

# SSH: one sshd (root signs in with a key made here), then `ssh -N -D` and ours in turn, each
# measured alone (the memory row counts the client process only).
if wants ssh; then
  ssh-keygen -q -t ed25519 -N "" -f "$WORK/ssh_host"
  ssh-keygen -q -t ed25519 -N "" -f "$WORK/client"
  cp "$WORK/client.pub" "$WORK/authorized_keys"
  mkdir -p /run/sshd
  HP=$(free_port)
  printf '%s\n' "Port $HP" "ListenAddress 127.0.0.1" "HostKey $WORK/ssh_host" \
    "PidFile $WORK/sshd.pid" "AuthorizedKeysFile $WORK/authorized_keys" "StrictModes no" \
    "PermitRootLogin prohibit-password" "PasswordAuthentication no" \
    "KbdInteractiveAuthentication no" "UsePAM no" "AllowTcpForwarding yes" "PermitOpen any" \
    "X11Forwarding no" "PrintMotd no" > "$WORK/sshd_config"
  "$(command -v sshd)" -D -e -f "$WORK/sshd_config" 2> "$WORK/sshd.log" &
  HPID=$!
  PIDS+=("$HPID")
  wait_port "$HP"
  DP=$(free_port)
  ssh -N -D "127.0.0.1:$DP" -p "$HP" -i "$WORK/client" -o BatchMode=yes \
    -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR \
    root@127.0.0.1 &
  DPID=$!
  wait_port "$DP"
  bench --socks5 "127.0.0.1:$DP" --pid "$DPID" --label "ssh -N -D→sshd" --json "$OUT/80-ssh-D.json"
  kill "$DPID"
  wait "$DPID" 2>/dev/null || true
  orvo --via ssh --server "127.0.0.1:$HP" --via-user root --key "$WORK/client"
  # One tunnel (to sshd's own port, read up to its version line) sets the shared SSH
  # connection up first, as `ssh -D` had its own before it was measured: the memory row
  # then counts what each tunnel adds, not the sign-in.
  python3 - "$OADDR" "$HP" <<'PY'
import socket, struct, sys
host, port = sys.argv[1].rsplit(":", 1)
s = socket.create_connection((host, int(port)), timeout=30)
s.sendall(b"\x05\x01\x00")
assert s.recv(2) == b"\x05\x00"
s.sendall(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", int(sys.argv[2])))
reply = s.recv(10)
assert reply[:2] == b"\x05\x00", reply
assert s.recv(64).startswith(b"SSH-")
s.close()
PY
  bench --socks5 "$OADDR" --pid "$OPID" --label "orvo local port→sshd" \
    --json "$OUT/85-orvo-ssh.json"
  stop_all
fi

echo "results: $OUT" >&2
python3 "$HARNESS/bench.py" --table "$OUT"/*.json
