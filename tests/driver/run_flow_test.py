#!/usr/bin/env python3
"""The four runs of the real updater.exe, end to end, under Wine.

The installation tree, the keys, the packages and the server come from
run_support.py.

Usage: run_flow_test.py (paths come from the environment that CTest sets:
WINE_RUN, UPDATER_EXE, PROBE_EXE, WINDOW_TOOL, INSTALLER_NSI, SUPPORT_DIR).
"""

import json
import os
import shutil
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_support  # noqa: E402
from run_support import MINUS_ONE, RUN_TIMEOUT, WINDOW_TOOL, WINE_RUN, package  # noqa: E402


def setUpModule():
    run_support.make_keys()


def tearDownModule():
    run_support.remove_keys()


class Installation(run_support.Installation):
    """The four runs, each in its own installation tree with its own server."""

    def fresh_installation(self):
        """A new tree and server for the next case of a table."""
        self.doCleanups()
        self.setUp()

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

    def test_first_installation_waits_for_ok_after_a_foreign_wm_close(self):
        # A polite end of the task during the download phase (WM_CLOSE to the
        # dialog) neither ends a phase early nor lets the complete state end
        # without a click.
        gate = threading.Event()
        self.addCleanup(gate.set)
        self.publish("1.0", gate=gate)
        updater = self.start_updater()
        self.assertTrue(self.server.wait_for_request("version.json", timeout=60))
        subprocess.run([WINE_RUN, WINDOW_TOOL, "close", f"{self.app_name} - Downloading Updates",
                        "60000"], check=True, timeout=RUN_TIMEOUT)
        gate.set()

        titles = self.root / "titles.log"
        complete = f"{self.app_name} - Installation Complete"
        subprocess.run([WINE_RUN, WINDOW_TOOL, "watch", self.app_name, str(titles), complete,
                        "90000"], check=True, timeout=RUN_TIMEOUT)
        self.assertTrue((self.versions / "1.0/updater.exe").exists())
        self.assertIsNone(updater.poll(), "the complete state ended without a click")
        subprocess.run([WINE_RUN, WINDOW_TOOL, "click-ok", complete, "30000"], check=True,
                       timeout=RUN_TIMEOUT)
        self.assertEqual(updater.wait(RUN_TIMEOUT), 0)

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
        # "b c" is one argument, so it is forwarded in quotes.
        self.assertEqual(self.wait_for_line(self.app_log), [f'"{app_path}"  a "b c"'])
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

    def test_pending_update_whose_manifest_copy_cannot_be_loaded_is_a_normal_start(self):
        # Such a pair can never be installed: it goes, the application is
        # started and the check stages afresh.
        for copy in (None, b"not json", b'{"silent": true}'):
            with self.subTest(copy=copy):
                self.fresh_installation()
                self.install("1.0")
                self.stage("2.0")
                if copy is None:
                    (self.bin / "patch.json").unlink()
                else:
                    (self.bin / "patch.json").write_bytes(copy)
                served = self.publish("3.0")
                self.assertEqual(self.run_updater("a"), 0)

                self.assertEqual(self.starts(self.bin / "installer.log"), [])
                app_path = self.windows_path(self.bin / "app.exe")
                self.assertEqual(self.wait_for_line(self.app_log), [f'"{app_path}"  a'])
                self.assertEqual((self.bin / "patch.exe").read_bytes(),
                                 package("3.0").read_bytes())
                self.assertEqual((self.bin / "patch.json").read_bytes(), served)

    def test_pending_update_that_fails_still_starts_the_app(self):
        # The installer fails at once (the probe installs nothing), or installs
        # another version than its manifest copy names: the new version's
        # executable is not there. The application starts as in a normal start,
        # the run still ends with -1, and the pair is gone.
        for failure in ("fails", "other version"):
            with self.subTest(installer=failure):
                self.fresh_installation()
                self.install("1.0")
                self.stage("2.0")
                if failure == "fails":
                    shutil.copyfile(run_support.PROBE_EXE, self.bin / "patch.exe")
                    (self.bin / "patch.exitcode").write_text("1")
                    installer_log = self.bin / "patch.log"
                else:
                    shutil.copyfile(package("2.1"), self.bin / "patch.exe")
                    installer_log = self.bin / "installer.log"
                self.publish("3.0")
                self.assertEqual(self.run_updater("--open", "doc.txt"), MINUS_ONE)

                self.assertEqual(len(self.starts(installer_log)), 1)
                app_path = self.windows_path(self.bin / "app.exe")
                self.assertEqual(self.wait_for_line(self.app_log),
                                 [f'"{app_path}"  --open doc.txt'])
                self.assertEqual(self.starts(self.version_log("2.0")), [])
                self.assertFalse((self.bin / "patch.exe").exists())
                self.assertFalse((self.bin / "patch.json").exists())
                # Still an installation run: no cleanup and no update check.
                self.assertEqual(self.server.requests("version.json"), [])

    def test_first_installation_that_fails_starts_nothing(self):
        # The package installs 2.1 while its manifest names 2.0.
        setup = package("2.1")
        self.server.route("package.exe", body_file=str(setup))
        self.server.route("version.json", body=run_support.manifest_bytes(
            "2.0", self.server.url("package.exe"), run_support.sign(setup)))
        self.assertEqual(self.run_updater("x"), MINUS_ONE)
        self.assertEqual(len(self.starts(self.bin / "installer.log")), 1)
        self.assertTrue((self.versions / "2.1/updater.exe").exists())
        self.assertEqual(self.starts(self.app_log), [])
        self.assertEqual(self.starts(self.version_log("2.1")), [])

    def test_mutex_that_cannot_be_created_makes_a_second_instance(self):
        # A backslash names a namespace that does not exist: no mutex, no lock,
        # so no update work; the application is still started.
        self.install("1.0")
        (self.versions / "0.9").mkdir()
        self.publish("2.0")
        self.write_settings(self.server.url("version.json"), app_name=f"{self.app_name}\\x")
        self.assertEqual(self.run_updater("a"), 0)
        app_path = self.windows_path(self.bin / "app.exe")
        self.assertEqual(self.wait_for_line(self.app_log), [f'"{app_path}"  a'])
        self.assertEqual(self.server.requests("version.json"), [])
        self.assertTrue((self.versions / "0.9").exists())
        self.assertFalse((self.bin / "patch.exe").exists())

    def test_mutex_that_cannot_be_created_starts_the_app_beside_a_pending_installer(self):
        # Without any lock nobody installs, so the pending installer is not
        # being run: the application starts, and the pair stays.
        self.install("1.0")
        self.stage("2.0")
        self.write_settings(self.server.url("version.json"), app_name=f"{self.app_name}\\x")
        self.assertEqual(self.run_updater("a"), 0)
        app_path = self.windows_path(self.bin / "app.exe")
        self.assertEqual(self.wait_for_line(self.app_log), [f'"{app_path}"  a'])
        self.assertEqual(self.starts(self.bin / "installer.log"), [])
        self.assertTrue((self.bin / "patch.exe").exists())
        self.assertTrue((self.bin / "patch.json").exists())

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


