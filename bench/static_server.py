#!/usr/bin/env python3
"""A small static HTTP server on 127.0.0.1 for the benchmarks.

Bodies go out with sendfile(2), so the kernel copies them and the server is
not what limits a download on loopback. One thread per connection; every
response carries Content-Length and closes the connection (HTTP/1.0).

    server = StaticServer().start()
    server.route("package.exe", path="/tmp/pkg")         # a file, sent by sendfile
    server.route("version.json", body=b"{...}", delay=5)  # bytes, answered after 5 s
    server.url("package.exe")
    server.stop()

Other paths answer 404.
"""

import http.server
import os
import threading
import time


class _Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        route = self.server.routes.get(self.path.split("?", 1)[0].lstrip("/"))
        if route is None:
            self.send_error(404)
            return
        if route.get("delay"):
            time.sleep(route["delay"])
        path, body = route.get("path"), route.get("body", b"")
        length = os.path.getsize(path) if path else len(body)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(length))
        self.end_headers()
        self.wfile.flush()
        try:
            if path:
                with open(path, "rb") as file:
                    self.connection.sendfile(file)
            else:
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass


class StaticServer:
    def __init__(self):
        self._httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self._httpd.daemon_threads = True
        self._httpd.routes = {}
        self._thread = None

    @property
    def port(self):
        return self._httpd.server_address[1]

    def route(self, name, path=None, body=b"", delay=0):
        self._httpd.routes[name] = {"path": path, "body": body, "delay": delay}

    def url(self, name):
        return "http://127.0.0.1:%d/%s" % (self.port, name)

    def start(self):
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join()
