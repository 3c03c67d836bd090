#!/usr/bin/env python3
"""updater-publish pack end to end: installers built by the Linux tool with
Debian's makensis, installed by hand and by the real updater.exe under Wine.

Each test makes its own keys' settings with `updater-publish config`, its
releases' folders (the probe as the application: it logs every start beside
itself, see tests/support/probe/probe.cpp), packs them, signs them with
`updater-publish manifest` and serves them from the scripted test server.

Paths come from the environment that CTest sets: WINE_RUN, UPDATER_EXE,
PROBE_EXE, SUPPORT_DIR, PUBLISH_TOOL (the Linux tool), DRIVER_TESTS (for
run_support.py).
"""

import glob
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

sys.path.insert(0, os.environ["DRIVER_TESTS"])
import run_support  # noqa: E402
from run_support import (PROBE_EXE, RUN_TIMEOUT, UPDATER_EXE, WINDOW_TOOL, WINE_RUN,  # noqa: E402
                         lines_of, wait_until, windows_path)
from http_server import TestServer  # noqa: E402
import keys_make  # noqa: E402
from script_checks import product_version  # noqa: E402

PUBLISH_TOOL = os.environ["PUBLISH_TOOL"]
# The prefix wine-run uses lies beside it.
WINE_PREFIX = pathlib.Path(WINE_RUN).parent / "wineprefix"
# Wine's menu builder would copy each shortcut into the Linux desktop's menus.
ENV = {**run_support.UTF8_ENV, "WINEDLLOVERRIDES": "mscoree,mshtml,winemenubuilder.exe="}

NOT_AN_INSTALLATION = 3   # the packed update's exit code away from its installation
FAILED = 2                # ... when it could not install (the previous version is whole)
WORK = "pack-install"     # the installer's working folder beside the updater
# Set in the child that runs a test inside a private mount namespace.
IN_NAMESPACE = os.environ.get("PACK_FLOW_IN_NAMESPACE") == "1"
UNINSTALL_KEY = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"


def setUpModule():
    run_support.make_keys()


def tearDownModule():
    run_support.remove_keys()


def private_key():
    return run_support.key_files()[0]


def public_key_file():
    return run_support.key_files()[1]


def tree(folder):
    """Every entry below folder with its size and modification time."""
    entries = {}
    for path in pathlib.Path(folder).rglob("*"):
        status = path.lstat()
        entries[str(path.relative_to(folder))] = (path.is_dir(), status.st_size, status.st_mtime_ns)
    return entries


def contents(folder):
    """Every file below folder with its bytes, and every folder."""
    entries = {}
    for path in sorted(pathlib.Path(folder).rglob("*")):
        entries[str(path.relative_to(folder))] = None if path.is_dir() else path.read_bytes()
    return entries


def in_use(path):
    """Whether a Linux process maps or holds the file (a Wine program running
    from it, or wineserver's handle on it)."""
    target = str(path)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/maps") as maps:
                if any(line.rstrip("\n").endswith(target) for line in maps):
                    return True
            for fd in os.listdir(f"/proc/{entry}/fd"):
                try:
                    if os.readlink(f"/proc/{entry}/fd/{fd}") == target:
                        return True
                except OSError:
                    continue
        except OSError:
            continue  # gone meanwhile, or not ours to read
    return False


