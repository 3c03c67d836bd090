#!/usr/bin/env python3
"""A scriptable HTTP(S) test server on 127.0.0.1 (Python standard library only).

Every response is scripted by name. A route named NAME answers GET /NAME (a
query string is ignored); every other path answers 404 with a small HTML page.

From Python (end-to-end tests):

    from http_server import TestServer
    server = TestServer(keys_dir=None, certfile=None, keyfile=None).start()
    server.route("version.json", body=b'{"version": "2"}')
    server.route("package.exe", body_file="/path/pkg.exe")
    server.route("moved", status=301, location="http://127.0.0.1:1/x")
    url = server.url("version.json")          # http://127.0.0.1:PORT/version.json
    server.requests("package.exe")            # [("GET", "/package.exe"), ...]
    server.stop()

  route() options: status (200), body (bytes), body_file (path), size (a
  generated body of that many bytes, byte i = i % 251), length (True: send
  Content-Length; False: no length, the connection closes after the body),
  location (a Location header), drop_after (send that many body bytes of a
  body announced in full, then close the connection), stall_after (send that
  many body bytes, then send nothing more until the client goes away), gate
  (a threading.Event: the answer waits until it is set, at most 300 s).
  server.wait_for_request(name, timeout) waits until NAME was requested.
  With certfile/keyfile a second, HTTPS listener shares the routes:
  server.https_port, server.url(name, https=True).

Over HTTP itself (C++ tests, also under Wine, which cannot start this script):

    PUT /_script/NAME?status=200&length=1&size=N&location=URL&drop_after=N&stall_after=N
        the request body becomes the response body (unless size is given);
        answers 204.
    GET /_log/NAME     one line "METHOD PATH" per request received for NAME.
    GET /_sign/NAME?key=rsa2048&digest=sha256&padding=pkcs1
        the base64 text (one line) of `openssl dgst -DIGEST -sign KEYS_DIR/KEY.key`
        over NAME's body; padding=pss signs with RSASSA-PSS.

As a CTest fixture:

    http_server.py start --state-dir DIR [--keys-dir K] [--cert C --key K]
        starts a detached server and returns once DIR/port holds
        "HTTP_PORT HTTPS_PORT PID" (HTTPS_PORT is 0 without a certificate).
    http_server.py stop --state-dir DIR
        stops it. A server also stops by itself after --idle-exit seconds
        (default 1800) without a request.
"""

import argparse
import base64
import os
import select
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

_PATTERN = bytes(range(251)) * 262  # about 64 KiB, a whole number of 251-byte periods
_CHUNK = 65536
_STALL_LIMIT_SECONDS = 300


def generated_bytes(offset, count):
    """count bytes of the generated body, starting at offset (byte i = i % 251)."""
    out = bytearray()
    while count > 0:
        start = offset % 251
        piece = _PATTERN[start:start + min(count, len(_PATTERN) - start)]
        out += piece
        offset += len(piece)
        count -= len(piece)
    return bytes(out)


class Route:
    def __init__(self, status=200, body=b"", body_file=None, size=None, length=True,
                 location=None, drop_after=None, stall_after=None, gate=None):
        self.status = status
        self.gate = gate
        self.body = body
        self.body_file = body_file
        self.size = size
        self.length = length
        self.location = location
        self.drop_after = drop_after
        self.stall_after = stall_after

    def body_size(self):
        if self.size is not None:
            return self.size
        if self.body_file is not None:
            return os.path.getsize(self.body_file)
        return len(self.body)

    def chunks(self, limit):
        """The first `limit` body bytes, in pieces."""
        if self.size is not None:
            offset = 0
            while offset < limit:
                count = min(_CHUNK, limit - offset)
                yield generated_bytes(offset, count)
                offset += count
        elif self.body_file is not None:
            with open(self.body_file, "rb") as f:
                left = limit
                while left > 0:
                    piece = f.read(min(1 << 20, left))
                    if not piece:
                        break
                    left -= len(piece)
                    yield piece
        else:
            yield self.body[:limit]


