#!/usr/bin/env python3
"""The four runs of the real updater.exe, end to end, under Wine.

Each test builds its own installation in a temporary folder:

    <tmp>/program/bin/updater.exe, updater.cfg, app.exe (the probe)
    <tmp>/versions/<version>/updater.exe    (the probe, put there by an installer)

and serves its releases from the scripted test server: manifests signed with
keys made by `openssl`, packages that are real NSIS installers (which install
a version directory and update current.json). The probe logs every start next
to itself (app.log, versions/<v>/updater.log).

Usage: run_flow_test.py (paths come from the environment that CTest sets:
WINE_RUN, UPDATER_EXE, PROBE_EXE, WINDOW_TOOL, INSTALLER_NSI, SUPPORT_DIR).
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.environ["SUPPORT_DIR"])
from http_server import TestServer  # noqa: E402

WINE_RUN = os.environ["WINE_RUN"]
UPDATER_EXE = os.environ["UPDATER_EXE"]
PROBE_EXE = os.environ["PROBE_EXE"]
WINDOW_TOOL = os.environ["WINDOW_TOOL"]
INSTALLER_NSI = os.environ["INSTALLER_NSI"]

RUN_TIMEOUT = 120
MINUS_ONE = 255  # what the Linux side sees of exit code -1 (its low 8 bits)

keys = None
packages = {}


def setUpModule():
    global keys
    keys = pathlib.Path(tempfile.mkdtemp(prefix="run-flow-keys-"))
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
                    "-out", keys / "private.pem"], check=True, capture_output=True)
    subprocess.run(["openssl", "pkey", "-in", keys / "private.pem", "-pubout", "-out",
                    keys / "public.pem"], check=True, capture_output=True)


def tearDownModule():
    shutil.rmtree(keys, ignore_errors=True)


def package(version):
    """A real NSIS installer for version, installing the probe as updater.exe."""
    if version not in packages:
        out = keys / f"setup-{version}.exe"
        subprocess.run(["makensis", "-V2", f"-DVERSION={version}", f"-DPAYLOAD={PROBE_EXE}",
                        "-DEXE_NAME=updater.exe", f"-DOUTFILE={out}",
                        "-DCURRENT_VERSION_FILE=current.json", INSTALLER_NSI],
                       check=True, capture_output=True)
        packages[version] = out
    return packages[version]


def sign(path):
    signature = subprocess.run(["openssl", "dgst", "-sha256", "-sign", keys / "private.pem",
                                path], check=True, capture_output=True).stdout
    import base64
    return base64.b64encode(signature).decode()


def manifest_bytes(version, url, signature, silent=True):
    document = {"version": version, "fullPackageUrl": url, "fullPackageSignature": signature,
                "silent": silent}
    return (json.dumps(document, indent=2) + "\r\n").encode()


class Installation(unittest.TestCase):
    """One installation tree, one server, and the updater run against them."""

    def setUp(self):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="run-flow-"))
        self.addCleanup(shutil.rmtree, self.root, True)
        self.bin = self.root / "program/bin"
        self.versions = self.root / "versions"
        self.bin.mkdir(parents=True)
        self.versions.mkdir()
        shutil.copyfile(UPDATER_EXE, self.bin / "updater.exe")
        shutil.copyfile(PROBE_EXE, self.bin / "app.exe")
        self.server = TestServer().start()
        self.addCleanup(self.server.stop)
        self.app_name = f"RunFlow-{os.getpid()}-{self.id().rsplit('.', 1)[-1]}"
        self.write_settings(self.server.url("version.json"))

    # --- the tree -----------------------------------------------------------

    def write_settings(self, version_url):
        settings = {
            "appName": self.app_name, "currentVersion": "current.json",
            "patchVersion": "patch.json", "tmpPatch": "tmp.exe", "patch": "patch.exe",
            "app": "app.exe", "versionsDir": "versions\\", "versionUrl": version_url,
            "publicKey": (keys / "public.pem").read_text(),
        }
        (self.bin / "updater.cfg").write_text(json.dumps(settings, indent=2))

    def install(self, version):
        """What an earlier installation left: a version directory and current.json."""
        directory = self.versions / version
        directory.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(PROBE_EXE, directory / "updater.exe")
        (self.bin / "current.json").write_text(json.dumps({
            "version": version, "fullPackageUrl": "", "fullPackageSignature": ""}))

    def publish(self, version, silent=True, **route_options):
        """Serves version's manifest and package; returns the manifest bytes."""
        setup = package(version)
        self.server.route("package.exe", body_file=str(setup))
        body = manifest_bytes(version, self.server.url("package.exe"), sign(setup), silent)
        self.server.route("version.json", body=body, **route_options)
        return body

    def stage(self, version, silent=True):
        """A pending installer as an earlier normal start staged it."""
        setup = package(version)
        shutil.copyfile(setup, self.bin / "patch.exe")
        (self.bin / "patch.json").write_bytes(manifest_bytes(version, "http://unused/", "", silent))

    def starts(self, log):
        return log.read_text().splitlines() if log.exists() else []

    @property
    def app_log(self):
        return self.bin / "app.log"

    def version_log(self, version):
        return self.versions / version / "updater.log"

    # --- running ------------------------------------------------------------

    def run_updater(self, *args):
        result = subprocess.run([WINE_RUN, str(self.bin / "updater.exe"), *args],
                                capture_output=True, timeout=RUN_TIMEOUT)
        return result.returncode

    def start_updater(self, *args):
        return subprocess.Popen([WINE_RUN, str(self.bin / "updater.exe"), *args],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wait_for_line(self, log, count=1):
        """Waits (bounded) until log has count lines; the probe writes each
        start with one append, so a line is always complete."""
        done = threading.Event()

        def poll():
            while not done.is_set() and len(self.starts(log)) < count:
                done.wait(0.02)
        watcher = threading.Thread(target=poll)
        watcher.start()
        watcher.join(30)
        done.set()
        return self.starts(log)

    def windows_path(self, path):
        return "Z:" + str(path).replace("/", "\\")

    # --- the runs -----------------------------------------------------------

    def test_first_installation_goes_through_the_window_and_waits_for_ok(self):
        self.publish("1.0")
        titles = self.root / "titles.log"
        complete = f"{self.app_name} - Installation Complete"
        watcher = subprocess.Popen([WINE_RUN, WINDOW_TOOL, "watch", self.app_name, str(titles),
                                    complete, "90000"])
        updater = self.start_updater("x")
        self.assertEqual(watcher.wait(RUN_TIMEOUT), 0, "the complete state never appeared")
        # Still waiting for the user.
        self.assertIsNone(updater.poll())
        subprocess.run([WINE_RUN, WINDOW_TOOL, "click-ok", complete, "30000"], check=True,
                       timeout=RUN_TIMEOUT)
        self.assertEqual(updater.wait(RUN_TIMEOUT), 0)

        seen = titles.read_text().splitlines()
        self.assertIn(f"{self.app_name} - Downloading Updates", seen)
        self.assertIn(f"{self.app_name} - Installing Update", seen)
        self.assertEqual(seen[-1], complete)
        self.assertTrue((self.versions / "1.0/updater.exe").exists())
        self.assertEqual(self.starts(self.bin / "installer.log"),
                         [f'"{self.windows_path(self.bin / "patch.exe")}" /S'])
        self.assertFalse((self.bin / "patch.exe").exists())
        self.assertFalse((self.bin / "patch.json").exists())
        self.assertEqual(self.starts(self.app_log), [], "nothing is started")
        self.assertEqual(self.starts(self.version_log("1.0")), [], "nothing is started")

    def test_first_installation_with_the_server_unreachable_fails(self):
        self.write_settings("http://127.0.0.1:9/version.json")
        self.assertEqual(self.run_updater(), MINUS_ONE)
        self.assertEqual(list(self.versions.iterdir()), [])
        self.assertEqual(self.starts(self.app_log), [])
        self.assertFalse((self.bin / "patch.exe").exists())

    def test_normal_start_starts_the_app_removes_stale_versions_and_stages(self):
        self.install("1.0")
        (self.versions / "0.9").mkdir()
        (self.versions / "0.9/old.dll").write_bytes(b"old")
        gate = threading.Event()
        self.addCleanup(gate.set)
        served = self.publish("2.0", gate=gate)
        updater = self.start_updater("a", "b c")

        # While the server holds the manifest request, the application has
        # been started and the stale version removed: both come first.
        self.assertTrue(self.server.wait_for_request("version.json", timeout=60))
        app_path = self.windows_path(self.bin / "app.exe")
        self.assertEqual(self.wait_for_line(self.app_log), [f'"{app_path}"  a b c'])
        self.assertFalse((self.versions / "0.9").exists())
        self.assertFalse((self.bin / "patch.exe").exists())
        gate.set()
        self.assertEqual(updater.wait(RUN_TIMEOUT), 0)

        self.assertTrue((self.versions / "1.0/updater.exe").exists())
        self.assertEqual((self.bin / "patch.exe").read_bytes(), package("2.0").read_bytes())
        self.assertEqual((self.bin / "patch.json").read_bytes(), served)
        self.assertFalse((self.bin / "tmp.exe").exists())

    def test_normal_start_with_the_installed_version_on_the_server_stages_nothing(self):
        self.install("1.0")
        self.publish("1.0")
        self.assertEqual(self.run_updater(), 0)
        self.assertEqual(len(self.wait_for_line(self.app_log)), 1)
        self.assertEqual(len(self.server.requests("version.json")), 1)
        self.assertEqual(self.server.requests("package.exe"), [])
        self.assertFalse((self.bin / "patch.exe").exists())

    def test_pending_update_runs_the_installer_and_starts_the_new_version(self):
        self.install("1.0")
        (self.versions / "0.9").mkdir()
        self.stage("2.0", silent=True)
        self.publish("3.0")
        self.assertEqual(self.run_updater("--open", "doc.txt"), 0)

        self.assertEqual(self.starts(self.bin / "installer.log"),
                         [f'"{self.windows_path(self.bin / "patch.exe")}" /S'])
        # versionsDir is joined, not normalised: bin\..\..\versions\.
        new_exe = self.windows_path(self.bin) + "\\..\\..\\versions\\2.0\\updater.exe"
        self.assertEqual(self.wait_for_line(self.version_log("2.0")),
                         [f'"{new_exe}"  --open doc.txt'])
        self.assertFalse((self.bin / "patch.exe").exists())
        self.assertFalse((self.bin / "patch.json").exists())
        # No update check and no cleanup in this run; the app itself is not started.
        self.assertEqual(self.server.requests("version.json"), [])
        self.assertTrue((self.versions / "0.9").exists())
        self.assertEqual(self.starts(self.app_log), [])

    def test_pending_update_without_its_manifest_copy_runs_nothing(self):
        self.install("1.0")
        self.stage("2.0")
        (self.bin / "patch.json").unlink()
        self.assertEqual(self.run_updater(), MINUS_ONE)
        self.assertTrue((self.bin / "patch.exe").exists())
        self.assertEqual(self.starts(self.bin / "installer.log"), [])
        self.assertEqual(self.starts(self.app_log), [])

    def test_second_instance_only_starts_the_app(self):
        self.install("1.0")
        gate = threading.Event()
        self.addCleanup(gate.set)
        self.publish("2.0", gate=gate)
        first = self.start_updater("first")
        # The first updater holds the mutex while its check waits on the server.
        self.assertTrue(self.server.wait_for_request("version.json", timeout=60))
        self.assertEqual(self.run_updater("second"), 0)

        app_path = self.windows_path(self.bin / "app.exe")
        lines = self.wait_for_line(self.app_log, 2)
        self.assertCountEqual(lines, [f'"{app_path}"  first', f'"{app_path}"  second'])
        self.assertEqual(len(self.server.requests("version.json")), 1)
        self.assertFalse((self.bin / "patch.exe").exists())

        gate.set()
        self.assertEqual(first.wait(RUN_TIMEOUT), 0)
        self.assertTrue((self.bin / "patch.exe").exists())

    def test_two_whole_update_cycles(self):
        self.install("1.0")
        self.publish("2.0")
        # Normal start of 1.0: stages 2.0.
        self.assertEqual(self.run_updater(), 0)
        self.assertTrue((self.bin / "patch.exe").exists())
        # Next start: installs 2.0 and starts it.
        self.assertEqual(self.run_updater(), 0)
        self.assertEqual(len(self.wait_for_line(self.version_log("2.0"))), 1)
        self.assertEqual(json.loads((self.bin / "current.json").read_text())["version"], "2.0")
        # The start after that is a normal start of 2.0, which removes 1.0.
        self.assertEqual(self.run_updater(), 0)
        self.assertFalse((self.versions / "1.0").exists())
        self.assertTrue((self.versions / "2.0/updater.exe").exists())
        self.assertFalse((self.bin / "patch.exe").exists())

        # A second cycle: 3.0 is published.
        self.publish("3.0")
        self.assertEqual(self.run_updater(), 0)
        self.assertTrue((self.bin / "patch.exe").exists())
        self.assertEqual(self.run_updater(), 0)
        self.assertEqual(len(self.wait_for_line(self.version_log("3.0"))), 1)
        self.assertEqual(self.run_updater(), 0)
        self.assertEqual(sorted(p.name for p in self.versions.iterdir()), ["3.0"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