class Packed(unittest.TestCase):
    """A publisher's folder, a server, and installations made by packed installers."""

    def setUp(self):
        self.top = pathlib.Path(tempfile.mkdtemp(prefix="pack-flow-"))
        self.addCleanup(shutil.rmtree, self.top, True)
        self.server = TestServer().start()
        self.addCleanup(self.server.stop)
        self.app_name = f"PackFlow-{os.getpid()}-{self.id().rsplit('.', 1)[-1][5:25]}"
        self.release = self.top / "release"
        self.release.mkdir()

    # --- the publisher's side -------------------------------------------------

    def tool(self, *args, expect=0, env=None):
        result = subprocess.run([PUBLISH_TOOL, *map(str, args)], capture_output=True,
                                timeout=RUN_TIMEOUT, env=env or ENV)
        self.assertEqual(result.returncode, expect,
                         f"updater-publish {args[0]}: {result.stdout!r} {result.stderr!r}")
        return result

    def settings(self, app_name=None, folder=None, manifest="version.json", public_key=None,
                 name="updater.cfg"):
        path = (folder or self.release) / name
        self.tool("config", "--app-name", app_name or self.app_name,
                  "--current-version", "current.json", "--patch-version", "patch.json",
                  "--tmp-patch", "tmp.exe", "--patch", "patch.exe", "--app", "app.exe",
                  "--versions-dir", "versions\\", "--version-url", self.server.url(manifest),
                  "--public-key", public_key or public_key_file(),
                  "--updater-dir", "program\\bin\\", "--out", path)
        return path

    def version_folder(self, version, parent=None, notes_name="notes.txt"):
        """The version's files as the application needs them."""
        folder = (parent or self.release) / f"v{version}"
        (folder / "data").mkdir(parents=True)
        shutil.copyfile(PROBE_EXE, folder / f"app-{version}.exe")
        (folder / notes_name).write_text(f"notes {version}", encoding="utf-8")
        (folder / "data" / "table.bin").write_bytes(version.encode() * 100)
        return folder

    def pack(self, settings, version, out, *extra, folder=None, env=None):
        folder = folder or self.version_folder(version, settings.parent)
        self.tool("pack", "--config", settings, "--version", version, "--from", folder,
                  "--exe", f"app-{version}.exe", "--out", out, *extra, env=env)
        return out

    def copy_updater(self, settings):
        """The updater beside the settings, as the first installer takes it."""
        updater = settings.parent / "updater.exe"
        shutil.copyfile(UPDATER_EXE, updater)
        return updater

    def pack_first(self, settings, version, out, *extra):
        return self.pack(settings, version, out, "--first", "--updater",
                         self.copy_updater(settings), *extra)

    def publish(self, settings, version, package, key=None, route="version.json"):
        manifest = package.with_suffix(".json")
        self.tool("manifest", "--version", version, "--url", self.server.url("package.exe"),
                  "--package", package, "--key", key or private_key(), "--silent", "true",
                  "--config", settings, "--out", manifest)
        self.server.route("package.exe", body_file=str(package))
        self.server.route(route, body=manifest.read_bytes())

    # --- the user's side --------------------------------------------------------

    def wine(self, program, *args):
        result = subprocess.run([WINE_RUN, str(program), *args], capture_output=True,
                                timeout=RUN_TIMEOUT, env=ENV)
        return result.returncode

    def install_first(self, installer, root, app_name=None):
        """Runs the first installer silently into root; its uninstaller runs at
        the end. NSIS reads /D= only unquoted, and Wine quotes an argument
        with blanks: root has none."""
        self.assertNotIn(" ", str(root))
        self.addCleanup(self.uninstall, root, app_name or self.app_name)
        self.assertEqual(self.wine(installer, "/S", f"/D={windows_path(root)}"), 0)
        self.assertTrue((root / "program/bin/updater.exe").exists(), "installed elsewhere")

    def uninstall(self, root, app_name):
        """Runs the uninstaller and waits until it is done: NSIS runs a copy of
        it from the temporary folder and returns at once (its _?= for running
        in place takes no path with blanks, which Wine would quote)."""
        if (root / "uninstall.exe").exists():
            self.wine(root / "uninstall.exe", "/S")
            # Its last steps: the root (empty by then), then the entry.
            self.assertTrue(wait_until(lambda: not root.exists(), 60), "the uninstaller hangs")
            self.assertTrue(wait_until(lambda: self.uninstall_entry(app_name) is None, 60))
        for link in self.shortcuts(app_name):
            os.remove(link)

    def shortcuts(self, name):
        return glob.glob(str(WINE_PREFIX / "drive_c/users/*/AppData/Roaming/Microsoft/Windows"
                                           f"/Start Menu/Programs/{glob.escape(name)}.lnk"))

    def uninstall_entry(self, app_name, value="DisplayName"):
        """A value of the uninstall entry, or None. Read through an exported
        .reg file, which is UTF-16: reg query prints in the ANSI code page."""
        exported = self.top / "entry.reg"
        result = subprocess.run([WINE_RUN, "reg", "export", UNINSTALL_KEY + app_name,
                                 windows_path(exported), "/y"],
                                capture_output=True, timeout=RUN_TIMEOUT, env=ENV)
        if result.returncode != 0 or not exported.exists():
            return None
        text = exported.read_bytes().decode("utf-16")
        exported.unlink()
        prefix = f'"{value}"="'
        for line in text.splitlines():
            if line.startswith(prefix) and line.endswith('"'):
                return line[len(prefix):-1].replace('\\"', '"').replace("\\\\", "\\")
        return None

    def start(self, root, *args):
        return self.wine(root / "program/bin/updater.exe", *args)

    def current(self, root):
        return (root / "program/bin/current.json").read_bytes()

    def assert_current(self, root, version):
        text = self.current(root)
        self.assertEqual(json.loads(text.decode("ascii"))["version"], version)
        self.assertEqual(text, ('{"version": ' + json.dumps(version) +
                                ', "fullPackageUrl": "", "fullPackageSignature": ""}\r\n')
                         .encode("ascii"))

    def wait_unused(self, path):
        self.assertTrue(wait_until(lambda: not in_use(path), 60), f"{path} stays in use")


