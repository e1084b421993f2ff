#!/usr/bin/env python3
"""Pings of a DNS server's address while it answers new names at a full placeholder pool.

Run in the namespace that reaches SERVER (the tunnel's DNS address): first it waits (up to
30 s) until SERVER answers a query, then a baseline of pings with nothing else asked; then dns_flood.py asks --fill distinct names (enough to use up
the placeholder range; in floods of --step names, each flood's line printed); then pings at --interval start and, --lead seconds later, dns_flood.py
asks --burst further distinct names while the pings go on. Prints the round trips (p50, p99,
max) and the pings lost, of the baseline, of every ping of the burst phase and of the pings
sent while the burst ran, with the two floods' own lines.

usage: ping_burst.py SERVER [--fill N] [--step N] [--burst N] [--interval S] [--count N]
       [--lead S]
"""
import argparse
import os
import re
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPLY = re.compile(r"^\[(\d+\.\d+)\] .*icmp_seq=(\d+) .*time=([\d.]+) ms")


def ping(server, interval, count):
    """Starts ping; returns the process (its output read by pings())."""
    return subprocess.Popen(["ping", "-D", "-n", "-i", str(interval), "-c", str(count), server],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def pings(proc, interval, count):
    """The send time and round trip in ms (None when lost) of every ping, in order."""
    out, _ = proc.communicate()
    got = {}
    for line in out.splitlines():
        m = REPLY.match(line)
        if m:
            got[int(m.group(2))] = (float(m.group(1)), float(m.group(3)))
    # A lost ping's send time is its neighbours', spaced by the interval.
    base = None
    for seq, (at, rtt) in sorted(got.items()):
        base = at - rtt / 1000 - (seq - 1) * interval
        break
    rows = []
    for seq in range(1, count + 1):
        if seq in got:
            at, rtt = got[seq]
            rows.append((at - rtt / 1000, rtt))
        else:
            rows.append(((base or 0) + (seq - 1) * interval, None))
    return rows


def stats(label, rows):
    rtts = sorted(r for _, r in rows if r is not None)
    lost = sum(1 for _, r in rows if r is None)
    if not rtts:
        return f"{label}: sent={len(rows)} lost={lost}"

    def pct(p):
        return rtts[min(len(rtts) - 1, int(p / 100 * len(rtts)))]

    return (f"{label}: sent={len(rows)} lost={lost} p50_ms={pct(50):.3f} p99_ms={pct(99):.3f}"
            f" max_ms={rtts[-1]:.3f}")


def flood(server, count):
    out = subprocess.run([sys.executable, os.path.join(HERE, "dns_flood.py"), server,
                          "--count", str(count), "--seconds", "120"],
                         capture_output=True, text=True)
    return (out.stdout + out.stderr).strip()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("server")
    ap.add_argument("--fill", type=int, default=140000)
    ap.add_argument("--step", type=int, default=17500)
    ap.add_argument("--burst", type=int, default=1500)
    ap.add_argument("--interval", type=float, default=0.002)
    ap.add_argument("--count", type=int, default=2000)
    ap.add_argument("--lead", type=float, default=0.5)
    a = ap.parse_args()

    start = time.monotonic()
    while flood(a.server, 1).split()[1] != "answers=1":
        if time.monotonic() - start > 30:
            sys.exit(f"{a.server} answered no query within 30 s")
    print(f"first answer after {time.monotonic() - start:.1f} s", flush=True)

    base = ping(a.server, a.interval, a.count // 2)
    print(stats("baseline pings", pings(base, a.interval, a.count // 2)), flush=True)

    done = 0
    while done < a.fill:
        n = min(a.step, a.fill - done)
        print(f"fill, names {done} to {done + n}: {flood(a.server, n)}", flush=True)
        done += n

    p = ping(a.server, a.interval, a.count)
    time.sleep(a.lead)
    window = {}

    def burst():
        window["start"] = time.time()
        window["line"] = flood(a.server, a.burst)
        window["end"] = time.time()

    t = threading.Thread(target=burst)
    t.start()
    rows = pings(p, a.interval, a.count)
    t.join()
    print(f"burst ({a.burst} new names at the full pool): {window['line']}")
    took = window["end"] - window["start"]
    print(f"burst window: {took * 1000:.1f} ms (dns_flood.py's run, Python start-up included)")
    print(stats("pings of the burst phase", rows))
    during = [r for r in rows if window["start"] <= r[0] <= window["end"]]
    print(stats("pings sent while the burst ran", during))


if __name__ == "__main__":
    main()
