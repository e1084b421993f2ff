#!/usr/bin/env bash
# Captures real packets once, as the Linux kernel builds them, for the packet codec's tests:
# tcpdump on one end of a veth pair (MTU 1500, checksum offload off, so every checksum is
# computed before the capture) between two network namespaces.
#   tests/proxy/tun/testdata/make_pcaps.sh
# Writes, beside itself:
#   ping4.pcap  ping -s 3000 over IPv4: request and reply, three fragments each
#   ping6.pcap  the same over IPv6 (Fragment headers)
#   tcp.pcap    a TCP connection with the kernel's SYN options (MSS, SACK, timestamps, window
#               scale) carrying "hello" each way, over IPv4 and over IPv6
#   dns.pcap    DNS over UDP: kdig asks dnsmasq for an A record over IPv4 and an AAAA
#               record over IPv6
#   gso.pcap    64 KiB sent over one TCP connection over IPv4 and one over IPv6, read from
#               TUN devices with offloads (virtio header, partial checksums, TCP
#               segmentation): each frame the 12-byte virtio header, then the packet, as it
#               was read (link type 147, LINKTYPE_USER0). Two TUN devices, one in each
#               namespace, with a small bridge between them that writes every frame it
#               reads into the other device as it came.
# Needs root, iproute2, ethtool, tcpdump, iputils-ping, python3, dnsmasq and kdig.
set -euo pipefail
cd "$(dirname "$0")"

A=pcapgen-a
B=pcapgen-b
D=$(mktemp -d "/tmp/pcapgen.$$.XXXX")
chmod 755 "$D"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  ip netns del "$A" 2>/dev/null || true
  ip netns del "$B" 2>/dev/null || true
  rm -rf "$D"
}
trap cleanup EXIT
ip netns del "$A" 2>/dev/null || true
ip netns del "$B" 2>/dev/null || true

ip netns add "$A"
ip netns add "$B"
ip link add veth-a netns "$A" mtu 1500 type veth peer name veth-b netns "$B" mtu 1500
ip -n "$A" addr add 10.200.0.1/24 dev veth-a
ip -n "$B" addr add 10.200.0.2/24 dev veth-b
ip -n "$A" addr add fd00:200::1/64 dev veth-a nodad
ip -n "$B" addr add fd00:200::2/64 dev veth-b nodad
for ns in "$A" "$B"; do
  ip -n "$ns" link set lo up
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=0
done
ip -n "$A" link set veth-a up
ip -n "$B" link set veth-b up
ip netns exec "$A" ethtool -K veth-a tx off rx off >/dev/null
ip netns exec "$B" ethtool -K veth-b tx off rx off >/dev/null
# Neighbours resolved before any capture, so that no ARP or neighbour discovery is caught.
ip netns exec "$A" ping -q -c 1 -W 2 10.200.0.2 >/dev/null
ip netns exec "$A" ping -q -c 1 -W 2 fd00:200::2 >/dev/null

# capture FILE FILTER COMMAND...: the packets matching FILTER on veth-a while COMMAND runs.
capture() {
  local file=$1 filter=$2
  shift 2
  ip netns exec "$A" tcpdump -i veth-a --immediate-mode -U -s 0 -w "$file" "$filter" 2>"$D/tcpdump.log" &
  local pid=$!
  for _ in $(seq 50); do grep -q "listening on" "$D/tcpdump.log" && break; sleep 0.1; done
  "$@"
  sleep 0.5
  kill -INT "$pid"
  wait "$pid" || true
}

capture ping4.pcap "icmp" ip netns exec "$A" ping -q -c 1 -s 3000 10.200.0.2 >/dev/null
# Every fragment carries Next Header 44 in its fixed header.
capture ping6.pcap "ip6[6] == 44" ip netns exec "$A" ping -q -c 1 -s 3000 fd00:200::2 >/dev/null

cat >"$D/server.py" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", 8080))
s.listen()
print("up", flush=True)
for _ in range(2):
    c, _ = s.accept()
    c.recv(100)
    c.sendall(b"hello")
    c.close()
PY
cat >"$D/client.py" <<'PY'
import socket, sys
for host in sys.argv[1:]:
    c = socket.create_connection((host, 8080))
    c.sendall(b"hello")
    while c.recv(100):
        pass
    c.close()
PY
ip netns exec "$B" python3 "$D/server.py" >"$D/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q up "$D/server.log" && break; sleep 0.1; done
capture tcp.pcap "tcp port 8080" ip netns exec "$A" python3 "$D/client.py" 10.200.0.2 fd00:200::2

