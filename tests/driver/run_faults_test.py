#!/usr/bin/env python3
"""Faults around the real updater.exe under Wine: the updater killed in the
middle of a download, files held open by another process, and many updaters
of one application started at once. Each test shows that the run ends, that
nothing is lost or left half done, and that the next start recovers.

The installation tree, the keys, the packages and the server come from
run_support.py.

Usage: run_faults_test.py (paths come from the environment that CTest sets:
WINE_RUN, UPDATER_EXE, PROBE_EXE, WINDOW_TOOL, INSTALLER_NSI, SUPPORT_DIR).
"""

import ctypes
import os
import pathlib
import shutil
import signal
import struct
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_support  # noqa: E402
from run_support import (MINUS_ONE, PROBE_EXE, RUN_TIMEOUT, WINDOW_TOOL,  # noqa: E402
                         WINE_RUN, lines_of, package, wait_until, windows_path)

# Far enough into the package that the updater's file buffer has reached the
# disk, and short of its end (the packages are about 190 KB).
STALL_AT = 100_000
INSTANCES = 20


def setUpModule():
    run_support.make_keys()


def tearDownModule():
    run_support.remove_keys()


def child_pids(parent):
    """The Linux processes whose parent is parent."""
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                # pid (comm) state ppid ...: comm may hold blanks, so split after it.
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == parent:
            children.append(int(entry))
    return children


class OpenWatch:
    """Counts the opens of one file from now on (Linux inotify), so that a test
    can act once a program has tried the file, without sleeping. Wine opens the
    Linux file for each Windows open, also one that the sharing rules refuse."""

    IN_OPEN = 0x20

    def __init__(self, path):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, os.fsencode(path), self.IN_OPEN) < 0:
            raise OSError(ctypes.get_errno(), "inotify")
        self.opens = 0

    def count(self):
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return self.opens
        offset = 0
        while offset < len(data):
            _, mask, _, length = struct.unpack_from("iIII", data, offset)
            if mask & self.IN_OPEN:
                self.opens += 1
            offset += 16 + length
        return self.opens

    def close(self):
        os.close(self.fd)


