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
import time
import unittest

TOOL, UPDATER_EXE, PROBE_EXE, SOURCE_DIR = map(os.path.abspath, sys.argv[1:5])
del sys.argv[1:5]
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "support"))
import keys_make  # noqa: E402

INSTALLER_NSI = pathlib.Path(SOURCE_DIR) / "tests/support/installer/test_installer.nsi"
OUTSIDE_NSI = pathlib.Path(SOURCE_DIR) / "tests/publish/rehearse/outside_installer.nsi"
FIRST_NSI = pathlib.Path(SOURCE_DIR) / "demo/first_installer.nsi"

WINDOWS_TOOL = os.environ.get("WINDOWS_TOOL")
WINE_RUN = os.environ.get("WINE_RUN")

# A whole rehearsal: a new Wine prefix (about 20 s) and four runs.
REHEARSAL_TIMEOUT = 600
RELEASE_URL = "https://updates.example.com/demo/"


# The tool's home for every rehearsal: a folder of the test's own, so that
# what a rehearsal changes there is seen. Wine prefixes are cached outside
# it (REHEARSE_CACHE keeps them between runs of the suite).
TEST_HOME = pathlib.Path(tempfile.mkdtemp(prefix="rehearse-home-"))
PREFIX_CACHE = os.environ.get("REHEARSE_CACHE") or str(TEST_HOME.with_name(TEST_HOME.name + "-cache"))


def environment(**changes):
    """No display given: the tool starts an Xvfb of its own."""
    values = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    values.update(HOME=str(TEST_HOME), XDG_CACHE_HOME=PREFIX_CACHE)
    values.update(changes)
    return values


def snapshot(folder):
    """Every file and folder below folder with its size and time."""
    found = {}
    for root, folders, files in os.walk(folder):
        for name in folders + files:
            path = os.path.join(root, name)
            state = os.lstat(path)
            found[path] = (state.st_size, state.st_mtime_ns) if name in files else "folder"
    return found