class Cycle(Packed):

    def test_a_first_installer_and_two_releases_go_through_a_whole_cycle(self):
        settings = self.settings()
        first = self.pack_first(settings, "1.0", self.release / "setup.exe",
                                "--publisher", "Example Ltd")
        update2 = self.pack(settings, "2.0", self.release / "demo-2.0.exe")
        # The third release brings a new updater too: the running one is replaced.
        new_updater = self.release / "new-updater.exe"
        shutil.copyfile(UPDATER_EXE, new_updater)
        with open(new_updater, "ab") as f:
            f.write(b"new")  # a trailer Windows ignores
        update3 = self.pack(settings, "3.0", self.release / "demo-3.0.exe",
                            "--updater", new_updater)
        for package, version in ((first, "1.0"), (update2, "2.0"), (update3, "3.0")):
            self.assertEqual(product_version(package), version)

        root = self.top / "Demo"
        bin_dir, versions = root / "program/bin", root / "versions"
        self.install_first(first, root)
        self.assertEqual((bin_dir / "updater.exe").read_bytes(), pathlib.Path(UPDATER_EXE).read_bytes())
        self.assertEqual((bin_dir / "updater.cfg").read_bytes(), settings.read_bytes())
        self.assertEqual((bin_dir / "app.exe").read_bytes(), pathlib.Path(PROBE_EXE).read_bytes())
        self.assertEqual((bin_dir / "notes.txt").read_text(), "notes 1.0")
        self.assertEqual((bin_dir / "data/table.bin").read_bytes(), b"1.0" * 100)
        self.assertTrue((versions / "1.0/updater.exe").exists())
        self.assertEqual((versions / "1.0/notes.txt").read_text(), "notes 1.0")
        self.assertFalse((bin_dir / "app-1.0.exe").exists())
        self.assert_current(root, "1.0")
        self.assertTrue((root / "uninstall.exe").exists())
        self.assertEqual(len(self.shortcuts(self.app_name)), 1)
        self.assertEqual(self.uninstall_entry(self.app_name), self.app_name)
        self.assertEqual(self.uninstall_entry(self.app_name, "Publisher"), "Example Ltd")
        self.assertEqual(self.uninstall_entry(self.app_name, "DisplayVersion"), "1.0")

        # A normal start: the application runs, and every copy of it started
        # from here on stays running (its hold file) until released below.
        self.publish(settings, "2.0", update2)
        hold = bin_dir / "app.hold"
        hold.touch()
        self.addCleanup(hold.unlink, missing_ok=True)
        self.assertEqual(self.start(root, "one"), 0)
        self.assertEqual(len(lines_of(bin_dir / "app.log")), 1)
        self.assertEqual((bin_dir / "patch.exe").read_bytes(), update2.read_bytes())

        # The next start installs 2.0 and starts its executable; the
        # application's file in use was renamed out of the way.
        self.assertEqual(self.start(root, "two"), 0)
        self.assert_current(root, "2.0")
        self.assertEqual(len(lines_of(versions / "2.0/updater.log")), 1)
        self.assertEqual((versions / "2.0/notes.txt").read_text(), "notes 2.0")
        self.assertEqual((bin_dir / "notes.txt").read_text(), "notes 2.0")
        self.assertEqual((bin_dir / "data/table.bin").read_bytes(), b"2.0" * 100)
        self.assertFalse((bin_dir / "patch.exe").exists())
        # The running application was renamed aside into the installer's
        # working folder, where it stays while it runs.
        self.assertEqual(len(list((bin_dir / WORK).glob("*/old/*"))), 1)
        self.assertEqual((bin_dir / "app.exe").read_bytes(), pathlib.Path(PROBE_EXE).read_bytes())

        # The next normal start removes 1.0 and stages nothing: the installer
        # wrote exactly the published version.
        self.assertEqual(self.start(root, "three"), 0)
        self.assertFalse((versions / "1.0").exists())
        self.assertTrue((versions / "2.0/updater.exe").exists())
        self.assertFalse((bin_dir / "patch.exe").exists())
        self.assertEqual(len(self.server.requests("package.exe")), 1)

        # 3.0: staged, then installed by an updater that the installer
        # replaces, while 2.0's application and the leftover of 1.0's run.
        self.publish(settings, "3.0", update3)
        self.assertEqual(self.start(root, "four"), 0)
        self.assertTrue((bin_dir / "patch.exe").exists())
        self.assertEqual(self.start(root, "five"), 0)
        self.assert_current(root, "3.0")
        self.assertEqual(len(lines_of(versions / "3.0/updater.log")), 1)
        self.assertEqual((bin_dir / "updater.exe").read_bytes(), new_updater.read_bytes())
        # The running updater and application were renamed aside, each run's
        # leftovers in a folder of their own; no journal is left.
        leftovers = sorted((bin_dir / WORK).glob("*/old/*"))
        self.assertGreaterEqual(len(leftovers), 3, leftovers)
        self.assertEqual(list((bin_dir / WORK).glob("*/journal")), [])

        # Once nothing of it runs, the next start removes 2.0 ...
        hold.unlink()
        for leftover in [*leftovers, bin_dir / "app.exe"]:
            self.wait_unused(leftover)
        self.assertEqual(self.start(root, "six"), 0)
        self.assertFalse((versions / "2.0").exists())
        self.assertEqual(sorted(p.name for p in versions.iterdir()), ["3.0"])
        self.assertEqual(len(lines_of(bin_dir / "app.log")), 4)
        # ... and the next packed installer the leftovers (3.0's again, as a
        # user who runs it from the installation).
        self.wait_unused(bin_dir / "app.exe")
        again = bin_dir / "again.exe"
        shutil.copyfile(update3, again)
        self.assertEqual(self.wine(again, "/S"), 0)
        self.assertFalse((bin_dir / WORK).exists(), "the leftovers are removed")
        self.assert_current(root, "3.0")

        # The uninstaller removes what the installers and the updater wrote.
        self.uninstall(root, self.app_name)
        self.assertFalse((root / "program").exists())
        self.assertFalse(versions.exists())
        self.assertEqual(self.shortcuts(self.app_name), [])
        self.assertIsNone(self.uninstall_entry(self.app_name))

    def test_the_first_installer_goes_to_the_per_user_folder_by_default(self):
        settings = self.settings()
        first = self.pack_first(settings, "1.0", self.release / "setup.exe",
                                "--name", f"{self.app_name} App")
        local = glob.glob(str(WINE_PREFIX / "drive_c/users/*/AppData/Local"))
        self.assertEqual(len(local), 1)
        root = pathlib.Path(local[0]) / "Programs" / f"{self.app_name} App"
        self.addCleanup(shutil.rmtree, root, True)
        self.addCleanup(self.uninstall, root, f"{self.app_name} App")
        self.assertEqual(self.wine(first, "/S"), 0)
        self.assertTrue((root / "program/bin/updater.exe").exists())
        self.assert_current(root, "1.0")
        self.assertEqual(len(self.shortcuts(f"{self.app_name} App")), 1)
        self.assertEqual(self.uninstall_entry(self.app_name), f"{self.app_name} App")
        self.uninstall(root, f"{self.app_name} App")
        self.assertFalse((root / "program").exists())
        self.assertIsNone(self.uninstall_entry(self.app_name))


