#!/usr/bin/env python3
"""The real updater.exe under Wine as real Windows machines start it: from a
folder the ANSI code page cannot spell, with a version that is not ASCII,
with arguments that hold blanks and quotes, and on older Windows versions.

The installation tree, the keys, the packages and the server come from
run_support.py. Wine runs with a UTF-8 locale whose ANSI code page is 1252
(asserted through the probe), so CJK characters exist only in UTF-16.

Usage: run_platform_test.py (paths come from the environment that CTest sets:
WINE_RUN, UPDATER_EXE, PROBE_EXE, WINDOW_TOOL, INSTALLER_NSI, SUPPORT_DIR).
"""

import json
import os
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_support  # noqa: E402
from run_support import (PROBE_EXE, RUN_TIMEOUT, UTF8_ENV, WINDOW_TOOL,  # noqa: E402
                         WINE_RUN)

ANSI_CODE_PAGE = 1252
UNREACHABLE = "http://127.0.0.1:9/version.json"


def setUpModule():
    run_support.make_keys()


def tearDownModule():
    run_support.remove_keys()


def argument_records(log):
    """The probe's .args lines, one JSON object per start."""
    return [json.loads(line) for line in run_support.lines_of(log)]


class UnicodeInstallation(run_support.Installation):
    """An installation under a folder with CJK and accented characters."""

    root_prefix = "run-platform-\u7528\u6237-caf\u00e9-"

    def setUp(self):
        super().setUp()
        self.app_name = f"\u7248\u672c-{os.getpid()}-{self.id().rsplit('.', 1)[-1]}"
        self.write_settings(self.server.url("version.json"))
        (self.bin / "app.args").write_bytes(b"")

    def test_whole_update_cycle_with_a_version_that_is_not_ascii(self):
        new = "2.0-\u00e9"
        self.install("1.0")
        self.publish(new)

        # Normal start of 1.0: the application starts and the update is staged.
        self.assertEqual(self.run_updater("\u00e9t\u00e9"), 0)
        app_path = self.windows_path(self.bin / "app.exe")
        self.assertEqual(self.wait_for_line(self.app_log), [f'"{app_path}"  \u00e9t\u00e9'])
        records = argument_records(self.bin / "app.args")
        self.assertEqual(records[0]["acp"], ANSI_CODE_PAGE,
                         "the ANSI code page must not spell the folder's name")
        self.assertTrue((self.bin / "patch.exe").exists())
        self.assertEqual(json.loads((self.bin / "patch.json").read_bytes())["version"], new)

        # Next start: installs 2.0-é and starts its executable.
        self.assertEqual(self.run_updater("x"), 0)
        new_exe = self.windows_path(self.bin) + f"\\..\\..\\versions\\{new}\\updater.exe"
        self.assertEqual(self.wait_for_line(self.version_log(new)), [f'"{new_exe}"  x'])
        # The installer logs its command line in the ANSI code page: count it.
        self.assertEqual((self.bin / "installer.log").read_bytes().count(b"\r\n"), 1)
        self.assertEqual(json.loads((self.bin / "current.json").read_bytes())["version"], new)
        self.assertFalse((self.bin / "patch.exe").exists())
        self.assertFalse((self.bin / "patch.json").exists())

        # The start after that is a normal start of 2.0-é: the application
        # starts, 1.0 goes and the installed version's own directory stays.
        self.publish(new)
        self.assertEqual(self.run_updater(), 0)
        self.assertEqual(len(self.wait_for_line(self.app_log, 2)), 2)
        self.assertEqual(sorted(p.name for p in self.versions.iterdir()), [new])
        self.assertTrue((self.versions / new / "updater.exe").exists())
        self.assertFalse((self.bin / "patch.exe").exists(), "the installed version is current")

    def test_first_installation_shows_the_application_name_in_its_titles(self):
        self.publish("1.0-\u00e9")
        titles = self.root / "titles.log"
        complete = f"{self.app_name} - Installation Complete"
        watcher = subprocess.Popen([WINE_RUN, WINDOW_TOOL, "watch", self.app_name, str(titles),
                                    complete, "90000"], env=UTF8_ENV)
        updater = self.start_updater()
        self.assertEqual(watcher.wait(RUN_TIMEOUT), 0, "the complete state never appeared")
        subprocess.run([WINE_RUN, WINDOW_TOOL, "click-ok", complete, "30000"], check=True,
                       timeout=RUN_TIMEOUT, env=UTF8_ENV)
        self.assertEqual(updater.wait(RUN_TIMEOUT), 0)
        seen = titles.read_text(encoding="utf-8").splitlines()
        self.assertIn(f"{self.app_name} - Downloading Updates", seen)
        self.assertIn(f"{self.app_name} - Installing Update", seen)
        self.assertEqual(seen[-1], complete)
        self.assertTrue((self.versions / "1.0-\u00e9" / "updater.exe").exists())
        self.assertEqual(self.starts(self.app_log), [], "nothing is started")

    def test_started_by_its_short_name_it_starts_the_new_version_by_its_long_name(self):
        exe_name = "my-long-updater.exe"
        shutil.copyfile(run_support.UPDATER_EXE, self.bin / exe_name)
        self.install("1.0")
        self.stage("2.0", exe_name=exe_name)
        # winepath -s gives the 8.3 form of every component, as a Linux path.
        short = subprocess.run([WINE_RUN, "winepath", "-s", str(self.bin / exe_name)],
                               capture_output=True, timeout=RUN_TIMEOUT, env=UTF8_ENV)
        short_path = self.windows_path(short.stdout.decode("utf-8").strip())
        self.assertIn("~", short_path)
        result = subprocess.run([WINE_RUN, short_path, "y"], capture_output=True,
                                timeout=RUN_TIMEOUT, env=UTF8_ENV)
        self.assertEqual(result.returncode, 0)
        # The new version is found and started under its long name.
        new_exe = self.windows_path(self.bin) + f"\\..\\..\\versions\\2.0\\{exe_name}"
        log = self.versions / "2.0" / "my-long-updater.log"
        self.assertEqual(self.wait_for_line(log), [f'"{new_exe}"  y'])


