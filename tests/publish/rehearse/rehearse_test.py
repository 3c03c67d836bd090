#!/usr/bin/env python3
"""updater-publish rehearse end to end: the Linux tool runs the real
updater.exe under Wine (a prefix of its own, an Xvfb of its own) through one
update, with real NSIS installers, keys from the one key maker and settings
and manifests made by the tool itself.

Usage: rehearse_test.py UPDATER_PUBLISH UPDATER_EXE PROBE_EXE SOURCE_DIR
(the Linux updater-publish, the Windows updater.exe, the probe that stands in
for the application, the source tree for the NSIS scripts).

With WINDOWS_TOOL and WINE_RUN in the environment the rehearsals are run by
the Windows updater-publish.exe instead, through the build's wine-run: the
tool's Windows side (a job object, programs started natively), which Wine
runs as Windows would, but for elevation, which the tool reads from the file.
"""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

TOOL, UPDATER_EXE, PROBE_EXE, SOURCE_DIR = map(os.path.abspath, sys.argv[1:5])
del sys.argv[1:5]
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
import keys_make  # noqa: E402

INSTALLER_NSI = pathlib.Path(SOURCE_DIR) / "tests/support/installer/test_installer.nsi"
FIRST_NSI = pathlib.Path(SOURCE_DIR) / "demo/first_installer.nsi"

WINDOWS_TOOL = os.environ.get("WINDOWS_TOOL")
WINE_RUN = os.environ.get("WINE_RUN")

# A whole rehearsal: a new Wine prefix (about 20 s) and four runs.
REHEARSAL_TIMEOUT = 600
RELEASE_URL = "https://updates.example.com/demo/"


def environment(**changes):
    """No display given: the tool starts an Xvfb of its own."""
    values = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    values.update(changes)
    return values


def wait_for(condition, timeout):
    """Polls a condition on files (bounded); returns whether it held."""
    done = threading.Event()
    deadline = timeout
    while not condition():
        if deadline <= 0:
            return False
        done.wait(0.05)
        deadline -= 0.05
    return True