def command_line(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")[0].decode(errors="replace")
    except OSError:
        return ""


def processes_holding(path):
    """The command names of the Linux processes with path open."""
    holders = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            descriptors = os.listdir(f"/proc/{entry}/fd")
        except OSError:
            continue  # gone meanwhile
        for fd in descriptors:
            try:
                target = os.readlink(f"/proc/{entry}/fd/{fd}")
            except OSError:
                continue  # closed while looked at; wineserver does that all the time
            if target == str(path):
                holders.append(command_line(entry))
                break
    return holders


class Faults(run_support.Installation):

    # --- helpers ------------------------------------------------------------

    def kill_updater(self, runner):
        """Kills the Wine program that the wine runner started (its own Linux
        process, a child of the runner script) in the middle of writing
        tmpPatch, and waits until wineserver has let go of it."""
        # wineserver keeps its own descriptor of every file a Wine process has
        # open and closes the dead process's handles (the mutex among them)
        # all at once: once nobody holds tmpPatch, the next start is a first
        # instance.
        self.kill_while_held(runner, self.bin / "tmp.exe",
                             lambda holders: any("wineserver" in name for name in holders),
                             "wineserver does not hold tmpPatch",
                             "tmpPatch is still held after the kill")

    def kill_process_of(self, runner):
        """Kills the updater that the wine runner started (its own Linux
        process) and waits until wineserver has let go of it: the dead
        process's image is the last thing wineserver closes with its handles
        (the mutex among them)."""
        self.kill_while_held(runner, self.bin / "updater.exe", bool,
                             "nobody holds the updater's image",
                             "the updater's image is still held after the kill")

    def kill_while_held(self, runner, held, holding, not_held, still_held):
        """SIGKILLs the updater's Linux process once holding(the holders of
        held) is true, then waits until nobody holds held any more."""
        program = str(self.bin / "updater.exe")
        pids = wait_until(
            lambda: [p for p in child_pids(runner.pid) if command_line(p) == program], 30)
        self.assertTrue(pids, "the updater's Linux process was not found")
        self.assertTrue(wait_until(lambda: holding(processes_holding(held)), 30), not_held)
        os.kill(pids[0], signal.SIGKILL)
        runner.wait(RUN_TIMEOUT)
        self.assertFalse(os.path.exists(f"/proc/{pids[0]}"), "the updater did not die")
        self.assertTrue(wait_until(lambda: not processes_holding(held), 60), still_held)

    def assert_downloading(self):
        """tmpPatch is opened before the package is asked for; what has
        arrived may still sit in the file's write buffer."""
        self.assertTrue(self.server.wait_for_request("package.exe", timeout=60))
        self.assertTrue((self.bin / "tmp.exe").exists())

    def hold_open(self, target):
        """Keeps target open without delete or write sharing in another Wine
        process (the probe, told by holder.open); returns the call that lets
        it go and waits for the holder to exit."""
        holder_dir = self.root / "holder"
        holder_dir.mkdir(exist_ok=True)
        shutil.copyfile(PROBE_EXE, holder_dir / "holder.exe")
        (holder_dir / "holder.open").write_text(windows_path(target) + "\r\n")
        hold = holder_dir / "holder.hold"
        hold.write_text("")
        holder = subprocess.Popen([WINE_RUN, str(holder_dir / "holder.exe")],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def release():
            hold.unlink(missing_ok=True)
            holder.wait(RUN_TIMEOUT)
        self.addCleanup(release)
        # The probe logs its start only after it has opened the target.
        self.assertEqual(len(self.wait_for_line(holder_dir / "holder.log")), 1,
                         "the holder did not start")
        return release

    def fresh_installation(self):
        """A new tree and server for the next case of a table."""
        self.doCleanups()
        self.setUp()

    def click_ok(self):
        subprocess.run([WINE_RUN, WINDOW_TOOL, "click-ok",
                        f"{self.app_name} - Installation Complete", "90000"],
                       check=True, timeout=RUN_TIMEOUT)

    # --- killed in the middle of a download ---------------------------------

    def test_killed_during_a_normal_download_then_the_next_start_stages(self):
        self.install("1.0")
        served = self.publish("2.0")
        setup = package("2.0")
        self.server.route("package.exe", body_file=str(setup), stall_after=STALL_AT)
        updater = self.start_updater()
        self.assert_downloading()
        self.kill_updater(updater)

        # Only the partial download is left; nothing was staged.
        partial = (self.bin / "tmp.exe").read_bytes()
        self.assertLess(len(partial), len(setup.read_bytes()))
        self.assertTrue(setup.read_bytes().startswith(partial))
        self.assertFalse((self.bin / "patch.exe").exists())
        self.assertFalse((self.bin / "patch.json").exists())

        # The next start is a normal start again: it rewrites tmpPatch from
        # the start and stages the package.
        self.server.route("package.exe", body_file=str(setup))
        self.assertEqual(self.run_updater(), 0)
        self.assertEqual(len(self.server.requests("package.exe")), 2)
        self.assertEqual((self.bin / "patch.exe").read_bytes(), setup.read_bytes())
        self.assertEqual((self.bin / "patch.json").read_bytes(), served)
        self.assertFalse((self.bin / "tmp.exe").exists())
        self.assertEqual(len(self.wait_for_line(self.app_log, 2)), 2)

    def test_killed_during_a_first_installation_download_keeps_the_earlier_pair(self):
        # A first installation downloads even with a pending pair in place;
        # the next start is a first installation again. When it can download,
        # the new package replaces the pair; when the server refuses, the
        # earlier pair is what gets installed.
        for refused, installed in ((False, "2.0"), (True, "1.0")):
            with self.subTest(server_refuses_next_time=refused):
                self.fresh_installation()
                self.stage("1.0")
                earlier = {name: (self.bin / name).read_bytes()
                           for name in ("patch.exe", "patch.json")}
                self.publish("2.0")
                setup = package("2.0")
                self.server.route("package.exe", body_file=str(setup), stall_after=STALL_AT)
                updater = self.start_updater()
                self.assert_downloading()
                self.kill_updater(updater)

                for name, content in earlier.items():
                    self.assertEqual((self.bin / name).read_bytes(), content, name)
                self.assertEqual(list(self.versions.iterdir()), [])

                if refused:
                    self.server.route("version.json", status=500)
                else:
                    self.server.route("package.exe", body_file=str(setup))
                updater = self.start_updater()
                self.click_ok()
                self.assertEqual(updater.wait(RUN_TIMEOUT), 0)

                self.assertEqual(sorted(p.name for p in self.versions.iterdir()), [installed])
                self.assertEqual(len(lines_of(self.bin / "installer.log")), 1)
                for name in ("patch.exe", "patch.json"):
                    self.assertFalse((self.bin / name).exists(), name)
                # A refused manifest ends the check before tmpPatch is opened,
                # so only then does the partial download stay.
                self.assertEqual((self.bin / "tmp.exe").exists(), refused)
                self.assertEqual(lines_of(self.app_log), [])

    # --- files held open by another process ---------------------------------

    def test_held_tmp_patch_stages_nothing_and_the_next_start_stages(self):
        # tmpPatch cannot be rewritten, so the leftover is checked as it is:
        # one that does not verify cannot be removed either, and a complete
        # one cannot be renamed to patch. Neither is staged.
        setup = package("2.0").read_bytes()
        for leftover_name, leftover in (("partial", setup[:STALL_AT]), ("complete", setup)):
            with self.subTest(leftover=leftover_name):
                self.fresh_installation()
                self.install("1.0")
                served = self.publish("2.0")
                (self.bin / "tmp.exe").write_bytes(leftover)
                release = self.hold_open(self.bin / "tmp.exe")

                self.assertEqual(self.run_updater(), 0)
                self.assertEqual(self.server.requests("package.exe"), [])
                self.assertFalse((self.bin / "patch.exe").exists())
                self.assertFalse((self.bin / "patch.json").exists())
                self.assertEqual((self.bin / "tmp.exe").read_bytes(), leftover)
                self.assertEqual(len(self.wait_for_line(self.app_log)), 1)

                release()
                self.assertEqual(self.run_updater(), 0)
                self.assertEqual(len(self.server.requests("package.exe")), 1)
                self.assertEqual((self.bin / "patch.exe").read_bytes(), setup)
                self.assertEqual((self.bin / "patch.json").read_bytes(), served)
                self.assertFalse((self.bin / "tmp.exe").exists())

    def test_held_stale_version_file_leaves_its_directory_until_a_later_normal_start(self):
        self.install("1.0")
        for stale in ("0.8", "0.9"):
            (self.versions / stale).mkdir()
            (self.versions / stale / "old.dll").write_bytes(b"old")
        release = self.hold_open(self.versions / "0.9/old.dll")
        self.publish("2.0")

        # The cleanup stops at the file in use; the rest of the run goes on.
        self.assertEqual(self.run_updater(), 0)
        self.assertFalse((self.versions / "0.8").exists())
        self.assertTrue((self.versions / "0.9/old.dll").exists())
        self.assertEqual((self.bin / "patch.exe").read_bytes(), package("2.0").read_bytes())
        release()

        # The next start installs 2.0 (no cleanup in that run); the one after
        # is a normal start of 2.0 and removes everything else.
        self.assertEqual(self.run_updater(), 0)
        self.assertEqual(len(self.wait_for_line(self.version_log("2.0"))), 1)
        self.assertTrue((self.versions / "0.9").exists())
        self.assertEqual(self.run_updater(), 0)
        self.assertEqual(sorted(p.name for p in self.versions.iterdir()), ["2.0"])

    def test_held_patch_runs_nothing_until_it_is_released(self):
        """A pending update installation while patch is held open against
        writing (as a running installer holds itself) for longer than the
        retry: no installer and no application start beside it, the run ends
        with -1 and both files stay.
        The start after the holder has gone installs it and starts 2.0."""
        self.install("1.0")
        self.stage("2.0")
        staged_copy = (self.bin / "patch.json").read_bytes()
        release = self.hold_open(self.bin / "patch.exe")
        self.assertEqual(self.run_updater(), MINUS_ONE)
        self.assertEqual(lines_of(self.bin / "installer.log"), [])
        self.assertEqual(lines_of(self.app_log), [])
        self.assertTrue((self.bin / "patch.exe").exists())
        self.assertEqual((self.bin / "patch.json").read_bytes(), staged_copy)
        release()

        self.assertEqual(self.run_updater(), 0)
        self.assertEqual(len(lines_of(self.bin / "installer.log")), 1)
        self.assertEqual(len(self.wait_for_line(self.version_log("2.0"))), 1)
        self.assertFalse((self.bin / "patch.exe").exists())
        self.assertFalse((self.bin / "patch.json").exists())
        self.assertEqual(lines_of(self.app_log), [])

    def test_held_patch_released_within_the_retry_is_installed(self):
        """A scanner reads patch without write sharing and lets go after a
        moment: the updater tests it again every 250 ms before the window
        shows, and installs once it is free, as if it had never been held."""
        self.install("1.0")
        self.stage("2.0")
        release = self.hold_open(self.bin / "patch.exe")
        watch = OpenWatch(self.bin / "patch.exe")
        self.addCleanup(watch.close)
        updater = self.start_updater()
        try:
            # The presence test, then at least two in-use tests: the updater
            # has found patch held and tried again.
            self.assertTrue(wait_until(lambda: watch.count() >= 3, 60),
                            "the updater did not test patch again")
            self.assertIsNone(updater.poll(), "the updater ended while patch was held")
            release()
            self.assertEqual(updater.wait(RUN_TIMEOUT), 0)
        finally:
            if updater.poll() is None:
                updater.kill()
                updater.wait()
        self.assertEqual(len(lines_of(self.bin / "installer.log")), 1)
        self.assertEqual(len(self.wait_for_line(self.version_log("2.0"))), 1)
        self.assertFalse((self.bin / "patch.exe").exists())
        self.assertFalse((self.bin / "patch.json").exists())
        self.assertEqual(lines_of(self.app_log), [])

    # --- a small volume ---------------------------------------------------------

    def test_small_volume_with_little_free_space_stages_a_small_package(self):
        """A 100 MiB volume with 40 MiB free (far below 256 MiB): the reserve
        is 5 % of the volume, so a normal start stages a small package. The
        volume is a tmpfs in a private mount namespace, and Wine runs inside it
        with a copy of the build's prefix (a wine server started outside would
        not see the mount)."""
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system needs root")
        self.install("1.0")
        self.publish("2.0")
        tree = self.root
        disk = self.top / "disk"
        out = self.top / "out"
        prefix = self.top / "prefix"
        disk.mkdir()
        out.mkdir()
        build_prefix = pathlib.Path(WINE_RUN).parent / "wineprefix"
        subprocess.run(["cp", "-a", "--reflink=auto", str(build_prefix), str(prefix)], check=True)
        script = r"""
            set -e
            mount -t tmpfs -o size=100m tmpfs "$DISK"
            cp -a "$TREE/program" "$TREE/versions" "$DISK/"
            fallocate -l 60M "$DISK/filler"
            status=0
            wine "$DISK/program/bin/updater.exe" a </dev/null >"$OUT/wine.txt" 2>&1 || status=$?
            wineserver -w
            df -B1 --output=size,avail "$DISK" >"$OUT/df.txt"
            cp -a "$DISK/program/bin/." "$OUT/"
            exit $status
        """
        env = dict(run_support.UTF8_ENV, DISK=str(disk), TREE=str(tree), OUT=str(out),
                   WINEPREFIX=str(prefix), WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
        result = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script],
                                env=env, capture_output=True, timeout=RUN_TIMEOUT)
        self.assertEqual(result.returncode, 0, (out / "wine.txt").read_text(errors="replace")
                         if (out / "wine.txt").exists() else result.stderr)
        size, free = map(int, (out / "df.txt").read_text().split()[2:4])
        self.assertLessEqual(size, 101 << 20)
        self.assertLess(free, 256 << 20, "the old fixed reserve would have refused the package")
        self.assertEqual(len(self.server.requests("package.exe")), 1)
        self.assertEqual((out / "patch.exe").read_bytes(), package("2.0").read_bytes())
        self.assertTrue((out / "patch.json").exists())
        self.assertEqual(len(lines_of(out / "app.log")), 1, "the application was started")

    # --- killed during an interactive installation ----------------------------

    def test_killed_during_an_installation_the_installer_is_not_run_twice(self):
        """The updater is ended while the (interactive) installer of a pending
        update waits for its user; the installer goes on. A start meanwhile
        starts neither the installer nor the application; once the installer
        has finished, the next start installs again and starts the new version."""
        self.install("1.0")
        self.stage("2.0", silent=False, hold_file="installer.hold")
        hold = self.bin / "installer.hold"
        hold.write_text("")
        self.addCleanup(hold.unlink, True)
        runner = self.start_updater("x")
        self.assertEqual(len(self.wait_for_line(self.bin / "installer.log")), 1,
                         "the installer did not start")
        self.kill_process_of(runner)

        self.assertEqual(self.run_updater("y"), MINUS_ONE)
        self.assertEqual(len(lines_of(self.bin / "installer.log")), 1, "installed twice")
        self.assertEqual(lines_of(self.app_log), [])
        self.assertEqual(lines_of(self.version_log("2.0")), [])
        self.assertTrue((self.bin / "patch.exe").exists())
        self.assertTrue((self.bin / "patch.json").exists())

        # The user finishes the installation; the installer ends.
        hold.unlink()
        patch = self.bin / "patch.exe"
        self.assertTrue(wait_until(lambda: not processes_holding(patch), 60),
                        "the installer did not end")
        self.assertEqual(self.run_updater("z"), 0)
        self.assertEqual(len(lines_of(self.bin / "installer.log")), 2)
        new_exe = windows_path(self.bin) + "\\..\\..\\versions\\2.0\\updater.exe"
        self.assertEqual(self.wait_for_line(self.version_log("2.0")), [f'"{new_exe}"  z'])
        self.assertFalse(patch.exists())
        self.assertFalse((self.bin / "patch.json").exists())
        self.assertEqual(lines_of(self.app_log), [])

    # --- a second start during an installation ---------------------------------

    def test_second_start_during_an_installation_starts_nothing(self):
        """While the first updater's installer replaces the application's
        files, a second updater starts nothing (neither the old application
        nor anything else) and exits 0; the first starts the new version once
        the installer has ended."""
        self.install("1.0")
        self.stage("2.0", hold_file="installer.hold")
        hold = self.bin / "installer.hold"
        hold.write_text("")
        self.addCleanup(hold.unlink, True)
        first = self.start_updater("first")
        self.addCleanup(lambda: first.poll() is None and first.kill())
        self.assertEqual(len(self.wait_for_line(self.bin / "installer.log")), 1,
                         "the installer did not start")

        self.assertEqual(self.run_updater("second"), 0)
        self.assertEqual(lines_of(self.app_log), [])
        self.assertEqual(lines_of(self.version_log("2.0")), [])
        self.assertEqual(len(lines_of(self.bin / "installer.log")), 1, "installed twice")
        self.assertIsNone(first.poll(), "the first updater did not wait for its installer")

        hold.unlink()
        self.assertEqual(first.wait(RUN_TIMEOUT), 0)
        new_exe = windows_path(self.bin) + "\\..\\..\\versions\\2.0\\updater.exe"
        self.assertEqual(self.wait_for_line(self.version_log("2.0")), [f'"{new_exe}"  first'])
        self.assertEqual(lines_of(self.app_log), [])
        self.assertFalse((self.bin / "patch.exe").exists())

    # --- many updaters at once ----------------------------------------------

    def test_many_updaters_at_once_one_checks_and_all_start_the_app(self):
        self.install("1.0")
        gate = threading.Event()
        self.addCleanup(gate.set)
        served = self.publish("2.0", gate=gate)
        updaters = [self.start_updater(str(i)) for i in range(INSTANCES)]
        self.addCleanup(lambda: [u.kill() for u in updaters if u.poll() is None])

        # The one updater that holds the mutex waits on the manifest while
        # the others start the application and leave.
        wait_until(lambda: len(lines_of(self.app_log)) >= INSTANCES
                   or len(self.server.requests("version.json")) > 1, RUN_TIMEOUT)
        self.assertEqual(len(self.server.requests("version.json")), 1)
        self.assertEqual(len(lines_of(self.app_log)), INSTANCES)
        gate.set()

        self.assertEqual([u.wait(RUN_TIMEOUT) for u in updaters], [0] * INSTANCES)
        app_path = windows_path(self.bin / "app.exe")
        self.assertCountEqual(lines_of(self.app_log),
                              [f'"{app_path}"  {i}' for i in range(INSTANCES)])
        self.assertEqual(len(self.server.requests("version.json")), 1)
        self.assertEqual(len(self.server.requests("package.exe")), 1)
        self.assertEqual((self.bin / "patch.exe").read_bytes(), package("2.0").read_bytes())
        self.assertEqual((self.bin / "patch.json").read_bytes(), served)


if __name__ == "__main__":
    unittest.main(verbosity=2)
