#!/usr/bin/env python3
"""Placeholder answers a second: A queries for distinct names sent to one DNS server over UDP,
at most --window unanswered at a time, from one socket. Prints one key=value line, with the
client's own CPU use (100 = one core), which shows when the client is what limits.

usage: dns_flood.py SERVER [--count N] [--window W] [--seconds S]
"""
import argparse
import random
import select
import socket
import struct
import time


def query(qid, name):
    header = struct.pack("!HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    qname = b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\x00"
    return header + qname + struct.pack("!HH", 1, 1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("server")
    ap.add_argument("--count", type=int, default=50000)
    ap.add_argument("--window", type=int, default=256)
    ap.add_argument("--seconds", type=float, default=60.0)
    a = ap.parse_args()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect((a.server, 53))
    s.setblocking(False)
    run = random.randrange(1 << 30)
    sent = answered = answers = 0
    pending = {}
    start = time.monotonic()
    cpu0 = time.process_time()
    deadline = start + a.seconds
    while answered < a.count and time.monotonic() < deadline:
        while sent < a.count and len(pending) < a.window:
            qid = sent & 0xFFFF
            s.send(query(qid, f"n{sent}.r{run}.flood.test"))
            pending[qid] = sent
            sent += 1
        ready, _, _ = select.select([s], [], [], 1.0)
        if not ready:
            # Lost queries (a full queue) are given up so the window moves on.
            answered += len(pending)
            pending.clear()
            continue
        while True:
            try:
                reply = s.recv(4096)
            except BlockingIOError:
                break
            qid, flags, _, ancount = struct.unpack("!HHHH", reply[:8])
            if pending.pop(qid, None) is None:
                continue
            answered += 1
            if flags & 0x000F == 0 and ancount > 0:
                answers += 1
    took = time.monotonic() - start
    cpu = (time.process_time() - cpu0) / took * 100
    print(f"queries={sent} answers={answers} seconds={took:.2f} answers_per_s={answers / took:.0f}"
          f" client_cpu_pct={cpu:.0f}")


if __name__ == "__main__":
    main()