class ForwardedArguments(run_support.Installation):
    """Each argument vector reaches the application exactly as it was given."""

    VECTORS = [
        [],
        ["a", "b"],
        ["C:\\My Files\\doc.txt"],
        ['say "hi"'],
        ["", "x", ""],
        ["tab\there", " "],
        ["trailing\\", "with blank\\", "\\\\", "two\\\\ blanks\\\\"],
        ['a\\"b', '\\"', '""', 'x"y z'],
        ["\u7528\u6237", "caf\u00e9 au lait", "\u00e9"],
        ["--open", "C:\\dir\\", "/S"],
    ]

    def test_vectors_round_trip_through_the_updater_to_the_application(self):
        self.install("1.0")
        self.write_settings(UNREACHABLE)
        (self.bin / "app.args").write_bytes(b"")
        for count, vector in enumerate(self.VECTORS, start=1):
            with self.subTest(vector=vector):
                self.assertEqual(self.run_updater(*vector), 0)
                self.wait_for_line(self.app_log, count)
                record = argument_records(self.bin / "app.args")[count - 1]
                self.assertEqual(record["crt"], vector, "the C runtime's parser")
                self.assertEqual(record["shell"], vector, "CommandLineToArgvW")

    def test_arguments_without_blanks_or_quotes_are_appended_as_before(self):
        self.install("1.0")
        self.write_settings(UNREACHABLE)
        self.assertEqual(self.run_updater("--open", "C:\\dir\\doc.txt", "/S"), 0)
        app_path = self.windows_path(self.bin / "app.exe")
        self.assertEqual(self.wait_for_line(self.app_log),
                         [f'"{app_path}"  --open C:\\dir\\doc.txt /S'])


class OlderWindows(run_support.Installation):
    """The launch at Low integrity on the Windows versions Wine can report.

    Wine is told per program (HKCU\\Software\\Wine\\AppDefaults\\<name>), so
    the updater runs under a name of its own and tests sharing the prefix are
    not affected. The application is a probe with the same file name, so it
    reports the version the updater saw. Which mitigation flags each version
    takes is not observable under Wine; the launcher's tests show the choice.
    """

    CASES = [("win7", "6.1"), ("win10", "10.0"), ("vista", "6.0")]

    def set_version(self, name, version):
        key = f"HKCU\\Software\\Wine\\AppDefaults\\{name}"
        if version is None:
            subprocess.run([WINE_RUN, "reg", "delete", key, "/f"], capture_output=True,
                           timeout=RUN_TIMEOUT)
            return
        subprocess.run([WINE_RUN, "reg", "add", key, "/v", "Version", "/d", version, "/f"],
                       check=True, capture_output=True, timeout=RUN_TIMEOUT)

    def test_normal_start_starts_the_application_on_each_version(self):
        self.install("1.0")
        for wine_version, reported in self.CASES:
            with self.subTest(version=wine_version):
                name = f"updater-{wine_version}-{os.getpid()}.exe"
                self.addCleanup(self.set_version, name, None)
                self.set_version(name, wine_version)
                shutil.copyfile(run_support.UPDATER_EXE, self.bin / name)
                app_dir = self.bin / wine_version
                app_dir.mkdir()
                shutil.copyfile(PROBE_EXE, app_dir / name)
                (app_dir / (name[:-4] + ".args")).write_bytes(b"")
                self.write_settings(UNREACHABLE)
                settings = json.loads((self.bin / "updater.cfg").read_text())
                settings["app"] = f"{wine_version}\\{name}"
                (self.bin / "updater.cfg").write_text(json.dumps(settings))

                self.assertEqual(self.run_updater("a b", exe=name), 0)
                log = app_dir / (name[:-4] + ".log")
                self.assertEqual(len(self.wait_for_line(log)), 1)
                record = argument_records(app_dir / (name[:-4] + ".args"))[0]
                self.assertEqual(record["version"], reported)
                self.assertEqual(record["crt"], ["a b"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