class TestServer:
    """Routes and a request log shared by an HTTP and an optional HTTPS listener."""

    def __init__(self, keys_dir=None, certfile=None, keyfile=None):
        self.keys_dir = keys_dir
        self._routes = {}
        self._log = {}
        self._lock = threading.Lock()
        self._requested = threading.Condition(self._lock)
        self.last_request = time.monotonic()
        self._servers = [self._make_server()]
        if certfile:
            https = self._make_server()
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(certfile, keyfile)
            https.socket = context.wrap_socket(https.socket, server_side=True)
            self._servers.append(https)
        self.port = self._servers[0].server_address[1]
        self.https_port = self._servers[1].server_address[1] if certfile else 0
        self._threads = []

    def _make_server(self):
        state = self

        class Handler(_Handler):
            server_state = state

        server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        server.daemon_threads = True
        return server

    def start(self):
        for server in self._servers:
            thread = threading.Thread(target=server.serve_forever, daemon=True)
            thread.start()
            self._threads.append(thread)
        return self

    def stop(self):
        for server in self._servers:
            server.shutdown()
            server.server_close()

    def url(self, name, https=False):
        if https:
            return "https://127.0.0.1:%d/%s" % (self.https_port, name)
        return "http://127.0.0.1:%d/%s" % (self.port, name)

    def route(self, name, **options):
        with self._lock:
            self._routes[name] = Route(**options)

    def requests(self, name):
        with self._lock:
            return list(self._log.get(name, []))

    def find_route(self, name):
        with self._lock:
            return self._routes.get(name)

    def record(self, name, method, path):
        with self._lock:
            self._log.setdefault(name, []).append((method, path))
            self.last_request = time.monotonic()
            self._requested.notify_all()

    def wait_for_request(self, name, timeout):
        """True once NAME has been requested, False after timeout seconds."""
        with self._lock:
            return self._requested.wait_for(lambda: name in self._log, timeout)

    def sign(self, name, key="rsa2048", digest="sha256", padding="pkcs1"):
        route = self.find_route(name)
        if route is None or self.keys_dir is None:
            return None
        command = ["openssl", "dgst", "-" + digest, "-sign", os.path.join(self.keys_dir, key + ".key")]
        if padding == "pss":
            command += ["-sigopt", "rsa_padding_mode:pss"]
        process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        feeder = threading.Thread(target=self._feed, args=(route, process.stdin))
        feeder.start()
        signature = process.stdout.read()
        feeder.join()
        if process.wait() != 0:
            return None
        return base64.b64encode(signature)

    @staticmethod
    def _feed(route, pipe):
        try:
            for piece in route.chunks(route.body_size()):
                pipe.write(piece)
        finally:
            pipe.close()


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_state = None

    def log_message(self, format, *args):  # quiet
        pass

    def _name(self):
        return urllib.parse.urlsplit(self.path).path.lstrip("/")

    def _query(self):
        return dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(self.path).query))

    def _plain(self, status, body=b""):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_PUT(self):
        name = self._name()
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length else b""
        if not name.startswith("_script/"):
            return self._plain(405)
        q = self._query()

        def number(key):
            return int(q[key]) if key in q else None

        self.server_state.route(
            name[len("_script/"):], status=int(q.get("status", "200")), body=body,
            size=number("size"), length=q.get("length", "1") != "0",
            location=q.get("location"), drop_after=number("drop_after"),
            stall_after=number("stall_after"))
        self._plain(204)

    def do_GET(self):
        name = self._name()
        state = self.server_state
        if name.startswith("_log/"):
            lines = "".join("%s %s\n" % r for r in state.requests(name[len("_log/"):]))
            return self._plain(200, lines.encode())
        if name.startswith("_sign/"):
            q = self._query()
            signature = state.sign(name[len("_sign/"):], q.get("key", "rsa2048"),
                                   q.get("digest", "sha256"), q.get("padding", "pkcs1"))
            if signature is None:
                return self._plain(500)
            return self._plain(200, signature)

        state.record(name, "GET", self.path)
        route = state.find_route(name)
        if route is None:
            return self._plain(404, b"<html><body><h1>404 Not Found</h1></body></html>")
        self._answer(route)

    def _answer(self, route):
        if route.gate is not None:
            route.gate.wait(_STALL_LIMIT_SECONDS)
        size = route.body_size()
        self.send_response(route.status)
        if route.location:
            self.send_header("Location", route.location)
        if route.length:
            self.send_header("Content-Length", str(size))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()

        limit = size
        for cut in (route.drop_after, route.stall_after):
            if cut is not None:
                limit = min(limit, cut)
        try:
            for piece in route.chunks(limit):
                self.wfile.write(piece)
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
            return
        if route.stall_after is not None and limit < size:
            self._stall()
        if limit < size:
            self.close_connection = True

    def _stall(self):
        # Send nothing more; wait (bounded) until the client gives up.
        deadline = time.monotonic() + _STALL_LIMIT_SECONDS
        while time.monotonic() < deadline:
            readable, _, _ = select.select([self.connection], [], [], 0.5)
            if readable:
                try:
                    if not self.connection.recv(1024):
                        return
                except OSError:
                    return


def _serve(args):
    server = TestServer(args.keys_dir, args.cert, args.key).start()
    port_file = os.path.join(args.state_dir, "port")
    with open(port_file + ".new", "w") as f:
        f.write("%d %d %d\n" % (server.port, server.https_port, os.getpid()))
    os.replace(port_file + ".new", port_file)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    while not stop.wait(1.0):
        if time.monotonic() - server.last_request > args.idle_exit:
            break
    server.stop()
    try:
        os.remove(port_file)
    except FileNotFoundError:
        pass


def _stop(state_dir):
    port_file = os.path.join(state_dir, "port")
    try:
        with open(port_file) as f:
            pid = int(f.read().split()[2])
    except (OSError, ValueError, IndexError):
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            break
        time.sleep(0.05)
    try:
        os.remove(port_file)
    except FileNotFoundError:
        pass


def _start(args):
    os.makedirs(args.state_dir, exist_ok=True)
    _stop(args.state_dir)
    command = [sys.executable, os.path.abspath(__file__), "serve", "--state-dir", args.state_dir,
               "--idle-exit", str(args.idle_exit)]
    for option in ("keys_dir", "cert", "key"):
        if getattr(args, option):
            command += ["--" + option.replace("_", "-"), getattr(args, option)]
    with open(os.path.join(args.state_dir, "server.log"), "ab") as log:
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                   start_new_session=True)
    port_file = os.path.join(args.state_dir, "port")
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if os.path.exists(port_file):
            print("test server on", open(port_file).read().strip())
            return 0
        if process.poll() is not None:
            break
        time.sleep(0.05)
    print("test server did not start; see", os.path.join(args.state_dir, "server.log"))
    return 1


def main():
    parser = argparse.ArgumentParser(description="scriptable test HTTP(S) server")
    parser.add_argument("command", choices=["start", "stop", "serve"])
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--keys-dir")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--idle-exit", type=float, default=1800)
    args = parser.parse_args()
    if args.command == "start":
        return _start(args)
    if args.command == "stop":
        _stop(args.state_dir)
        return 0
    _serve(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
