#!/usr/bin/env python3
"""usage: connrate_rounds.py [--rounds N] [--count N] [--sink-port P] ROW...

Measures new connections side by side: every ROW runs at once, and each round runs the
harness's connection test (loadgen connrate: COUNT connections of 8 clients over 64 source
addresses and the sink's 16 ports) through each row in turn, the order rotated every round.
For each run it prints the rate and the row's processor time per connection (from
/proc/PID/stat before and after, every thread of the process), then the medians.

A ROW is NAME=KIND:PROGRAM:
  bare:PATH                the local port with its direct handler (local_port_bench)
  direct:PATH              "proxyd serve" (serve_proxyd.py), the sink by a direct rule
  direct-uncached:PATH     the same started without CAP_NET_ADMIN (no process events)
  microsocks:PATH          the same, the sink through microsocks (one microsocks for all)
  alone:microsocks         microsocks alone

Run it pinned (taskset -c A,B) so that every process shares the cores named. The harness
is ../shared/bench beside the repository (or ORVO_BENCH_HARNESS), built by its bench.py."""
import argparse, os, statistics, subprocess, sys, time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from serve_proxyd import free_port  # noqa: E402


def harness():
    for h in [os.environ.get("ORVO_BENCH_HARNESS", ""), os.path.join(ROOT, "..", "shared", "bench"),
              os.path.join(ROOT, "..", "..", "shared", "bench")]:
        if h and os.path.exists(os.path.join(h, "build", "loadgen")):
            return os.path.abspath(h)
    sys.exit("no built harness; set ORVO_BENCH_HARNESS (and run its bench.py once)")


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    ap = argparse.ArgumentParser(usage=__doc__)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--count", type=int, default=8000)
    ap.add_argument("--sink-port", type=int, default=19000)
    ap.add_argument("rows", nargs="+")
    opts = ap.parse_args()
    build = os.path.join(harness(), "build")
    procs, rows, shared, dirs = [], [], {}, []
    sink = subprocess.Popen([os.path.join(build, "sinksrc"), "-p", str(opts.sink_port), "-n", "16",
                             "-t", "4"], stdout=subprocess.PIPE, text=True)
    procs.append(sink)
    try:
        if not sink.stdout.readline().startswith("listening"):
            sys.exit("the sink did not start")

        def microsocks():
            port = free_port()
            p = subprocess.Popen(["microsocks", "-i", "127.0.0.1", "-p", str(port)],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(p)
            time.sleep(0.3)
            return p, "127.0.0.1:%d" % port

        for spec in opts.rows:
            name, rest = spec.split("=", 1)
            kind, path = rest.split(":", 1)
            if kind == "alone":
                p, addr = microsocks()
                pid = p.pid
            elif kind == "bare":
                p = subprocess.Popen([path, "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
                procs.append(p)
                addr, pid = p.stdout.readline().split()[0], p.pid
            elif kind in ("direct", "direct-uncached", "microsocks"):
                how = ["--direct"]
                if kind == "microsocks":
                    if "ms" not in shared:
                        shared["ms"] = microsocks()[1]
                    how = ["--via-microsocks", shared["ms"]]
                wrap = []
                if kind == "direct-uncached":
                    wrap = ["setpriv", "--inh-caps=-net_admin", "--bounding-set=-net_admin"]
                data = subprocess.run(["mktemp", "-d"], capture_output=True, text=True).stdout.strip()
                dirs.append(data)
                p = subprocess.Popen(wrap + ["python3", os.path.join(HERE, "serve_proxyd.py"), path,
                                             data] + how, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
                procs.append(p)
                line = p.stdout.readline().split()
                if len(line) != 2:
                    sys.exit("%s: proxyd did not open its port" % name)
                addr, pid = line[0], int(line[1])
            else:
                sys.exit("unknown row kind " + kind)
            rows.append((name, addr, pid))

        results = {name: [] for name, _, _ in rows}
        print("load average at the start: %s" % open("/proc/loadavg").read().strip(), flush=True)
        for r in range(opts.rounds):
            k = r % len(rows)
            for name, addr, pid in rows[k:] + rows[:k]:
                before = cpu_seconds(pid)
                out = subprocess.run([os.path.join(build, "loadgen"), "connrate", "--target",
                                      "127.0.0.1:%d" % opts.sink_port, "--socks5", addr, "--count",
                                      str(opts.count), "--concurrency", "8", "--target-ports", "16",
                                      "--src-spread", "64", "--max-seconds", "120"],
                                     capture_output=True, text=True).stdout
                after = cpu_seconds(pid)
                kv = dict(x.split("=", 1) for x in out.split() if "=" in x)
                ok = int(kv.get("ok", 0))
                rate = float(kv.get("conn_per_s", 0))
                us = (after - before) * 1e6 / ok if ok else float("nan")
                results[name].append((rate, us))
                print("round %d %-12s %6.0f conn/s %5.0f us/conn failed=%s load=%s" % (
                    r, name, rate, us, kv.get("failed", "?"),
                    open("/proc/loadavg").read().split()[0]), flush=True)
                time.sleep(1)
        print("load average at the end: %s" % open("/proc/loadavg").read().strip())
        print("| row | conn/s | median | us/conn | median |")
        print("|---|---|---:|---|---:|")
        for name, runs in results.items():
            print("| %s | %s | %.0f | %s | %.0f |" % (
                name, ", ".join("%.0f" % x[0] for x in runs), statistics.median(x[0] for x in runs),
                ", ".join("%.0f" % x[1] for x in runs), statistics.median(x[1] for x in runs)))
    finally:
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        for d in dirs:
            subprocess.run(["rm", "-rf", d])


if __name__ == "__main__":
    main()