class ByHand(Packed):

    def test_the_update_run_by_hand_from_another_folder_writes_nothing(self):
        settings = self.settings()
        first = self.pack_first(settings, "1.0", self.release / "setup.exe")
        update = self.pack(settings, "2.0", self.release / "demo-2.0.exe")
        # A real installation elsewhere under the same user.
        root = self.top / "user/AppData/Local/Programs/Demo"
        self.install_first(first, root)
        downloads = self.top / "user/Downloads"
        downloads.mkdir(parents=True)

        def settings_alone(folder):
            shutil.copyfile(settings, folder / "updater.cfg")

        def updater_alone(folder):
            shutil.copyfile(UPDATER_EXE, folder / "updater.exe")

        def another_application(folder):
            # An updater beside settings of another appName.
            other = folder / "other"
            other.mkdir(exist_ok=True)
            self.settings(f"{self.app_name}-other", other)
            shutil.copyfile(other / "updater.cfg", folder / "updater.cfg")
            shutil.copyfile(UPDATER_EXE, folder / "updater.exe")
            shutil.rmtree(other)

        cases = [
            ("from the Downloads folder", downloads, None),
            ("beside a settings file but no updater", downloads, settings_alone),
            ("beside an updater but no settings", downloads, updater_alone),
            ("beside another application's updater", downloads, another_application),
            ("from the installation root", root, None),
            ("from the versions folder", root / "versions", None),
        ]
        for what, folder, prepare in cases:
            with self.subTest(what):
                for entry in downloads.iterdir():
                    entry.unlink()
                self.assertEqual(list(downloads.iterdir()), [])
                if prepare:
                    prepare(folder)
                package = folder / "demo-2.0.exe"
                shutil.copyfile(update, package)
                before = tree(self.top)
                self.assertEqual(self.wine(package, "/S"), NOT_AN_INSTALLATION)
                self.assertEqual(tree(self.top), before)
                package.unlink()
        self.assert_current(root, "1.0")

        # Without /S it says so in a message box, and still writes nothing
        # once the user has read it.
        package = downloads / "demo-2.0.exe"
        shutil.copyfile(update, package)
        before = tree(self.top)
        installer = subprocess.Popen([WINE_RUN, str(package)], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, env=ENV)
        self.addCleanup(installer.kill)
        subprocess.run([WINE_RUN, WINDOW_TOOL, "click-ok", f"{self.app_name} 2.0 Setup", "60000"],
                       check=True, timeout=RUN_TIMEOUT, env=ENV)
        self.assertEqual(installer.wait(RUN_TIMEOUT), NOT_AN_INSTALLATION)
        self.assertEqual(tree(self.top), before)

    def test_a_failed_installation_leaves_the_previous_version_whole_and_starting(self):
        settings = self.settings()
        first = self.pack_first(settings, "1.0", self.release / "setup.exe")
        # 2.0's executable differs from 1.0's (a trailer Windows ignores), so
        # that putting the old one back shows.
        folder = self.version_folder("2.0")
        with open(folder / "app-2.0.exe", "ab") as f:
            f.write(b"2.0")
        # It brings new settings too: a failure keeps the old ones.
        new = self.settings(manifest="next.json", name="next.cfg")
        update = self.pack(settings, "2.0", self.release / "demo-2.0.exe", "--settings", new,
                           folder=folder)

        def blocked_folder(root):
            # A file where the version's folder would go.
            (root / "versions/2.0").write_text("in the way")

        def held_file(root):
            # Another program holds a file of the application open without
            # sharing: it can be neither replaced nor renamed. The plan swaps
            # the application's executable before it, so that one is already
            # new when the installer fails, and is put back.
            holder = self.top / "holder.exe"
            shutil.copyfile(PROBE_EXE, holder)
            (self.top / "holder.open").write_text(
                windows_path(root / "program/bin/data/table.bin") + "\n", encoding="utf-8")
            (self.top / "holder.hold").touch()
            process = subprocess.Popen([WINE_RUN, str(holder)], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, env=ENV)
            self.addCleanup(process.wait, RUN_TIMEOUT)
            self.addCleanup((self.top / "holder.hold").unlink, missing_ok=True)
            self.assertTrue(wait_until(lambda: lines_of(self.top / "holder.log"), 60))

        for what, block in (("a folder in the way", blocked_folder), ("a held file", held_file)):
            with self.subTest(what):
                root = self.top / what.replace(" ", "-")
                self.install_first(first, root)
                block(root)
                package = root / "program/bin/patch.exe"
                shutil.copyfile(update, package)
                before = contents(root)
                self.assertEqual(self.wine(package, "/S"), FAILED)
                after = contents(root)
                self.assertEqual(sorted(after), sorted(before), "the same files")
                self.assertEqual(after, before, "byte for byte as it was")
                # And it starts: the application of 1.0 runs.
                package.unlink()
                self.assertEqual(self.start(root), 0)
                self.assertEqual(len(lines_of(root / "program/bin/app.log")), 1)
                self.assert_current(root, "1.0")


