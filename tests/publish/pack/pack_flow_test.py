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
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.environ["DRIVER_TESTS"])
import run_support  # noqa: E402
from run_support import (PROBE_EXE, RUN_TIMEOUT, UPDATER_EXE, WINDOW_TOOL, WINE_RUN,  # noqa: E402
                         lines_of, wait_until, windows_path)
from http_server import TestServer  # noqa: E402

PUBLISH_TOOL = os.environ["PUBLISH_TOOL"]
# The prefix wine-run uses lies beside it.
WINE_PREFIX = pathlib.Path(WINE_RUN).parent / "wineprefix"
# Wine's menu builder would copy each shortcut into the Linux desktop's menus.
ENV = {**run_support.UTF8_ENV, "WINEDLLOVERRIDES": "mscoree,mshtml,winemenubuilder.exe="}

NOT_AN_INSTALLATION = 3   # the packed update's exit code away from an installation
WRITE_FAILED = 2          # ... when a file cannot be written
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


def product_version(package):
    """The ProductVersion string of the executable's version resource."""
    data = pathlib.Path(package).read_bytes()
    key = "ProductVersion\0".encode("utf-16-le")
    start = data.rfind(key)
    if start < 0:
        return None
    start += len(key)
    while data[start:start + 2] == b"\0\0":  # padding to a 32-bit boundary
        start += 2
    end = start
    while data[end:end + 2] != b"\0\0":
        end += 2
    return data[start:end].decode("utf-16-le")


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

    def tool(self, *args, expect=0):
        result = subprocess.run([PUBLISH_TOOL, *map(str, args)], capture_output=True,
                                timeout=RUN_TIMEOUT, env=ENV)
        self.assertEqual(result.returncode, expect,
                         f"updater-publish {args[0]}: {result.stdout!r} {result.stderr!r}")
        return result

    def settings(self, app_name=None, folder=None):
        path = (folder or self.release) / "updater.cfg"
        self.tool("config", "--app-name", app_name or self.app_name,
                  "--current-version", "current.json", "--patch-version", "patch.json",
                  "--tmp-patch", "tmp.exe", "--patch", "patch.exe", "--app", "app.exe",
                  "--versions-dir", "versions\\", "--version-url", self.server.url("version.json"),
                  "--public-key", public_key_file(), "--updater-dir", "program\\bin\\",
                  "--out", path)
        return path

    def version_folder(self, version, parent=None, notes_name="notes.txt"):
        """The version's files as the application needs them."""
        folder = (parent or self.release) / f"v{version}"
        (folder / "data").mkdir(parents=True)
        shutil.copyfile(PROBE_EXE, folder / f"app-{version}.exe")
        (folder / notes_name).write_text(f"notes {version}", encoding="utf-8")
        (folder / "data" / "table.bin").write_bytes(version.encode() * 100)
        return folder

    def pack(self, settings, version, out, *extra, folder=None):
        folder = folder or self.version_folder(version, settings.parent)
        self.tool("pack", "--config", settings, "--version", version, "--from", folder,
                  "--exe", f"app-{version}.exe", "--out", out, *extra)
        return out

    def pack_first(self, settings, version, out, *extra):
        updater = settings.parent / "updater.exe"
        shutil.copyfile(UPDATER_EXE, updater)
        return self.pack(settings, version, out, "--first", "--updater", updater, *extra)

    def publish(self, settings, version, package):
        manifest = package.with_suffix(".json")
        self.tool("manifest", "--version", version, "--url", self.server.url("package.exe"),
                  "--package", package, "--key", private_key(), "--silent", "true",
                  "--config", settings, "--out", manifest)
        self.server.route("package.exe", body_file=str(package))
        self.server.route("version.json", body=manifest.read_bytes())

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
        self.assertTrue((bin_dir / "app.exe.1.old").exists(), "the running application was moved")
        self.assertTrue((bin_dir / "app.exe").exists())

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
        self.assertTrue((bin_dir / "updater.exe.1.old").exists(), "the running updater was moved")
        self.assertTrue((bin_dir / "app.exe.1.old").exists(), "a leftover in use stays")
        self.assertTrue((bin_dir / "app.exe.2.old").exists(), "moved to a fresh name")

        # Once nothing of it runs, the next start removes 2.0 ...
        hold.unlink()
        for leftover in ("app.exe.1.old", "app.exe.2.old", "app.exe"):
            self.wait_unused(bin_dir / leftover)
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
        self.assertEqual(sorted(p.name for p in bin_dir.glob("*.old")), [])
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

        cases = [
            ("from the Downloads folder", downloads, None),
            ("beside a settings file but no updater", downloads, settings_alone),
            ("beside an updater but no settings", downloads, updater_alone),
            ("from the installation root", root, None),
            ("from the versions folder", root / "versions", None),
        ]
        for what, folder, prepare in cases:
            with self.subTest(what):
                for entry in downloads.iterdir():
                    entry.unlink()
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

    def test_a_file_that_cannot_be_written_leaves_current_version_as_it_was(self):
        settings = self.settings()
        first = self.pack_first(settings, "1.0", self.release / "setup.exe")
        update = self.pack(settings, "2.0", self.release / "demo-2.0.exe")

        def blocked_folder(root):
            # A file where the version's folder would go.
            (root / "versions/2.0").write_text("in the way")

        def held_file(root):
            # Another program holds a file of the application open without
            # delete sharing: it can be neither replaced nor renamed.
            holder = self.top / "holder.exe"
            shutil.copyfile(PROBE_EXE, holder)
            (self.top / "holder.open").write_text(
                windows_path(root / "program/bin/data/table.bin") + "\n", encoding="utf-8")
            (self.top / "holder.hold").touch()
            process = subprocess.Popen([WINE_RUN, str(holder)], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, env=ENV)
            self.addCleanup(process.wait, RUN_TIMEOUT)
            self.addCleanup((self.top / "holder.hold").unlink)
            self.assertTrue(wait_until(lambda: lines_of(self.top / "holder.log"), 60))

        for what, block in (("a folder in the way", blocked_folder), ("a held file", held_file)):
            with self.subTest(what):
                root = self.top / what.replace(" ", "-")
                self.install_first(first, root)
                block(root)
                current = self.current(root)
                package = root / "program/bin/patch.exe"
                shutil.copyfile(update, package)
                self.assertEqual(self.wine(package, "/S"), WRITE_FAILED)
                self.assertEqual(self.current(root), current)
                self.assertFalse((root / "program/bin/current.json.new").exists())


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
