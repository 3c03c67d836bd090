#!/usr/bin/env python3
"""No system boxes and no crash dialog, with the real updater.exe under Wine.

A late-loaded system DLL that cannot be loaded: the part of the run that
needs it fails, the run flow goes on as after any failure of that part (-1
for an installation run; 0 for a normal start, whose application has started
and whose check simply found nothing), with no debugger and no dialog. Wine is told to
load no copy of the DLL at all (WINEDLLOVERRIDES="name=").

Usage: run_no_boxes_test.py (paths come from the environment that CTest
sets: WINE_RUN, UPDATER_EXE, PROBE_EXE, WINDOW_TOOL, INSTALLER_NSI,
SUPPORT_DIR).
"""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_support  # noqa: E402
from run_support import MINUS_ONE, RUN_TIMEOUT, UTF8_ENV, WINE_RUN, lines_of  # noqa: E402
from http_server import TestServer  # noqa: E402

_cert_dir = None


def setUpModule():
    global _cert_dir
    run_support.make_keys()
    _cert_dir = pathlib.Path(tempfile.mkdtemp(prefix="deferred-cert-"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", _cert_dir / "key.pem", "-out", _cert_dir / "cert.pem"],
                   check=True, capture_output=True)


def tearDownModule():
    run_support.remove_keys()
    shutil.rmtree(_cert_dir, ignore_errors=True)


class DeferredDll(run_support.Installation):

    def fresh_installation(self):
        """A new tree and server for the next case of a table."""
        self.doCleanups()
        self.setUp()

    def run_without(self, dll, *args):
        """Runs the updater with dll unloadable; returns its status and what
        Wine wrote (a started debugger writes its backtrace there)."""
        env = dict(UTF8_ENV, WINEDLLOVERRIDES=f"{dll}=", WINEDEBUG="-all")
        result = subprocess.run([WINE_RUN, str(self.bin / "updater.exe"), *args], env=env,
                                capture_output=True, timeout=RUN_TIMEOUT)
        output = (result.stdout + result.stderr).decode("utf-8", "replace")
        self.assertNotIn("Unhandled exception", output)
        self.assertNotIn("winedbg", output.lower())
        return result.returncode

    def test_first_installation_without_the_common_controls_ends_with_minus_one(self):
        # The window cannot be made: nothing is downloaded, nothing installed.
        self.publish("1.0")
        self.assertEqual(self.run_without("comctl32", "a"), MINUS_ONE)
        self.assertEqual(self.server.requests("version.json"), [])
        self.assertEqual(list(self.versions.iterdir()), [])
        self.assertFalse((self.bin / "patch.exe").exists())
        self.assertEqual(lines_of(self.app_log), [])

    def test_pending_update_without_the_common_controls_starts_the_application(self):
        # As after a failed installation: the application starts, the
        # pending pair stays for a later start.
        self.install("1.0")
        self.stage("2.0")
        self.assertEqual(self.run_without("comctl32", "a"), MINUS_ONE)
        app_path = self.windows_path(self.bin / "app.exe")
        self.assertEqual(self.wait_for_line(self.app_log), [f'"{app_path}"  a'])
        self.assertEqual(lines_of(self.bin / "installer.log"), [])
        self.assertTrue((self.bin / "patch.exe").exists())
        self.assertTrue((self.bin / "patch.json").exists())

    def test_normal_start_without_bcrypt_starts_the_application_and_ends_with_zero(self):
        # Over https:// the transfer would call into bcrypt in the middle of
        # the check; over http:// the check loads it all the same, since the
        # package's URL may be https://.
        for https in (False, True):
            with self.subTest(https=https):
                self.fresh_installation()
                server = self.server
                if https:
                    server = TestServer(certfile=str(_cert_dir / "cert.pem"),
                                        keyfile=str(_cert_dir / "key.pem")).start()
                    self.addCleanup(server.stop)
                setup = run_support.package("2.0")
                server.route("package.exe", body_file=str(setup))
                server.route("version.json", body=run_support.manifest_bytes(
                    "2.0", server.url("package.exe", https=https), run_support.sign(setup)))
                self.write_settings(server.url("version.json", https=https))
                self.install("1.0")
                (self.versions / "0.9").mkdir()

                # As a normal start whose check fails: the application runs.
                self.assertEqual(self.run_without("bcrypt", "a"), 0)
                app_path = self.windows_path(self.bin / "app.exe")
                self.assertEqual(self.wait_for_line(self.app_log), [f'"{app_path}"  a'])
                # The cleanup comes before the check and still runs; the check
                # asks nothing of the server.
                self.assertFalse((self.versions / "0.9").exists())
                self.assertEqual(server.requests("version.json"), [])
                self.assertFalse((self.bin / "patch.exe").exists())

                # With the DLL back, the next start stages the update.
                self.assertEqual(self.run_updater("b"), 0)
                self.assertEqual((self.bin / "patch.exe").read_bytes(), setup.read_bytes())

    def test_first_installation_without_bcrypt_ends_with_minus_one(self):
        # The window shows, the download phase fails at its start.
        self.publish("1.0")
        updater = subprocess.Popen(
            [WINE_RUN, str(self.bin / "updater.exe")],
            env=dict(UTF8_ENV, WINEDLLOVERRIDES="bcrypt=", WINEDEBUG="-all"),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            output, _ = updater.communicate(timeout=RUN_TIMEOUT)
        finally:
            if updater.poll() is None:
                updater.kill()
                updater.wait()
        self.assertNotIn("Unhandled exception", output.decode("utf-8", "replace"))
        self.assertEqual(updater.returncode, MINUS_ONE)
        self.assertEqual(self.server.requests("version.json"), [])
        self.assertEqual(list(self.versions.iterdir()), [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