class WhoRunsIt(Packed):

    def test_the_update_installs_where_its_own_updater_runs_it_and_nowhere_else(self):
        settings = self.settings()
        first = self.pack_first(settings, "1.0", self.release / "setup.exe")
        update = self.pack(settings, "2.0", self.release / "demo-2.0.exe")

        # Its own installation, whose settings changed since the package was
        # built (another versionUrl, as a rehearsal's scratch installation has).
        root = self.top / "Demo"
        bin_dir = root / "program/bin"
        self.install_first(first, root)
        moved = self.top / "moved"
        moved.mkdir()
        shutil.copyfile(self.settings(folder=moved, manifest="moved.json"),
                        bin_dir / "updater.cfg")
        # Run by hand there, it cannot tell whose installation it is: it refuses.
        package = bin_dir / "by-hand.exe"
        shutil.copyfile(update, package)
        before = tree(root)
        self.assertEqual(self.wine(package, "/S"), NOT_AN_INSTALLATION)
        self.assertEqual(tree(root), before)
        package.unlink()
        # Run by the updater, which holds this application's lock, it installs.
        self.publish(settings, "2.0", update, route="moved.json")
        self.assertEqual(self.start(root), 0)
        self.assertTrue((bin_dir / "patch.exe").exists())
        self.assertEqual(self.start(root), 0)
        self.assert_current(root, "2.0")
        self.assertEqual(len(lines_of(root / "versions/2.0/updater.log")), 1)

        # Another application's installation, whose updater is served this
        # package (signed with the same key): it installs nothing there, and
        # that application's version starts.
        other_name = f"{self.app_name}-other"
        other_release = self.top / "other-release"
        other_release.mkdir()
        other_settings = self.settings(other_name, other_release, manifest="other.json")
        other_first = self.pack_first(other_settings, "1.0", other_release / "setup.exe")
        other = self.top / "OtherApp"
        other_bin = other / "program/bin"
        self.install_first(other_first, other, other_name)
        self.publish(settings, "2.0", update, route="other.json")
        self.assertEqual(self.start(other), 0)
        self.assertTrue((other_bin / "patch.exe").exists(), "staged: the signature is good")
        self.start(other)
        self.assertFalse((other_bin / "patch.exe").exists())
        self.assert_current(other, "1.0")
        self.assertFalse((other / "versions/2.0").exists())
        self.assertFalse((other_bin / WORK).exists())
        self.assertEqual((other_bin / "notes.txt").read_text(), "notes 1.0")
        self.assertEqual(len(lines_of(other_bin / "app.log")), 2, "1.0 started each time")


class NewSettings(Packed):

    def test_a_key_rotation_installs_the_new_settings_with_the_release(self):
        # 2.0, signed with the old key, brings settings with a new key and a
        # new manifest URL; 3.0 is packed for those and signed with the new key.
        old = self.settings()
        new_key, new_public = keys_make.key_pair(self.top / "keys", "rotated")
        new = self.settings(manifest="next/version.json", public_key=new_public, name="next.cfg")
        first = self.pack_first(old, "1.0", self.release / "setup.exe")
        update2 = self.pack(old, "2.0", self.release / "demo-2.0.exe", "--settings", new)
        update3 = self.pack(new, "3.0", self.release / "demo-3.0.exe")
        root = self.top / "Demo"
        bin_dir = root / "program/bin"
        self.install_first(first, root)

        self.publish(old, "2.0", update2)
        self.assertEqual(self.start(root), 0)
        self.assertEqual(self.start(root), 0)
        self.assert_current(root, "2.0")
        self.assertEqual((bin_dir / "updater.cfg").read_bytes(), new.read_bytes())
        self.assertFalse((bin_dir / WORK).exists())

        # The old URL keeps serving 2.0; the new one 3.0, signed with the new key.
        self.publish(new, "3.0", update3, key=new_key, route="next/version.json")
        self.assertEqual(self.start(root), 0)
        self.assertTrue((bin_dir / "patch.exe").exists(), "3.0 staged through the new settings")
        self.assertEqual(self.start(root), 0)
        self.assert_current(root, "3.0")
        self.assertEqual(len(lines_of(root / "versions/3.0/updater.log")), 1)

    def test_new_settings_must_keep_the_installations_files(self):
        old = self.settings()
        moved = self.release / "moved.cfg"
        self.tool("config", "--app-name", self.app_name, "--current-version", "current.json",
                  "--patch-version", "patch.json", "--tmp-patch", "tmp.exe", "--patch",
                  "patch.exe", "--app", "other.exe", "--versions-dir", "versions\\",
                  "--version-url", self.server.url("version.json"), "--public-key",
                  public_key_file(), "--updater-dir", "program\\bin\\", "--out", moved)
        folder = self.version_folder("2.0")
        refused = self.tool("pack", "--config", old, "--version", "2.0", "--from", folder,
                            "--exe", "app-2.0.exe", "--out", self.release / "x.exe",
                            "--settings", moved, expect=1)
        self.assertIn("its app", refused.stderr.decode())
        self.assertFalse((self.release / "x.exe").exists())


def rerun_in_mount_namespace(test):
    """Runs the test again in a child inside a private mount namespace (as
    root), bounded in time; True when it was run there (the caller
    returns), False in the child."""
    if IN_NAMESPACE:
        return False
    if os.geteuid() != 0:
        test.skipTest("needs root for a private mount namespace with a small disk")
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                           capture_output=True)
    if probe.returncode != 0:
        test.skipTest("cannot make a private mount namespace here (unshare -m failed)")
    name = f"{type(test).__name__}.{test._testMethodName}"
    child = subprocess.run(["timeout", "240", "unshare", "-m", "--propagation", "private",
                            sys.executable, os.path.abspath(__file__), name],
                           capture_output=True, env={**os.environ, "PACK_FLOW_IN_NAMESPACE": "1"})
    test.assertEqual(child.returncode, 0, (child.stdout + child.stderr).decode(errors="replace"))
    return True


