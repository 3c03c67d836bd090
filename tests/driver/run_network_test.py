#!/usr/bin/env python3
"""Connections of the real updater.exe under Wine that never finish: a server
that accepts the TCP connection and never answers the TLS ClientHello holds
the updater (and its single-instance lock) only as long as the connection
bound, 60 s, and not the HTTP library's own 300 s.

The installation tree, the keys, the packages and the server come from
run_support.py.

Usage: run_network_test.py (paths come from the environment that CTest sets:
WINE_RUN, UPDATER_EXE, PROBE_EXE, WINDOW_TOOL, INSTALLER_NSI, SUPPORT_DIR).
"""

import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_support  # noqa: E402
from run_support import MINUS_ONE, manifest_bytes  # noqa: E402

# The updater's connection bound, and what a run may take beyond it (Wine's
# start, the window of a first installation). A run that waits for the
# library's 300 s fails the test through the run's time-out.
CONNECT_BOUND = 60
RUN_BOUND = CONNECT_BOUND + 60
# The TLS record type of a handshake message: a ClientHello begins with it.
TLS_HANDSHAKE = 0x16


def setUpModule():
    run_support.make_keys()


def tearDownModule():
    run_support.remove_keys()


class SilentTlsServer:
    """Accepts connections on 127.0.0.1 and reads what arrives, but never
    answers: a ClientHello stays unanswered until the client goes away."""

    def __init__(self):
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._lock = threading.Lock()
        self.first_bytes = []  # the first byte of each connection, when one came
        self._connections = []
        self._closed = False
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def url(self, name):
        return f"https://127.0.0.1:{self.port}/{name}"

    def _accept(self):
        while True:
            try:
                connection, _ = self._listener.accept()
            except OSError:
                return
            with self._lock:
                if self._closed:
                    connection.close()
                    return
                self._connections.append(connection)
            threading.Thread(target=self._read, args=(connection,), daemon=True).start()

    def _read(self, connection):
        first = True
        while True:
            try:
                data = connection.recv(65536)
            except OSError:
                return
            if not data:
                return
            if first:
                with self._lock:
                    self.first_bytes.append(data[0])
                first = False

    def stop(self):
        with self._lock:
            self._closed = True
            connections = list(self._connections)
        self._listener.close()
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            connection.close()


class ConnectionBound(run_support.Installation):
    root_prefix = "run-network-"

    def setUp(self):
        super().setUp()
        self.silent = SilentTlsServer()
        self.addCleanup(self.silent.stop)

    def timed_run(self):
        started = time.monotonic()
        code = run_support.subprocess.run(
            [run_support.WINE_RUN, str(self.bin / "updater.exe")], capture_output=True,
            timeout=RUN_BOUND, env=run_support.UTF8_ENV).returncode
        return code, time.monotonic() - started

    def test_normal_start_with_a_manifest_server_that_never_answers_the_handshake(self):
        self.install("1.0")
        self.write_settings(self.silent.url("version.json"))
        code, seconds = self.timed_run()
        # The application was started first, as always; the check then ended
        # at the connection bound and staged nothing.
        self.assertEqual(code, 0)
        self.assertEqual(len(self.starts(self.app_log)), 1)
        self.assertFalse((self.bin / "patch.exe").exists())
        self.assertFalse((self.bin / "tmp.exe").exists())
        # The updater did reach the server and sent its ClientHello.
        self.assertEqual(self.silent.first_bytes, [TLS_HANDSHAKE])
        self.assertGreaterEqual(seconds, CONNECT_BOUND - 5)

    def test_first_installation_with_a_package_server_that_never_answers_the_handshake(self):
        # The manifest comes over plain HTTP; its package URL is the silent
        # server, so the window says "Downloading" while the handshake waits.
        self.server.route("version.json", body=manifest_bytes(
            "1.0", self.silent.url("package.exe"), "c2ln"))
        code, seconds = self.timed_run()
        self.assertEqual(code, MINUS_ONE)
        self.assertEqual(len(self.server.requests("version.json")), 1)
        self.assertEqual(self.silent.first_bytes, [TLS_HANDSHAKE])
        self.assertEqual(list(self.versions.iterdir()), [])
        self.assertEqual(self.starts(self.app_log), [])
        self.assertFalse((self.bin / "patch.exe").exists())
        self.assertFalse((self.bin / "tmp.exe").exists())
        self.assertGreaterEqual(seconds, CONNECT_BOUND - 5)


if __name__ == "__main__":
    unittest.main(verbosity=2)
