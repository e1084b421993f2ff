#!/usr/bin/python3
"""The download server of the refresh tests, on python's http.server.

Usage: refresh_server.py PORT DIR LOG [CERT KEY]

Serves on 127.0.0.1:PORT (0: a port the kernel picks) and writes "port N" on a line of its
output once it does. Every request is appended to LOG as "<path> if-none-match=<value>"
before any of its answer goes out, so a client that has its answer finds the line there.
Paths:
  /file/NAME           DIR/NAME with the tag "NAME-v1"; 304 when If-None-Match holds it
  /bytes/N             N bytes of "a" with a Content-Length
  /chunked/N           N bytes of "a" in chunks of 64 KiB
  /redirect/N          302 to /redirect/N-1; /redirect/0 answers "ok"
  /to?URL              302 to URL
  /stall               a head announcing 100 bytes, 10 of them, then nothing; noted
                       only once the client's system has acknowledged every byte sent,
                       as "/stall if-none-match=<value> sent and acknowledged"
Anything else: 404 "File not found".
"""
import fcntl
import os
import ssl
import struct
import sys
import termios
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PORT, DIR, LOG = int(sys.argv[1]), sys.argv[2], sys.argv[3]
CERT = sys.argv[4] if len(sys.argv) > 5 else None
KEY = sys.argv[5] if len(sys.argv) > 5 else None
LOCK = threading.Lock()


def unacknowledged(sock):
    """Bytes sent on sock that the peer's system has not acknowledged yet."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def note(self, suffix=""):
        with LOCK, open(LOG, "a") as f:
            f.write("%s if-none-match=%s%s\n"
                    % (self.path, self.headers.get("If-None-Match", ""), suffix))

    def answer(self, code, body=b"", headers=()):
        self.note()
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        if code != 304:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def do_GET(self):
        parts = self.path.split("?", 1)
        path = parts[0]
        if path.startswith("/file/"):
            name = os.path.basename(path[len("/file/"):])
            tag = '"%s-v1"' % name
            if self.headers.get("If-None-Match") == tag:
                return self.answer(304, headers=[("ETag", tag)])
            try:
                with open(os.path.join(DIR, name), "rb") as f:
                    data = f.read()
            except OSError:
                return self.missing()
            return self.answer(200, data, [("ETag", tag)])
        if path.startswith("/bytes/"):
            return self.answer(200, b"a" * int(path[len("/bytes/"):]))
        if path.startswith("/chunked/"):
            left = int(path[len("/chunked/"):])
            self.note()
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            while left > 0:
                n = min(left, 65536)
                self.wfile.write(b"%x\r\n" % n + b"a" * n + b"\r\n")
                left -= n
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            return
        if path.startswith("/redirect/"):
            n = int(path[len("/redirect/"):])
            if n == 0:
                return self.answer(200, b"ok\n")
            return self.answer(302, headers=[("Location", "/redirect/%d" % (n - 1))])
        if path == "/to" and len(parts) == 2:
            return self.answer(302, headers=[("Location", urllib.parse.unquote(parts[1]))])
        if path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            while unacknowledged(self.connection) > 0:
                time.sleep(0.001)
            self.note(" sent and acknowledged")
            time.sleep(3600)
            return
        return self.missing()

    def missing(self):
        self.note()
        self.send_error(404, "File not found")


server = ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
server.daemon_threads = True
if CERT:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(CERT, KEY)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
print("port %d" % server.server_address[1], flush=True)
server.serve_forever()