class SmallDisk(Packed):
    """Installations on a small tmpfs of their own, in a private mount
    namespace; Wine there runs with a prefix of its own (hard links to the
    build's), since a wine server started outside does not see the mount."""

    def setUp(self):
        super().setUp()
        if not IN_NAMESPACE:
            return
        self.disk = self.top / "disk"
        self.disk.mkdir()
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=100m", "pack-flow", str(self.disk)],
                       check=True)
        self.addCleanup(subprocess.run, ["umount", "-l", str(self.disk)])
        prefix = WINE_PREFIX.parent / f"wineprefix-disk-{os.getpid()}"
        subprocess.run(["cp", "-al", str(WINE_PREFIX), str(prefix)], check=True)
        self.addCleanup(shutil.rmtree, prefix, True)
        self.env = {**ENV, "WINEPREFIX": str(prefix), "WINEDEBUG": "-all"}
        self.addCleanup(subprocess.run, ["wineserver", "-k"], env=self.env)

    def wine(self, program, *args):
        result = subprocess.run(["wine", str(program), *args], capture_output=True,
                                timeout=RUN_TIMEOUT, env=self.env)
        return result.returncode

    def fill(self, leave):
        """Fills the disk up to `leave` bytes free."""
        free = os.statvfs(self.disk).f_bavail * os.statvfs(self.disk).f_frsize
        filler = self.disk / f"filler-{len(list(self.disk.glob('filler-*')))}"
        with open(filler, "wb") as f:
            if leave:
                os.posix_fallocate(f.fileno(), 0, max(1, free - leave))
                return filler
            # All of it, while another program writes too: in ever smaller
            # pieces until not one block more fits.
            size, piece = 0, 1 << 20
            while piece >= 4096:
                try:
                    os.posix_fallocate(f.fileno(), size, piece)
                    size += piece
                except OSError:
                    piece //= 2
        return filler

    def test_a_full_disk_leaves_the_previous_version_whole_and_starting(self):
        if rerun_in_mount_namespace(self):
            return
        settings = self.settings()
        first = self.pack_first(settings, "1.0", self.release / "setup.exe")
        folder = self.version_folder("2.0")
        (folder / "data" / "big.bin").write_bytes(os.urandom(12 << 20))
        update = self.pack(settings, "2.0", self.release / "demo-2.0.exe", folder=folder)
        root = self.disk / "Demo"
        self.assertEqual(self.wine(first, "/S", f"/D={windows_path(root)}"), 0)
        bin_dir = root / "program/bin"
        package = bin_dir / "patch.exe"
        shutil.copyfile(update, package)
        before = contents(root)

        def starts():
            package_bytes = package.read_bytes()
            package.unlink()
            log = lines_of(bin_dir / "app.log") if (bin_dir / "app.log").exists() else []
            self.assertEqual(self.wine(bin_dir / "updater.exe"), 0)
            self.assertEqual(len(lines_of(bin_dir / "app.log")), len(log) + 1)
            (bin_dir / "app.log").unlink()
            package.write_bytes(package_bytes)

        # Too little space for the new files and the reserve (5 MiB of this
        # 100 MiB volume): refused before anything is written.
        filler = self.fill(20 << 20)
        self.assertEqual(self.wine(package, "/S"), FAILED)
        self.assertEqual(contents(root), before)
        starts()
        filler.unlink()

        # Enough at the start, but the disk fills while the new files are
        # unpacked: another program takes the rest as soon as the run's
        # folder appears.
        filled = []

        def fill_when_unpacking():
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                if list((bin_dir / WORK).glob("*/new")):
                    filled.append(self.fill(0))
                    return
                time.sleep(0.005)

        watcher = threading.Thread(target=fill_when_unpacking)
        watcher.start()
        self.assertEqual(self.wine(package, "/S"), FAILED)
        watcher.join()
        self.assertTrue(filled, "the unpacking was never seen")
        # Every file as it was. NSIS keeps the handle of the file it could
        # not finish until it exits, so the run's emptied folders may stay:
        # they hold no byte, and the next installer removes them.
        after = contents(root)
        left = {k: v for k, v in after.items() if k.startswith(f"program/bin/{WORK}")}
        self.assertEqual(set(left.values()), {None} if left else set(), left.keys())
        self.assertEqual({k: v for k, v in after.items() if k not in left}, before,
                         "byte for byte as it was")
        starts()
        # With the space back, the same package installs.
        filled[0].unlink()
        self.assertEqual(self.wine(package, "/S"), 0)
        self.assert_current(root, "2.0")
        self.assertFalse((bin_dir / WORK).exists())
        self.assertEqual((root / "versions/2.0/data/big.bin").read_bytes(),
                         (folder / "data/big.bin").read_bytes())