cat >"$D/dnsmasq.conf" <<CONF
port=53
listen-address=10.200.0.2
listen-address=fd00:200::2
bind-interfaces
no-resolv
no-hosts
no-poll
keep-in-foreground
log-facility=-
pid-file=$D/dnsmasq.pid
user=nobody
group=nogroup
host-record=www.example.test,10.9.8.7,fd00:9::7
CONF
ip netns exec "$B" dnsmasq -C "$D/dnsmasq.conf" >"$D/dnsmasq.log" 2>&1 &
pids+=($!)
sleep 1
dig() {
  ip netns exec "$A" kdig +notcp +noedns @10.200.0.2 www.example.test A >/dev/null
  ip netns exec "$A" kdig +notcp @fd00:200::2 www.example.test AAAA >/dev/null
}
capture dns.pcap "udp port 53" dig

cat >"$D/bridge.py" <<'PY'
import fcntl, os, select, signal, struct, sys
TUNSETIFF, TUNSETOFFLOAD, TUNSETVNETHDRSZ = 0x400454CA, 0x400454D0, 0x400454D8
IFF_TUN, IFF_NO_PI, IFF_VNET_HDR = 0x0001, 0x1000, 0x4000
TUN_F_CSUM, TUN_F_TSO4, TUN_F_TSO6 = 0x01, 0x02, 0x04
def tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI | IFF_VNET_HDR))
    fcntl.ioctl(fd, TUNSETVNETHDRSZ, struct.pack("i", 12))
    fcntl.ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6)
    return fd
out, names = sys.argv[1], sys.argv[2:4]
fds = [tun(n) for n in names]
frames = []
def write_pcap(*_):
    with open(out, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 147))
        for i, fr in enumerate(frames):
            f.write(struct.pack("<IIII", 1700000000, i, len(fr), len(fr)) + fr)
    sys.exit(0)
signal.signal(signal.SIGTERM, write_pcap)
print("up", flush=True)
while True:
    for fd in select.select(fds, [], [])[0]:
        fr = os.read(fd, 65536 + 12)
        pkt = fr[12:]
        v = pkt[0] >> 4
        proto, hl = (pkt[9], (pkt[0] & 15) * 4) if v == 4 else (pkt[6], 40)
        if proto == 6 and 8081 in struct.unpack("!HH", pkt[hl:hl + 4]):
            frames.append(fr)
        try:
            os.write(fds[1 - fds.index(fd)], fr)
        except OSError:  # the other device not up yet
            pass
PY
cat >"$D/bulk_server.py" <<'PY'
import socket
s = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
s.bind(("::", 8081))
s.listen()
print("up", flush=True)
for _ in range(2):
    c, _ = s.accept()
    c.sendall(bytes(i * 7 % 251 for i in range(65536)))
    c.close()
PY
cat >"$D/bulk_client.py" <<'PY'
import socket, sys
for host in sys.argv[1:]:
    c = socket.create_connection((host, 8081))
    got = 0
    while True:
        b = c.recv(1 << 16)
        if not b:
            break
        got += len(b)
    assert got == 65536, got
    c.close()
PY
python3 "$D/bridge.py" gso.pcap pcapgen-ta pcapgen-tb >"$D/bridge.log" 2>&1 &
bridge=$!
pids+=($bridge)
for _ in $(seq 200); do grep -q up "$D/bridge.log" && break; sleep 0.1; done
ip link set pcapgen-ta netns "$A"
ip link set pcapgen-tb netns "$B"
ip -n "$A" addr add 10.201.0.1/24 dev pcapgen-ta
ip -n "$B" addr add 10.201.0.2/24 dev pcapgen-tb
ip -n "$A" addr add fd00:201::1/64 dev pcapgen-ta nodad
ip -n "$B" addr add fd00:201::2/64 dev pcapgen-tb nodad
ip -n "$A" link set pcapgen-ta up
ip -n "$B" link set pcapgen-tb up
ip netns exec "$B" python3 "$D/bulk_server.py" >"$D/bulk.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do grep -q up "$D/bulk.log" && break; sleep 0.1; done
ip netns exec "$A" python3 "$D/bulk_client.py" 10.201.0.2 fd00:201::2
sleep 0.5
kill -TERM "$bridge"
wait "$bridge" || true

for f in ping4.pcap ping6.pcap tcp.pcap dns.pcap; do
  echo "$f: $(tcpdump -r "$f" 2>/dev/null | wc -l) packets, $(stat -c %s "$f") bytes"
done
echo "gso.pcap: $(stat -c %s gso.pcap) bytes"
