#!/usr/bin/env python3
"""The real updater.exe run by a standard user, end to end, under Wine.

Run as root, Wine ignores Linux file permissions, so a folder the user
cannot write looks writable. Here every start of the updater runs as the
unprivileged Linux user nobody (65534), with its own home, Wine prefix and
wine server, so Wine sees real permissions:

- a per-user installation (%LOCALAPPDATA%\\Programs\\<App>\\) updates: a
  normal start stages the package, the next start installs and starts it;
- an installation folder the user cannot write (as Program Files is for a
  standard user) stages nothing: the manifest is fetched, the package is
  never downloaded, and every start still exits 0;
- a stale version holding a read-only file and a read-only folder, names a
  plain Windows path cannot address and a path past 260 characters is
  removed, and the installed version, spelt "2.0." by its manifest, stays;
- a read-only staged package and manifest copy are installed and removed.

Needs root (to become the other user); skips with a message otherwise.
Paths come from the environment that CTest sets (see run_support.py).
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_support  # noqa: E402
from settings_file import settings_document  # noqa: E402
from run_support import (PROBE_EXE, RUN_TIMEOUT, UPDATER_EXE, TestServer, lines_of,  # noqa: E402
                         manifest_bytes, package, sign, wait_until)

USER_ID = 65534
PREFIX_TIMEOUT = 300


class StandardUser:
    """One Linux user's Wine: its home, prefix, display and wine server."""

    def __init__(self):
        self.home = pathlib.Path(tempfile.mkdtemp(prefix="run-user-"))
        os.chown(self.home, USER_ID, USER_ID)
        self.prefix = self.home / "prefix"
        self.xvfb = None
        self.server_started = False

    def environment(self):
        return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(self.home),
                "USER": "nobody", "WINEPREFIX": str(self.prefix), "WINEDEBUG": "-all",
                "WINEDLLOVERRIDES": "mscoree,mshtml=", "DISPLAY": self.display,
                "TMPDIR": str(self.home)}

    def command(self, *args):
        env = [f"{k}={v}" for k, v in self.environment().items()]
        return ["setpriv", f"--reuid={USER_ID}", f"--regid={USER_ID}", "--clear-groups",
                "env", "-i", *env, *[str(a) for a in args]]

    def start(self):
        read_fd, write_fd = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24", "-nolisten",
             "tcp"], pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        with os.fdopen(read_fd) as display:
            self.display = ":" + display.readline().strip()
        subprocess.run(self.command("wineboot", "-i"), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=PREFIX_TIMEOUT)
        subprocess.run(self.command("wineserver", "-w"), timeout=PREFIX_TIMEOUT)
        # A lingering server of this user: later starts take a fraction of a second.
        subprocess.run(self.command("wineserver", "-p120"), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=PREFIX_TIMEOUT)
        self.server_started = True

    def stop(self):
        if self.server_started:
            subprocess.run(self.command("wineserver", "-k"), capture_output=True,
                           timeout=RUN_TIMEOUT)
        if self.xvfb:
            self.xvfb.terminate()
            self.xvfb.wait(timeout=30)
        shutil.rmtree(self.home, ignore_errors=True)

    def local_app_data(self):
        users = [p for p in (self.prefix / "drive_c/users").iterdir()
                 if p.name.lower() != "public" and (p / "AppData/Local").is_dir()]
        return users[0] / "AppData/Local"

    def run(self, program, *args):
        """Runs a Windows program as this user; its Linux exit status."""
        output = self.home / "wine-output.txt"
        with open(output, "wb") as sink:
            # Wine's own helpers outlive the program; they get a file, not a pipe.
            result = subprocess.run(self.command("wine", program, *args), stdin=subprocess.DEVNULL,
                                    stdout=sink, stderr=sink, timeout=RUN_TIMEOUT)
        return result.returncode


user = None