def pids_of(*parts):
    """The Linux processes whose command line holds every one of parts (a
    Wine program's shows its Windows path), in any letter case."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                line = f.read().replace(b"\0", b" ").decode(errors="replace").lower()
        except OSError:
            continue
        if all(part.lower() in line for part in parts):
            found.append(int(entry))
    return found


class Killed(Packed):
    """The whole road of an update with the installer, and separately the
    updater, killed at each of the installer's file-system steps in turn:
    each case converges within two further starts, the application started
    at each."""

    def journal_states(self, bin_dir):
        states = []
        for journal in (bin_dir / WORK).glob("*/journal"):
            try:
                states.append(journal.read_text())
            except OSError:
                pass  # renamed over meanwhile
        return states

    def steps(self):
        """(name, reached(bin_dir, versions)) in the installer's order."""
        work = lambda b: b / WORK  # noqa: E731
        return [
            ("its folder unpacked", lambda b, v: bool(list(work(b).glob("*/new/*")))),
            ("the journal written", lambda b, v: "swapping" in self.journal_states(b)),
            ("the first file swapped", lambda b, v: bool(list(work(b).glob("*/old/*")))),
            ("the application's folder swapped",
             lambda b, v: (b / "notes.txt").read_text() == "notes 2.0"),
            ("the version's folder swapped", lambda b, v: (v / "2.0/updater.exe").exists()),
            ("currentVersion swapped", lambda b, v: b"2.0" in (b / "current.json").read_bytes()),
            ("the journal done", lambda b, v: "done" in self.journal_states(b)),
        ]

    def test_killed_at_each_step_the_installation_converges(self):
        settings = self.settings()
        first = self.pack_first(settings, "1.0", self.release / "setup.exe")
        folder = self.version_folder("2.0")
        for i in range(40):  # enough files that the steps can be told apart
            (folder / "data" / f"part{i:02}.bin").write_bytes(os.urandom(20000))
        update = self.pack(settings, "2.0", self.release / "demo-2.0.exe", folder=folder)
        template = self.top / "template"
        self.install_first(first, template)
        self.publish(settings, "2.0", update)
        self.assertEqual(self.start(template), 0)
        self.assertTrue((template / "program/bin/patch.exe").exists())

        missed = []
        for who in ("patch.exe", "updater.exe"):
            for number, (step, reached) in enumerate(self.steps()):
                with self.subTest(killed=who, at=step):
                    root = self.top / f"kill-{who[:5]}-{number}"
                    shutil.copytree(template, root, symlinks=True)
                    if not self.kill_at(root, who, reached):
                        missed.append(f"{who} at {step}")
                    self.assert_converges(root)
        # The last steps take milliseconds: a loaded machine may let the
        # installer end before one is seen (that run then converges too).
        self.assertLessEqual(len(missed), 2, f"ended before the step: {missed}")

    def kill_at(self, root, who, reached):
        bin_dir, versions = root / "program/bin", root / "versions"
        pending = subprocess.Popen([WINE_RUN, str(bin_dir / "updater.exe")],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=ENV)
        self.addCleanup(pending.kill)
        killed = False
        deadline = time.monotonic() + 60
        while not killed and time.monotonic() < deadline and pending.poll() is None:
            try:
                now = reached(bin_dir, versions)
            except OSError:
                now = False  # between a rename's two names
            if now:
                # The updater of this installation, not the new version's
                # executable of the same name.
                pids = [pid for pid in self.pids(root, who)
                        if "versions" not in self.command(pid).lower()]
                if who == "updater.exe":
                    killed = self.kill_updater_waiting(bin_dir, pids)
                    break
                for pid in pids:
                    try:
                        os.kill(pid, signal.SIGKILL)
                        killed = True
                    except ProcessLookupError:
                        pass
                if not pids:
                    break
        pending.wait(RUN_TIMEOUT)
        # A killed updater's installer goes on: the next start waits for it.
        self.assertTrue(wait_until(lambda: not self.pids(root, "patch.exe"), 60))
        return killed

    def kill_updater_waiting(self, bin_dir, pids):
        """Kills the updater while it waits for its installer, which is the
        step this kill stands for. Once the installer has ended, the updater
        goes on to start the new version, and a kill inside that
        CreateProcess (which creates the first thread suspended and resumes
        it on return, on Windows as under Wine) leaves a child that never
        runs nor ends: the kill's own debris, not the installation's. The
        updater is stopped first; while it is stopped, patch.exe still there
        means it has not yet returned from the wait (it removes the file
        before it starts anything). Otherwise it goes on: the step was
        missed."""
        stopped = []
        for pid in pids:
            try:
                os.kill(pid, signal.SIGSTOP)
                stopped.append(pid)
            except ProcessLookupError:
                pass
        # SIGSTOP is delivered before kill() returns only for a running
        # target; wait until each shows as stopped.
        self.assertTrue(wait_until(lambda: all(self.stopped(pid) for pid in stopped), 10))
        waiting = bool(stopped) and (bin_dir / "patch.exe").exists()
        for pid in stopped:
            try:
                os.kill(pid, signal.SIGKILL if waiting else signal.SIGCONT)
            except ProcessLookupError:
                pass
        return waiting

    def stopped(self, pid):
        """Whether the process is stopped (or already gone)."""
        try:
            with open(f"/proc/{pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError):
            return True
        return state in ("T", "t", "Z", "X")

    def pids(self, root, *parts):
        """The processes of this test's installation root: its folder's
        name is the same in every run of this test on the machine, the
        test's own temporary folder is not."""
        return pids_of(self.top.name, root.name, *parts)

    def command(self, pid):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                return f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            return ""

    def started(self, root):
        """The lines of each start log (the application's, each version's)."""
        logs = [root / "program/bin/app.log", *(root / "versions").glob("*/updater.log")]
        return {str(log): len(lines_of(log)) for log in logs if log.exists()}

    def started_since(self, root, before):
        """Whether a program logged a start since before (a start removes
        stale versions, their logs with them)."""
        return any(count > before.get(log, 0) for log, count in self.started(root).items())

    def assert_converges(self, root):
        bin_dir = root / "program/bin"
        converged = False
        for further in (1, 2):
            # The programs started before (which the updater does not wait
            # for) have logged and ended.
            self.assertTrue(wait_until(lambda: not self.pids(root), 60))
            before = self.started(root)
            self.assertEqual(self.start(root), 0, f"further start {further}")
            self.assertTrue(wait_until(lambda: self.started_since(root, before), 30),
                            f"the application started at further start {further}")
            converged = (json.loads(self.current(root))["version"] == "2.0"
                         and not (bin_dir / "patch.exe").exists())
            if converged:
                break
        self.assertTrue(converged, "not converged within two further starts")
        # The next installer completes what a killed one left (a journal
        # not yet told that currentVersion was swapped) and undoes nothing.
        self.assertTrue(wait_until(lambda: not self.pids(root), 60))
        again = bin_dir / "again.exe"
        shutil.copyfile(self.release / "demo-2.0.exe", again)
        self.assertEqual(self.wine(again, "/S"), 0)
        self.assertFalse((bin_dir / WORK).exists())
        self.assert_current(root, "2.0")
        self.assertEqual((bin_dir / "notes.txt").read_text(), "notes 2.0")
        self.assertEqual((bin_dir / "data/part39.bin").read_bytes(),
                         (root / "versions/2.0/data/part39.bin").read_bytes())
        self.assertEqual((bin_dir / "app.exe").read_bytes(),
                         (root / "versions/2.0/updater.exe").read_bytes())


class Injection(Packed):

    def test_names_and_versions_makensis_would_expand_are_installed_literally(self):
        settings = self.settings()
        first = self.pack_first(settings, "1.0", self.release / "setup.exe")
        # Each once wrote outside the installation, leaked the build's
        # environment or broke every client's installer.
        version = "2.$%SECRET_TOKEN%"
        folder = self.version_folder(version)
        names = ["zz${U+22} -17", "$%PATH%.txt", "${U+49}NSTDIR.txt", "a$INSTDIR${NSISDIR}$$.txt"]
        for name in names:
            (folder / name).write_text(name, encoding="utf-8")
        (folder / "data" / "${U+22}").mkdir()
        (folder / "data" / "${U+22}" / "x").write_text("inside")
        env = {**ENV, "SECRET_TOKEN": "leaked-secret"}
        update = self.pack(settings, version, self.release / "demo-2.exe", folder=folder, env=env)
        self.assertEqual(product_version(update), version)

        root = self.top / "Demo"
        self.install_first(first, root)

        def outside():
            return {k: v for k, v in tree(self.top).items() if not k.startswith("Demo")}

        self.publish(settings, version, update)
        before = outside()
        self.assertEqual(self.start(root), 0)
        self.assertTrue((root / "program/bin/patch.exe").exists())
        self.assertEqual(self.start(root), 0)
        self.assertEqual(outside(), before, "nothing written outside the installation")
        self.assert_current(root, version)
        installed = root / "versions" / version
        self.assertEqual(len(lines_of(installed / "updater.log")), 1)
        for name in names:
            self.assertEqual((root / "program/bin" / name).read_text(encoding="utf-8"), name)
            self.assertEqual((installed / name).read_text(encoding="utf-8"), name)
        self.assertEqual((installed / "data" / "${U+22}" / "x").read_text(), "inside")
        for path in root.rglob("*"):
            self.assertNotIn("leaked-secret", path.name)
        self.assertNotIn(b"leaked-secret", self.current(root))
        # Exactly the published version: the next start stages nothing.
        self.assertEqual(self.start(root), 0)
        self.assertFalse((root / "program/bin/patch.exe").exists())
        self.assertEqual(len(self.server.requests("package.exe")), 1)


class NonAscii(Packed):

    def test_pack_with_a_non_ascii_version_and_folder(self):
        app_name = f"D\u00e9mo \u7528 {os.getpid()}"
        # The publisher's folders, the installation and the files inside the
        # version's folder are named in other scripts; the version holds a
        # dollar for NSIS and a quote-free name Windows can hold.
        publisher = self.top / "Ausgabe \u00e9 \u7528 $HOME ${NSISDIR} 'q'"
        publisher.mkdir()
        # Only makensis reads the version's files: their folder may hold a
        # quote, which a Windows name may not.
        sources = publisher / 'src "d"'
        sources.mkdir()
        settings = self.settings(app_name, publisher)
        version = "2.0-\u00e9 \u7528 $EXEDIR"
        first = self.pack_first(settings, "1.0", publisher / "setup \u00e9.exe")
        folder = self.version_folder(version, sources, notes_name="n\u00f6tes \u7528.txt")
        update = self.pack(settings, version, publisher / "demo \u00e9.exe", folder=folder)
        self.assertEqual(product_version(update), version)

        root = self.top / "Programs$INSTDIR'x'\u00fc\u7528"
        self.install_first(first, root, app_name)
        self.assertEqual(self.uninstall_entry(app_name), app_name)
        self.publish(settings, version, update)
        self.assertEqual(self.start(root), 0)
        self.assertTrue((root / "program/bin/patch.exe").exists())
        self.assertEqual(self.start(root), 0)
        self.assert_current(root, version)
        self.assertIn(b"\\u00e9 \\u7528 $EXEDIR", self.current(root))
        installed = root / "versions" / version
        self.assertEqual(len(lines_of(installed / "updater.log")), 1)
        self.assertEqual((installed / "n\u00f6tes \u7528.txt").read_text(encoding="utf-8"),
                         f"notes {version}")
        self.assertTrue((root / "program/bin/n\u00f6tes \u7528.txt").exists())
        # Exactly the published version: the next start removes 1.0, stages nothing.
        self.assertEqual(self.start(root), 0)
        self.assertEqual([p.name for p in (root / "versions").iterdir()], [version])
        self.assertFalse((root / "program/bin/patch.exe").exists())


if __name__ == "__main__":
    unittest.main(verbosity=2)