def processes_with(text):
    """Process ids whose environment mentions text (the rehearsal's TMPDIR)."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                if text.encode() in (entry / "environ").read_bytes():
                    found.append(int(entry.name))
            except OSError:
                pass
    return found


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
        shutil.rmtree(TEST_HOME, ignore_errors=True)
        if not os.environ.get("REHEARSE_CACHE"):
            shutil.rmtree(PREFIX_CACHE, ignore_errors=True)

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
    def package(cls, version, script=INSTALLER_NSI, **defines):
        """A release's installer: the test script with the probe as the new
        version's executable and as the application."""
        name = "-".join([version, script.stem, *sorted(defines)])
        out = cls.work / f"setup-{name}.exe"
        if not out.exists():
            values = {"VERSION": version, "PAYLOAD": PROBE_EXE, "EXE_NAME": "updater.exe",
                      "OUTFILE": str(out), "CURRENT_VERSION_FILE": "current.json",
                      "APP_FILE": "sample.exe", "SUPPORT_NSI": INSTALLER_NSI, **defines}
            subprocess.run(["makensis", "-V2", *[f"-D{k}={v}" for k, v in values.items()],
                            script], check=True, capture_output=True)
        return out

    @classmethod
    def outside_package(cls, version, **defines):
        """A release's installer that also writes or removes outside its folder."""
        return cls.package(version, OUTSIDE_NSI, **defines)

    @classmethod
    def packed(cls, version):
        """A release's installer as updater-publish pack builds it, with the
        probe as the version's executable."""
        out = cls.work / f"packed-{version}.exe"
        if not out.exists():
            folder = cls.work / f"packed-{version}"
            folder.mkdir()
            shutil.copyfile(PROBE_EXE, folder / "sample.exe")
            (folder / "notes.txt").write_text(f"notes {version}", encoding="utf-8")
            cls.tool("pack", "--config", str(cls.config), "--version", version, "--from",
                     str(folder), "--exe", "sample.exe", "--out", str(out))
        return out

    def manifest(self, version, package, *extra):
        out = self.work / f"version-{version}-{package.stem}.json"
        self.tool("manifest", "--version", version, "--url", RELEASE_URL + package.name,
                  "--package", str(package), "--key", str(self.private_key),
                  "--config", str(self.config), "--out", str(out), *extra)
        return out

    def rehearse_args(self, version, package, *start, seconds=None, extra=(), manifest=()):
        tool = [WINE_RUN, WINDOWS_TOOL] if WINDOWS_TOOL else [TOOL]
        args = [*tool, "rehearse", "--config", str(self.config), "--manifest",
                str(self.manifest(version, package, *manifest)), "--package", str(package), "--updater",
                UPDATER_EXE, *start, *extra, "--json"]
        if seconds:
            args += ["--installer-seconds", str(seconds)]
        return args

    def rehearse(self, version, package, *start, seconds=None, extra=(), env=None, manifest=()):
        args = self.rehearse_args(version, package, *start, seconds=seconds, extra=extra,
                                  manifest=manifest)
        result = subprocess.run(args, capture_output=True, timeout=REHEARSAL_TIMEOUT,
                                env=environment(**(env or {})))
        # The steps are announced on stderr; stdout holds the report alone
        # (wine-run hands the Windows tool's two streams on as one).
        out = result.stdout
        if WINDOWS_TOOL:
            out = b"".join(line for line in out.splitlines(keepends=True)
                           if not line.startswith(b"updater-publish rehearse: "))
        else:
            self.assertIn(b"updater-publish rehearse: step 1: ", result.stderr)
        self.assertIn(result.returncode, (0, 1), result.stderr.decode())
        report = json.loads(out)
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

    def test_a_packed_release_from_the_previous_packed_release_passes(self):
        # The scratch installation's settings name the rehearsal's own
        # server, not the ones the packages were built for: the updater that
        # runs them is what tells them they are in their own installation.
        previous = self.packed("1.0")
        code, report = self.rehearse("2.0", self.packed("2.0"), "--previous-manifest",
                                     str(self.manifest("1.0", previous, "--silent", "true")),
                                     "--previous-package", str(previous),
                                     manifest=("--silent", "true"))
        self.assertEqual(code, 0, report)
        self.assertEqual(report["startingVersion"], "1.0")
        held = self.findings(report, "ok")
        for step in ("step1.installed", "step3.installed", "step3.current", "step4.clean"):
            self.assertIn(step, held, report)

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


    @unittest.skipIf(WINDOWS_TOOL, "signals of the Linux tool; wine-run passes no signal on")
    def test_ctrl_c_sigterm_and_sighup_end_the_run_and_leave_nothing(self):
        package = self.package("2.0", IGNORE_SILENT=1)
        first = str(self.first_installer("1.0"))
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal.Signals(number).name):
                temporary = self.work / f"tmp-{number}"
                temporary.mkdir()
                args = self.rehearse_args("2.0", package, "--first", first)
                tool = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        env=environment(TMPDIR=str(temporary)))
                self.addCleanup(tool.kill)
                # Interrupted once the release is staged, while Wine runs.
                staged = lambda: any(
                    temporary.glob("updater-rehearse-*/root/program/bin/patch.exe"))
                self.assertTrue(wait_for(staged, REHEARSAL_TIMEOUT), "nothing was staged")
                tool.send_signal(number)
                out, err = tool.communicate(timeout=120)
                self.assertEqual(tool.returncode, 1, err)
                self.assertIn(b"interrupted", err)
                self.assertEqual(list(temporary.iterdir()), [], "the scratch folder was left")
                # Wine's server, its services, Xvfb and the programs: all ended.
                self.assertEqual(processes_with(str(temporary)), [], "processes were left")

    @unittest.skipIf(WINDOWS_TOOL, "the Linux tool's temporary folder")
    def test_scratch_folders_left_behind_are_removed_by_the_next_rehearsal(self):
        temporary = self.work / "tmp-left"
        free, old, fresh = (temporary / f"updater-rehearse-{name}"
                            for name in ("free", "old", "fresh"))
        for folder in (free, old, fresh):
            (folder / "wineprefix").mkdir(parents=True)
        (free / "lock").write_bytes(b"")  # a lock nobody holds
        two_hours_ago = time.time() - 7200
        os.utime(old, (two_hours_ago, two_hours_ago))  # an older tool's, without a lock
        args = self.rehearse_args("2.0", self.package("2.0"),
                                  "--first", str(self.first_installer("1.0")))
        # No Wine on PATH: the rehearsal ends right after making its scratch folder.
        result = subprocess.run(args, capture_output=True, timeout=60, env=environment(
            TMPDIR=str(temporary), PATH=str(self.work / "no-wine")))
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(b"Wine is not installed", result.stderr)
        self.assertEqual(sorted(temporary.iterdir()), [fresh],
                         "only the folder that may still be starting is kept")

    @unittest.skipIf(WINDOWS_TOOL, "the Windows rehearsal is not sealed (its note says so)")
    def test_writes_outside_are_errors_and_reach_nothing_of_the_host(self):
        outside = TEST_HOME / "outside"
        (outside / "victim").mkdir(parents=True, exist_ok=True)
        (outside / "victim" / "keep.txt").write_text("the publisher's")
        before = snapshot(TEST_HOME)
        z_folder = "Z:" + str(outside).replace("/", "\\")
        package = self.outside_package("2.0", SHELL_FOLDERS=1, Z_FOLDER=z_folder,
                                       REMOVE_WINDOWS=1)
        code, report = self.rehearse("2.0", package, "--first", str(self.first_installer("1.0")))
        self.assertEqual(code, 1, report)
        errors = self.findings(report, "error")
        written = errors["step3.outside"]
        for name in ("Documents\\Kite Works\\notes.txt", "Desktop\\kite.txt",
                     z_folder + "\\written.txt"):
            self.assertIn(name, written)
        self.assertIn("C:\\windows\\twain_32\\", errors["step3.removed"])
        # Nothing of the test's own home changed: not the victim, no menu
        # entries, no file written through Z:.
        after = {path: state for path, state in snapshot(TEST_HOME).items()
                 if not path.startswith(PREFIX_CACHE)}
        self.assertEqual(after, before)

    @unittest.skipIf(WINDOWS_TOOL, "the Windows rehearsal watches neither %APPDATA% nor "
                                   "HKCU\\Software (its note says so)")
    def test_allow_outside_turns_declared_writes_into_a_note(self):
        package = self.outside_package("2.0", APPDATA_AND_KEY=1)
        first = ["--first", str(self.first_installer("1.0"))]
        code, report = self.rehearse("2.0", package, *first)
        self.assertEqual(code, 1, report)
        written = self.findings(report, "error")["step3.outside"]
        self.assertIn("AppData\\Roaming\\Kite Works\\settings.ini", written)
        self.assertIn("HKCU\\Software\\Kite Works", written)
        code, report = self.rehearse(
            "2.0", package, *first, extra=["--allow-outside", "%appdata%\\KITE WORKS\\**",
                                           "--allow-outside", "HKCU\\Software\\Kite*"])
        self.assertEqual(code, 0, report)
        allowed = self.findings(report, "note")["step3.allowed"]
        self.assertIn("settings.ini (--allow-outside %appdata%\\KITE WORKS\\**)", allowed)
        self.assertIn("HKCU\\Software\\Kite Works (--allow-outside HKCU\\Software\\Kite*)",
                      allowed)

    def test_settings_the_package_installs_are_checked(self):
        typo = self.work / "typo.cfg"
        if not typo.exists():
            # A rotation's new settings with a mistyped versionUrl: nothing answers there.
            self.tool("config", "--app-name", self.app_name, "--current-version",
                      "current.json", "--patch-version", "patch.json", "--tmp-patch", "tmp.exe",
                      "--patch", "patch.exe", "--app", "sample.exe", "--versions-dir",
                      "versions\\", "--version-url", "http://127.0.0.1:9/demo/verison.json",
                      "--public-key", str(self.public_key), "--out", str(typo))
        first = ["--first", str(self.first_installer("1.0"))]
        cases = [
            ("new settings whose versionUrl answers nothing",
             self.outside_package("2.0", SETTINGS_FILE=typo),
             {"step3.next.manifest": ["verison.json", "never find another release"]}),
            ("no settings at all", self.outside_package("2.0", REMOVE_SETTINGS=1),
             {"step3.settings": ["removed updater.cfg", "never start again"]}),
        ]
        for name, package, expected in cases:
            with self.subTest(name):
                code, report = self.rehearse("2.0", package, *first)
                self.assertEqual(code, 1, report)
                self.assert_failed_at(report, expected)


if __name__ == "__main__":
    unittest.main(verbosity=2)