def setUpModule():
    global user
    if os.geteuid() != 0:
        raise unittest.SkipTest("runs the updater as another Linux user (nobody) so that Wine "
                                "applies file permissions; that needs root")
    run_support.make_keys()
    user = StandardUser()
    user.start()


def tearDownModule():
    if user is not None:
        user.stop()
    run_support.remove_keys()


class StandardUserInstallation(unittest.TestCase):
    """One installation tree (root/program/bin, root/versions) and one server."""

    def make_tree(self, root, owner):
        self.root = root
        self.bin = root / "program/bin"
        self.versions = root / "versions"
        (self.versions / "1.0").mkdir(parents=True)
        self.bin.mkdir(parents=True)
        shutil.copyfile(UPDATER_EXE, self.bin / "updater.exe")
        shutil.copyfile(PROBE_EXE, self.bin / "app.exe")
        shutil.copyfile(PROBE_EXE, self.versions / "1.0/updater.exe")
        (self.bin / "current.json").write_text(json.dumps(
            {"version": "1.0", "fullPackageUrl": "", "fullPackageSignature": ""}))
        self.server = TestServer().start()
        self.addCleanup(self.server.stop)
        (self.bin / "updater.cfg").write_text(settings_document(
            appName=f"RunUser-{os.getpid()}-{self.id().rsplit('.', 1)[-1]}",
            versionUrl=self.server.url("version.json"), publicKey=run_support.public_key()))
        for path in [root, *root.rglob("*")]:
            os.chown(path, owner, owner)
        setup = package("1.1")
        self.server.route("package.exe", body_file=str(setup))
        self.server.route("version.json",
                          body=manifest_bytes("1.1", self.server.url("package.exe"), sign(setup)))

    def updater(self):
        return user.run(self.bin / "updater.exe")

    def test_a_per_user_installation_updates(self):
        root = user.local_app_data() / "Programs" / "RunUser"
        self.make_tree(root, USER_ID)
        self.addCleanup(shutil.rmtree, root, True)

        self.assertEqual(self.updater(), 0)
        self.assertEqual(len(self.server.requests("package.exe")), 1)
        self.assertTrue((self.bin / "patch.exe").exists(), "the package was staged")
        self.assertTrue((self.bin / "patch.json").exists())
        self.assertFalse((self.bin / "tmp.exe").exists())

        self.assertEqual(self.updater(), 0)
        self.assertTrue((self.versions / "1.1/updater.exe").exists(), "1.1 was installed")
        self.assertEqual(json.loads((self.bin / "current.json").read_text())["version"], "1.1")
        self.assertTrue(wait_until(lambda: lines_of(self.versions / "1.1/updater.log"), 30),
                        "the new version was started")
        self.assertFalse((self.bin / "patch.exe").exists())
        self.assertFalse((self.bin / "patch.json").exists())

        self.assertEqual(self.updater(), 0)
        self.assertFalse((self.versions / "1.0").exists(), "the old version was removed")
        self.assertEqual(len(self.server.requests("package.exe")), 1, "nothing more to fetch")

    def test_a_folder_the_user_cannot_write_stages_nothing(self):
        # As Program Files is for a standard user: owned by another user, readable.
        holder = pathlib.Path(tempfile.mkdtemp(prefix="run-user-readonly-"))
        self.addCleanup(shutil.rmtree, holder, True)
        os.chmod(holder, 0o755)
        self.make_tree(holder / "RunUser", 0)
        for path in [self.root, *self.root.rglob("*")]:
            os.chmod(path, 0o755 if path.is_dir() else 0o644)
        before = sorted(str(p.relative_to(self.root)) for p in self.root.rglob("*"))

        for start in range(2):
            self.assertEqual(self.updater(), 0, f"start {start + 1} exits 0")
            self.assertEqual(len(self.server.requests("version.json")), start + 1,
                             "the manifest is fetched on every start")
            self.assertEqual(self.server.requests("package.exe"), [],
                             "the package is never downloaded")
        after = sorted(str(p.relative_to(self.root)) for p in self.root.rglob("*"))
        self.assertEqual(after, before, "nothing was written into the installation")
        self.assertTrue((self.versions / "1.0/updater.exe").exists())

    def test_a_read_only_staged_package_is_installed_and_removed(self):
        root = user.local_app_data() / "Programs" / "RunUserReadOnly"
        self.make_tree(root, USER_ID)
        self.addCleanup(shutil.rmtree, root, True)
        setup = package("1.1")
        shutil.copyfile(setup, self.bin / "patch.exe")
        (self.bin / "patch.json").write_bytes(manifest_bytes("1.1", "http://unused/", ""))
        for name in ("patch.exe", "patch.json"):
            os.chown(self.bin / name, USER_ID, USER_ID)
            # Read-only as Wine shows it: no write permission.
            os.chmod(self.bin / name, 0o444)

        self.assertEqual(self.updater(), 0)
        self.assertTrue((self.versions / "1.1/updater.exe").exists(), "1.1 was installed")
        self.assertTrue(wait_until(lambda: lines_of(self.versions / "1.1/updater.log"), 30),
                        "the new version was started")
        self.assertFalse((self.bin / "patch.exe").exists(), "the package was removed")
        self.assertFalse((self.bin / "patch.json").exists(), "its copy was removed")

        # The next start is a normal one again: it checks and starts 1.1's application.
        self.assertEqual(self.updater(), 0)
        self.assertEqual(len(self.server.requests("version.json")), 1)

    def test_stale_versions_the_user_owns_are_removed_whatever_they_hold(self):
        root = user.local_app_data() / "Programs" / "RunUserCleanup"
        self.make_tree(root, USER_ID)
        self.addCleanup(shutil.rmtree, root, True)
        # Installed as "2.0.": Windows stored its folder as "2.0".
        (self.versions / "1.0").rename(self.versions / "2.0")
        (self.bin / "current.json").write_text(json.dumps(
            {"version": "2.0.", "fullPackageUrl": "", "fullPackageSignature": ""}))
        self.server.route("version.json", body=manifest_bytes(
            "2.0.", self.server.url("package.exe"), sign(package("1.1"))))

        stale = self.versions / "0.9"
        (stale / "objects").mkdir(parents=True)
        (stale / "objects/pack-1.pack").write_bytes(b"pack")
        # Names Linux spells plainly; Windows reaches them only in the long form.
        names = ["trail.", "trail ", "CON", "com1", "nul.txt", "AUX"]
        for parent in (self.versions, stale, self.versions / "0.6."):
            parent.mkdir(exist_ok=True)
            for name in names:
                (parent / name).write_bytes(b"x")
        deep = self.versions / "0.8"
        while len(str(deep.relative_to(root))) < 300:
            deep = deep / ("d" * 60)
        deep.mkdir(parents=True)
        (deep / "pack-2.pack").write_bytes(b"pack")
        for path in [root, *root.rglob("*")]:
            os.chown(path, USER_ID, USER_ID)
        # Read-only as Wine shows it: no write permission, on a file and on
        # the folder holding it.
        os.chmod(stale / "objects/pack-1.pack", 0o444)
        os.chmod(stale / "objects", 0o555)

        self.assertEqual(self.updater(), 0)
        self.assertTrue(wait_until(lambda: lines_of(self.bin / "app.log"), 30),
                        "the application was started")
        left = sorted(f"{p.relative_to(self.versions)} {p.lstat().st_mode:o}"
                      for p in self.versions.rglob("*") if not p.is_relative_to(self.versions / "2.0"))
        self.assertEqual(left, [], "every stale entry was removed")
        self.assertTrue((self.versions / "2.0/updater.exe").exists(), "the installed one stays")
        self.assertEqual(self.server.requests("package.exe"), [], "nothing to fetch")


if __name__ == "__main__":
    unittest.main(verbosity=2)
