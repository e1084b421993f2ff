#!/usr/bin/env bash
# Captures real DNS exchanges once, for the codec's byte tables: kdig asks dnsmasq and unbound
# through a small loopback relay that records each query and its answer as hex.
#   tests/base/testdata/capture_dns.sh > tests/base/testdata/dns_captures.txt
# Output lines: "<label> query <hex>" and "<label> answer <hex>"; "#" lines are comments.
# Needs dnsmasq, unbound, kdig and python3; every port is picked free on 127.0.0.1.
set -euo pipefail

D=$(mktemp -d "/tmp/dnscapture.$$.XXXX")
chmod 755 "$D"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$D"
}
trap cleanup EXIT

freeport() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_udp() { for _ in $(seq 100); do ss -Hlun "sport = :$1" | grep -q . && return 0; sleep 0.1; done; echo "udp $1 not up" >&2; return 1; }

DM_PORT=$(freeport)
UB_PORT=$(freeport)
RELAY_PORT=$(freeport)

mkdir -p "$D/dnsmasq" "$D/unbound"
cat >"$D/dnsmasq/dnsmasq.conf" <<CONF
port=$DM_PORT
listen-address=127.0.0.1
bind-interfaces
no-resolv
no-hosts
no-poll
keep-in-foreground
log-facility=-
pid-file=$D/dnsmasq/dnsmasq.pid
user=nobody
group=nogroup
host-record=www.dnsm.test,127.0.0.1,::1
host-record=alt.dnsm.test,127.0.0.2
txt-record=txt.dnsm.test,"peer-dnsmasq"
address=/wild.dnsm.test/127.0.0.3
cname=alias.dnsm.test,www.dnsm.test
mx-host=dnsm.test,mail.dnsm.test,10
srv-host=_sip._udp.dnsm.test,www.dnsm.test,5060,1,2
CONF
dnsmasq -C "$D/dnsmasq/dnsmasq.conf" >"$D/dnsmasq/log" 2>&1 &
pids+=($!)

cat >"$D/unbound/unbound.conf" <<CONF
server:
  username: ""
  chroot: ""
  directory: "$D/unbound"
  pidfile: "$D/unbound/unbound.pid"
  do-daemonize: no
  use-syslog: no
  logfile: ""
  verbosity: 0
  num-threads: 1
  interface: 127.0.0.1@$UB_PORT
  access-control: 127.0.0.0/8 allow
  module-config: "iterator"
  do-not-query-localhost: no
  outgoing-interface: 127.0.0.1
  local-zone: "example.test." static
  local-data: "example.test. 300 IN SOA ns.example.test. hostmaster.example.test. 1 3600 600 86400 60"
  local-data: "example.test. 300 IN MX 10 mail.example.test."
  local-data: "www.example.test. 300 IN A 127.0.0.1"
  local-data: "www.example.test. 300 IN AAAA ::1"
  local-data: 'txt.example.test. 300 IN TXT "peer-unbound"'
  local-data: "svc.example.test. 300 IN HTTPS 1 . alpn=h2,h3 ipv4hint=127.0.0.1"
  local-data-ptr: "127.0.0.1 www.example.test."
remote-control:
  control-enable: no
forward-zone:
  name: "."
  forward-addr: 127.0.0.1@$DM_PORT
CONF
unbound -d -c "$D/unbound/unbound.conf" >"$D/unbound/log" 2>&1 &
pids+=($!)
wait_udp "$DM_PORT"
wait_udp "$UB_PORT"

# The relay forwards each datagram to the server named in the control file and records the
# pair under the label written there.
cat >"$D/relay.py" <<'PY'
import socket, sys
port, ctl = int(sys.argv[1]), sys.argv[2]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", port))
up = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
up.settimeout(3)
while True:
    q, client = s.recvfrom(65535)
    label, server = open(ctl).read().split()
    up.sendto(q, ("127.0.0.1", int(server)))
    a, _ = up.recvfrom(65535)
    print(label, "query", q.hex(), flush=True)
    print(label, "answer", a.hex(), flush=True)
    s.sendto(a, client)
PY
python3 "$D/relay.py" "$RELAY_PORT" "$D/ctl" >"$D/out" &
pids+=($!)
wait_udp "$RELAY_PORT"

ask() {  # label server-port kdig-args...
  local label=$1 port=$2
  shift 2
  echo "$label $port" >"$D/ctl"
  kdig @127.0.0.1 -p "$RELAY_PORT" +retry=0 +timeout=3 "$@" >/dev/null
}
ask_dig() {  # label server-port dig-args... (dig sends a name's capitals as written)
  local label=$1 port=$2
  shift 2
  echo "$label $port" >"$D/ctl"
  dig @127.0.0.1 -p "$RELAY_PORT" +tries=1 +time=3 "$@" >/dev/null
}

ask dnsmasq-a-edns "$DM_PORT" www.dnsm.test A +edns
ask_dig dnsmasq-aaaa-mixed-case "$DM_PORT" WwW.DnSm.TeSt. AAAA +noedns +nocookie
ask dnsmasq-wildcard "$DM_PORT" x.y.wild.dnsm.test A +noedns
ask dnsmasq-cname "$DM_PORT" alias.dnsm.test A
ask dnsmasq-txt "$DM_PORT" txt.dnsm.test TXT
ask dnsmasq-mx "$DM_PORT" dnsm.test MX
ask dnsmasq-srv "$DM_PORT" _sip._udp.dnsm.test SRV
ask dnsmasq-ptr "$DM_PORT" -x 127.0.0.1
ask dnsmasq-refused "$DM_PORT" other.example A
ask unbound-a-cookie "$UB_PORT" www.example.test A +cookie
ask unbound-aaaa-subnet "$UB_PORT" www.example.test AAAA +subnet=192.0.2.0/24 +dnssec
ask unbound-txt-padding "$UB_PORT" txt.example.test TXT +padding=64
ask unbound-nxdomain "$UB_PORT" nx.example.test A
ask unbound-mx "$UB_PORT" example.test MX
ask unbound-https "$UB_PORT" svc.example.test HTTPS
ask unbound-ptr "$UB_PORT" -x 127.0.0.1
ask unbound-nodata "$UB_PORT" www.example.test MX +nsid

echo "# Captured by tests/base/testdata/capture_dns.sh: kdig $(kdig -V | awk '{print $NF}'), $(dnsmasq -v | head -1 | awk '{print $1, $2, $3}'), unbound $(unbound -V | awk 'NR==1 {print $2}')."
cat "$D/out"
