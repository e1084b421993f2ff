#!/usr/bin/env python3
"""New UDP flows through the TUN capture, and what they cost the service's memory.

  udp_burst.py serve ADDR PORT
      a UDP echo (run in the peer namespace): every datagram goes back to its sender.
  udp_burst.py burst ADDR PORT --flows N --pid PID [--window W] [--device DEV] [--after S]
      (run in the application namespace) opens N UDP sockets, each its own flow, and sends
      one datagram from each to ADDR:PORT, at most W flows waiting for their echo at a time
      (a datagram without an echo within 1 s is sent again, up to 5 times). Prints:
      - flows a second: N over the time from the first datagram to the last echo;
      - the service's resident set (VmRSS of PID) before the burst, with every flow open and
        idle (5 s after the last echo; KiB a flow is the growth over N), and S seconds after
        the sockets were closed (the flows end in the service after its idle time, 60 s;
        give S as that plus the time to wait after it);
      - the TX drops of DEV (the TUN device: what the kernel could not queue towards the
        service) over the burst, when DEV is given.
"""
import argparse
import os
import select
import socket
import subprocess
import sys
import time


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def tx_dropped(dev):
    if not dev:
        return 0
    out = subprocess.run(["ip", "-s", "link", "show", "dev", dev], capture_output=True,
                         text=True).stdout.split("\n")
    for i, line in enumerate(out):
        if line.strip().startswith("TX:"):
            return int(out[i + 1].split()[3])
    return 0


def serve(addr, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.bind((addr, port))
    print("listening", flush=True)
    while True:
        data, peer = s.recvfrom(2048)
        s.sendto(data, peer)


def burst(a):
    target = (a.addr, a.port)
    before = rss_kib(a.pid)
    drops0 = tx_dropped(a.device)
    ep = select.epoll()
    socks = []
    waiting = {}  # fd -> (socket, sends, last send time)
    done = 0
    lost = 0
    next_flow = 0
    start = time.monotonic()
    payload = b"x" * 32
    while done + lost < a.flows:
        while next_flow < a.flows and len(waiting) < a.window:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setblocking(False)
            s.sendto(payload, target)
            socks.append(s)
            waiting[s.fileno()] = (s, 1, time.monotonic())
            ep.register(s.fileno(), select.EPOLLIN)
            next_flow += 1
        for fd, _ in ep.poll(0.05):
            s = waiting.pop(fd, None)
            if s is None:
                continue
            try:
                s[0].recv(2048)
                done += 1
            except BlockingIOError:
                waiting[fd] = s
                continue
            except OSError:  # refused: the flow got an ICMP error instead of its echo
                lost += 1
            ep.unregister(fd)
        now = time.monotonic()
        for fd, (s, sends, at) in list(waiting.items()):
            if now - at < 1.0:
                continue
            if sends >= 5:
                ep.unregister(fd)
                del waiting[fd]
                lost += 1
                continue
            s.sendto(payload, target)
            waiting[fd] = (s, sends + 1, now)
    elapsed = time.monotonic() - start
    drops = tx_dropped(a.device) - drops0
    time.sleep(5)
    idle = rss_kib(a.pid)
    print(f"flows: {a.flows} in {elapsed:.2f} s, {a.flows / elapsed:.0f} a second, "
          f"{lost} without an echo; TX drops on {a.device or '-'}: {drops}")
    print(f"RSS before: {before} KiB; all flows idle: {idle} KiB, "
          f"{(idle - before) / a.flows:.2f} KiB a flow")
    sys.stdout.flush()
    for s in socks:
        s.close()
    if a.after > 0:
        time.sleep(a.after)
        later = rss_kib(a.pid)
        print(f"RSS {a.after} s after the sockets closed: {later} KiB, "
              f"{later / before:.2f}x the value before")


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("serve")
    s.add_argument("addr")
    s.add_argument("port", type=int)
    b = sub.add_parser("burst")
    b.add_argument("addr")
    b.add_argument("port", type=int)
    b.add_argument("--flows", type=int, default=5000)
    b.add_argument("--pid", type=int, required=True)
    b.add_argument("--window", type=int, default=64)
    b.add_argument("--device", default="")
    b.add_argument("--after", type=int, default=0)
    a = p.parse_args()
    if a.cmd == "serve":
        serve(a.addr, a.port)
    else:
        burst(a)


if __name__ == "__main__":
    main()
