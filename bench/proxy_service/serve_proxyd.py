#!/usr/bin/env python3
"""usage: serve_proxyd.py PROXYD DATA_DIR (--direct | --via-microsocks HOST:PORT)

Runs "proxyd serve" (the child engine) with PROXY_DATA=DATA_DIR and drives it over its
standard input and output as the desktop app does: the profile in force gets the "system"
capture (the local proxy port, on a free port of 127.0.0.1) and one rule ahead of the
others that sends every connection to 127.0.0.1 (the harness's sink) directly, or through
the SOCKS5 proxy at HOST:PORT (microsocks). Loop detection is off: the harness's
connection test is the "endless burst" it would hold off.

Prints "127.0.0.1:PORT PID" (the port and the engine's process id) once the port is open,
then keeps the engine running until this script gets SIGTERM or SIGINT; then the engine's
input is closed and the engine waited for."""
import json, os, signal, socket, subprocess, sys, threading


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    proxyd, data, how = sys.argv[1], sys.argv[2], sys.argv[3]
    env = dict(os.environ, PROXY_DATA=data)
    eng = subprocess.Popen([proxyd, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           env=env, text=True, bufsize=1)
    answers = {}
    cond = threading.Condition()

    def read():
        for line in eng.stdout:
            msg = json.loads(line)
            if "id" in msg:
                with cond:
                    answers[msg["id"]] = msg
                    cond.notify_all()

    threading.Thread(target=read, daemon=True).start()

    def ask(i, method, params=None):
        eng.stdin.write(json.dumps({"id": i, "method": method, "params": params}) + "\n")
        eng.stdin.flush()
        with cond:
            if not cond.wait_for(lambda: i in answers, timeout=60):
                sys.exit("%s: no answer" % method)
            msg = answers.pop(i)
        if "error" in msg:
            sys.exit("%s: %s" % (method, msg["error"]))
        return msg["result"]

    profile = ask(1, "profile.get")
    port = free_port()
    profile["options"].update(mode="system", listenPort=port, loopDetection=False)
    rule = {"id": "r-sink", "name": "Sink", "enabled": True, "hosts": "127.0.0.1"}
    if how == "--direct":
        rule["action"] = {"type": "direct"}
    elif how == "--via-microsocks" and len(sys.argv) == 5:
        host, p = sys.argv[4].rsplit(":", 1)
        profile["proxies"] = [{"id": "ms", "label": "Microsocks", "type": "socks5",
                               "host": host, "port": int(p)}]
        rule["action"] = {"type": "proxy", "ref": "ms"}
    else:
        sys.exit(__doc__)
    profile["rules"] = [rule] + profile["rules"]
    ask(2, "profile.set", profile)
    status = ask(3, "status.get")
    if status.get("capture") != "system" or status.get("listenPort") != port:
        sys.exit("the local port did not open: %s" % json.dumps(status))
    print("127.0.0.1:%d %d" % (port, eng.pid), flush=True)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    while not stop.wait(1):
        pass
    eng.stdin.close()
    sys.exit(eng.wait(timeout=60))


if __name__ == "__main__":
    main()