class Rehearse(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = pathlib.Path(tempfile.mkdtemp(prefix="rehearse-test-"))
        cls.private_key, cls.public_key = keys_make.key_pair(cls.work, "signing")
        cls.app_name = f"Rehearse {os.getpid()}"
        cls.config = cls.work / "updater.cfg"
        cls.tool("config", "--app-name", cls.app_name, "--current-version", "current.json",
                 "--patch-version", "patch.json", "--tmp-patch", "tmp.exe", "--patch",
                 "patch.exe", "--app", "sample.exe", "--versions-dir", "versions\\",
                 "--version-url", RELEASE_URL + "version.json", "--public-key",
                 str(cls.public_key), "--out", str(cls.config))
        cls.installers = {}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    @classmethod
    def tool(cls, *args):
        return subprocess.run([TOOL, *args], check=True, capture_output=True, timeout=60)

    @classmethod
    def first_installer(cls, version):
        out = cls.work / f"first-{version}.exe"
        if not out.exists():
            subprocess.run(["makensis", "-V2", f"-DAPP_NAME={cls.app_name}",
                            f"-DVERSION={version}", f"-DUPDATER_EXE={UPDATER_EXE}",
                            f"-DUPDATER_CFG={cls.config}", f"-DAPP_EXE={PROBE_EXE}",
                            f"-DOUTFILE={out}", FIRST_NSI], check=True, capture_output=True)
        return out

    @classmethod
    def package(cls, version, **defines):
        """A release's installer: the test script with the probe as the new
        version's executable and as the application."""
        name = "-".join([version, *sorted(defines)])
        out = cls.work / f"setup-{name}.exe"
        if not out.exists():
            values = {"VERSION": version, "PAYLOAD": PROBE_EXE, "EXE_NAME": "updater.exe",
                      "OUTFILE": str(out), "CURRENT_VERSION_FILE": "current.json",
                      "APP_FILE": "sample.exe", **defines}
            subprocess.run(["makensis", "-V2", *[f"-D{k}={v}" for k, v in values.items()],
                            INSTALLER_NSI], check=True, capture_output=True)
        return out

    def manifest(self, version, package):
        out = self.work / f"version-{version}-{package.stem}.json"
        self.tool("manifest", "--version", version, "--url", RELEASE_URL + package.name,
                  "--package", str(package), "--key", str(self.private_key),
                  "--config", str(self.config), "--out", str(out))
        return out

    def rehearse_args(self, version, package, *start, seconds=None):
        tool = [WINE_RUN, WINDOWS_TOOL] if WINDOWS_TOOL else [TOOL]
        args = [*tool, "rehearse", "--config", str(self.config), "--manifest",
                str(self.manifest(version, package)), "--package", str(package), "--updater",
                UPDATER_EXE, *start, "--json"]
        if seconds:
            args += ["--installer-seconds", str(seconds)]
        return args

    def rehearse(self, version, package, *start, seconds=None):
        args = self.rehearse_args(version, package, *start, seconds=seconds)
        result = subprocess.run(args, capture_output=True, timeout=REHEARSAL_TIMEOUT,
                                env=environment())
        self.assertIn(result.returncode, (0, 1), result.stderr.decode())
        report = json.loads(result.stdout)
        self.assertEqual(report["passed"], result.returncode == 0)
        return result.returncode, report

    def findings(self, report, level):
        return {f["id"]: f["message"] for f in report["findings"] if f["level"] == level}

    def assert_failed_at(self, report, expected):
        errors = self.findings(report, "error")
        for finding_id, words in expected.items():
            self.assertIn(finding_id, errors, report)
            for word in words:
                self.assertIn(word, errors[finding_id])
        self.assertEqual(report["verdict"], next(
            f["message"] for f in report["findings"] if f["level"] == "error"))

    def test_a_good_release_from_the_first_installer_passes(self):
        code, report = self.rehearse("2.0", self.package("2.0"),
                                     "--first", str(self.first_installer("1.0")))
        self.assertEqual(code, 0, report)
        self.assertEqual(report["startingVersion"], "1.0")
        held = self.findings(report, "ok")
        for step in ("step1.installed", "step2.staged", "step3.installed", "step3.current",
                     "step4.clean", "uninstall"):
            self.assertIn(step, held, report)
        # What the first installer made outside its folder is named.
        made = self.findings(report, "note")["step1.outside"]
        self.assertIn(f"{self.app_name}.lnk", made)
        self.assertIn(f"HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                      f"{self.app_name}", made)
        # Unsigned test installers pass: the signers are only listed.
        notes = self.findings(report, "note")
        for program in ("package", "first", "updater"):
            self.assertEqual(notes.get(f"{program}.signer"), f"{program}: not signed", report)

    def test_a_good_release_from_the_previous_release_passes(self):
        previous = self.package("1.0")
        code, report = self.rehearse("2.0", self.package("2.0"), "--previous-manifest",
                                     str(self.manifest("1.0", previous)),
                                     "--previous-package", str(previous))
        self.assertEqual(code, 0, report)
        self.assertEqual(report["startingVersion"], "1.0")
        self.assertIn("step1.installed", self.findings(report, "ok"))

    def test_broken_releases_fail_naming_the_step(self):
        first = ["--first", str(self.first_installer("1.0"))]
        cases = [
            ("another version spelling", "2.0", self.package("2.0", VERSION_JSON="V2.0"), {},
             {"step3.current": ['"V2.0"', "reinstall loop"], "step4.loop": ["reinstall loop"]}),
            ("the previous version's package", "2.0", self.package("1.0"), {},
             {"step3.executable": ["versions\\2.0\\updater.exe"],
              "step3.current": ['"1.0"', "previous release's package"]}),
            ("an installer that waits for a click", "2.0",
             self.package("2.0", IGNORE_SILENT=1), {"seconds": 10},
             {"step3.bound": ["10 seconds", "click"]}),
            ("an installer that asks for elevation", "2.0", self.package("2.0", ADMIN=1), {},
             {"step3.elevation": ["requireAdministrator"]}),
            ("a starting version equal to the release's", "1.0", self.package("1.0"), {},
             {"step1.same": ['"1.0"']}),
        ]
        for name, version, package, options, expected in cases:
            with self.subTest(name):
                code, report = self.rehearse(version, package, *first, **options)
                self.assertEqual(code, 1, report)
                self.assert_failed_at(report, expected)


    @unittest.skipIf(WINDOWS_TOOL, "Ctrl-C of the Linux tool; wine-run passes no signal on")
    def test_ctrl_c_ends_the_run_and_removes_everything(self):
        temporary = self.work / "tmp-ctrl-c"
        temporary.mkdir()
        args = self.rehearse_args("2.0", self.package("2.0", IGNORE_SILENT=1),
                                  "--first", str(self.first_installer("1.0")))
        tool = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=environment(TMPDIR=str(temporary)))
        self.addCleanup(tool.kill)
        # Interrupted while the installer waits for its click.
        installing = lambda: any(temporary.glob("updater-rehearse-*/root/program/bin/patch.exe"))
        self.assertTrue(wait_for(installing, REHEARSAL_TIMEOUT), "no installer ran")
        tool.send_signal(signal.SIGINT)
        out, err = tool.communicate(timeout=120)
        self.assertEqual(tool.returncode, 1, err)
        self.assertIn(b"interrupted", err)
        self.assertEqual(list(temporary.iterdir()), [], "the scratch folder was left")


if __name__ == "__main__":
    unittest.main(verbosity=2)
