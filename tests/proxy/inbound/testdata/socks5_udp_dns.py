#!/usr/bin/env python3
"""usage: socks5_udp_dns.py [--zero] [--stray-from IP] [--by-name] PROXY_HOST PROXY_PORT DNS_HOST DNS_PORT NAME
Sends one DNS A query through a SOCKS5 UDP ASSOCIATE from a UDP socket on the address the
TCP connection left from. Prints "relay IP:PORT" and then the addresses of the answer.
--zero announces 0.0.0.0:0 instead of the socket's address; --stray-from IP first sends a
datagram (to DNS_PORT + 1) from a socket on another address of this computer; --by-name
addresses the DNS server by the name DNS_HOST (and expects the answer under that name)
instead of by its IPv4 address."""
import random, socket, struct, sys

def recv_exact(s, n):
    b = b""
    while len(b) < n:
        c = s.recv(n - len(b))
        if not c:
            raise EOFError("proxy closed")
        b += c
    return b

args = sys.argv[1:]
zero = "--zero" in args
if zero:
    args.remove("--zero")
stray = None
by_name = "--by-name" in args
if by_name:
    args.remove("--by-name")
if "--stray-from" in args:
    i = args.index("--stray-from")
    stray = args[i + 1]
    del args[i:i + 2]
ph, pp, dh, dp, name = args[0], int(args[1]), args[2], int(args[3]), args[4]
t = socket.create_connection((ph, pp), timeout=5)
t.sendall(b"\x05\x01\x00")
if recv_exact(t, 2) != b"\x05\x00":
    sys.exit("no acceptable method")
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.bind((t.getsockname()[0], 0))
u.settimeout(5)
la, lp = ("0.0.0.0", 0) if zero else u.getsockname()
t.sendall(b"\x05\x03\x00\x01" + socket.inet_aton(la) + struct.pack("!H", lp))
rep = recv_exact(t, 4)
if rep[1] != 0:
    sys.exit("UDP ASSOCIATE failed, reply code %d" % rep[1])
if rep[3] != 1:
    sys.exit("relay address of type %d" % rep[3])
ra = socket.inet_ntoa(recv_exact(t, 4))
rp = struct.unpack("!H", recv_exact(t, 2))[0]
print("relay %s:%d" % (ra, rp))
def hdr_to(port):
    if by_name:
        return b"\x00\x00\x00\x03" + bytes([len(dh)]) + dh.encode() + struct.pack("!H", port)
    return b"\x00\x00\x00\x01" + socket.inet_aton(socket.gethostbyname(dh)) + struct.pack("!H", port)
if stray:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((stray, 0))
    s.sendto(hdr_to(dp + 1) + b"stray", (ra, rp))
qid = random.randrange(65536)
qname = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".") if p) + b"\x00"
q = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0) + qname + struct.pack("!HH", 1, 1)
u.sendto(hdr_to(dp) + q, (ra, rp))
data, _ = u.recvfrom(65535)
want = hdr_to(dp)[3:]
if data[3:3 + len(want)] != want:
    sys.exit("answer not from the DNS server: %s" % data[:len(want) + 3].hex())
r = data[3 + len(want):]
rid, flags, qd, an = struct.unpack("!HHHH", r[:8])
if rid != qid:
    sys.exit("id mismatch")
i = 12 + len(qname) + 4  # the echoed question is uncompressed
found = []
for _ in range(an):
    if r[i] >= 0xC0:
        i += 2
    else:
        while r[i] != 0:
            i += 1 + r[i]
        i += 1
    typ, cls, ttl, rdl = struct.unpack("!HHIH", r[i:i + 10])
    i += 10
    if typ == 1 and rdl == 4:
        found.append(socket.inet_ntoa(r[i:i + 4]))
    i += rdl
print(" ".join(found) if found else "no A record (rcode %d)" % (flags & 15))
sys.exit(0 if found else 1)