class DangerousVersionsDir(run_support.Installation):
    """versionsDir values that name the root, the folder above it, the program
    folder or the updater's own: a normal start removes nothing anywhere. The
    root lies one folder down, so that the folder above it, with another
    application's folder beside the root, belongs to the test."""

    nest = "user"

    def files_under(self, top):
        return {p.relative_to(top) for p in top.rglob("*")}

    def test_a_normal_start_removes_nothing_outside_the_versions_directory(self):
        neighbour = self.top / "other-application"
        neighbour.mkdir()
        (neighbour / "data.bin").write_bytes(b"theirs")
        (self.root / "settings.ini").write_text("user data")
        self.install("1.0")
        (self.versions / "0.9").mkdir()
        self.publish("1.0")
        for value in ("", ".\\", "..\\", "program\\", "program\\bin\\", "PROGRAM\\Bin\\",
                      "program\\bin"):
            with self.subTest(versionsDir=value):
                self.write_settings(self.server.url("version.json"), versions_dir=value)
                before = self.files_under(self.top)
                self.assertEqual(self.run_updater(), 0)
                self.assertTrue(self.wait_until_started())
                missing = before - self.files_under(self.top)
                self.assertEqual(missing, set())
        # The same tree with its own versions directory is cleaned.
        self.write_settings(self.server.url("version.json"))
        self.assertEqual(self.run_updater(), 0)
        self.assertFalse((self.versions / "0.9").exists())
        self.assertTrue((self.versions / "1.0/updater.exe").exists())

    def wait_until_started(self):
        """The application of this run has logged its start."""
        self.started = getattr(self, "started", 0) + 1
        return len(self.wait_for_line(self.app_log, self.started)) >= self.started


if __name__ == "__main__":
    unittest.main(verbosity=2)
