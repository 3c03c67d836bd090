#!/usr/bin/env python3
"""System DLLs planted beside the real updater.exe are never loaded (Wine).

Every test plants, in the updater's folder, a DLL of each name that the
updater loads after its start (or that those DLLs load): each forwards its
exports to the system's copy and leaves a marker naming the program that
loaded it. Wine is told to prefer such native DLLs over its own. WINEDEBUG
+loaddll (with +pid) lists what each process loaded.

Usage: dll_planting_test.py (paths come from the environment that CTest sets:
WINE_RUN, UPDATER_EXE, PROBE_EXE, WINDOW_TOOL, INSTALLER_NSI, SUPPORT_DIR,
PLANTED_DLLS, PLANT_CONTROL, and DELAY_LOADED_DLLS: the build's one list of
the DLLs the updater loads late, comma-separated).
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_support  # noqa: E402
from run_support import MINUS_ONE, RUN_TIMEOUT, WINDOW_TOOL, WINE_RUN  # noqa: E402
from http_server import TestServer  # noqa: E402

PLANTED_DLLS = pathlib.Path(os.environ["PLANTED_DLLS"])
PLANT_CONTROL = os.environ["PLANT_CONTROL"]
PLANTED = sorted(p.name.lower() for p in PLANTED_DLLS.glob("*.dll"))
DELAY_LOADED = sorted(os.environ["DELAY_LOADED_DLLS"].lower().split(","))

# What the updater loads at its start: its four imports (known DLLs) and
# what those import in turn.
AT_START = {"kernel32.dll", "kernelbase.dll", "msvcrt.dll", "ucrtbase.dll", "sechost.dll",
            "advapi32.dll", "ws2_32.dll"}
# A normal start over HTTP shows no window and checks no certificate.
NOT_ON_A_NORMAL_START = {"user32.dll", "comctl32.dll", "crypt32.dll", "bcrypt.dll",
                         "gdi32.dll"}

# Wine's glue to the host system, with no Windows counterpart to plant.
WINE_INTERNAL = {"win32u.dll", "winex11.drv", "zlib1.dll"}
_LOADED = re.compile(r'^([0-9a-f]{4}):[0-9a-f]{4}:trace:loaddll:\w+ Loaded L"([^"]+)" at '
                     r'[0-9A-Fa-f]+: (\w+)', re.M)

_cert_dir = None


def setUpModule():
    global _cert_dir
    run_support.make_keys()
    _cert_dir = pathlib.Path(tempfile.mkdtemp(prefix="planting-cert-"))
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", _cert_dir / "key.pem", "-out", _cert_dir / "cert.pem"],
                   check=True, capture_output=True)


def tearDownModule():
    run_support.remove_keys()
    shutil.rmtree(_cert_dir, ignore_errors=True)


def base_name(windows_path):
    return windows_path.replace("/", "\\").rsplit("\\", 1)[-1].lower()


_DELAY_RESOLVE = re.compile(r"^[0-9a-f]{4}:([0-9a-f]{4}):trace:module:LdrResolveDelayLoadedAPI "
                            r"\(([0-9A-Fa-f]+),")
_LOOKING = re.compile(r'^[0-9a-f]{4}:([0-9a-f]{4}):trace:module:load_dll looking for L"([^"]+)"')
_LOAD_DONE = re.compile(r"^[0-9a-f]{4}:([0-9a-f]{4}):trace:module:load_dll (Loaded module|Found) ")
_FORWARD = re.compile(r'^[0-9a-f]{4}:([0-9a-f]{4}):trace:module:find_forwarded_export delay '
                      r'loading L"([^"]+)"')


def loads_by_program(output, program):
    """What processes of program (a Windows path) loaded: [(path, kind,
    asked_by_wine)], each process's executable first.

    asked_by_wine: the load was asked for by the delay-import resolver of one
    of Wine's own DLLs, or while a planted DLL's forwarder was resolved (a load
    that happens only because a planted DLL was loaded, which is itself
    checked). Wine's resolver ignores SetDefaultDllDirectories (Windows'
    honours it), and Wine's DLLs delay-load DLLs that Windows' do not (imm32
    loads ole32 once a window has the focus, uxtheme msimg32); nothing of the
    updater's asks for those."""
    programs, loads = {}, []
    builtin_bases = {}
    # Per thread: the loads in progress, innermost last, each with the base of
    # the Wine DLL whose delay-import resolver asked for it (or None).
    resolver, in_progress, forward_target = {}, {}, {}
    for line in output.splitlines():
        pid, tid = line[:4], line[5:9]
        match = _LOADED.match(line)
        if match:
            path = match.group(2).replace("\\\\", "\\")  # the trace escapes backslashes
            # A process's first load is its own executable.
            programs.setdefault(pid, path.lower())
            base = int(re.search(r" at ([0-9A-Fa-f]+):", line).group(1), 16)
            bases = builtin_bases.setdefault(pid, set())
            if match.group(3) == "builtin":
                bases.add(base)
            by_wine = (any(asker in bases for asker in in_progress.get(tid, []))
                       or tid in forward_target)
            if forward_target.get(tid) == base_name(path) and match.group(3) == "builtin":
                del forward_target[tid]
            if programs[pid] == program.lower():
                loads.append((path, match.group(3), by_wine))
            continue
        for pattern, action in ((_DELAY_RESOLVE, "resolve"), (_LOOKING, "looking"),
                                (_LOAD_DONE, "done"), (_FORWARD, "forward")):
            match = pattern.match(line)
            if not match:
                continue
            if action == "resolve":
                resolver[tid] = int(match.group(2), 16)
            elif action == "looking":
                in_progress.setdefault(tid, []).append(resolver.pop(tid, None))
            elif action == "done" and in_progress.get(tid):
                in_progress[tid].pop()
            elif action == "forward":
                forward_target.setdefault(tid, base_name(match.group(2).replace("\\\\", "\\")))
            break
    return loads


class Planted(run_support.Installation):
    """An installation with a planted twin of every late-loaded DLL."""

    def setUp(self):
        super().setUp()
        for name in PLANTED:
            shutil.copyfile(PLANTED_DLLS / name, self.bin / name)
        stems = ",".join(name[:-len(".dll")] for name in PLANTED)
        self.env = dict(os.environ, WINEDEBUG="+pid,+loaddll,+module",
                        WINEDLLOVERRIDES=f"mscoree,mshtml=;{stems}=n,b")

    def run_logged(self, *args):
        result = subprocess.run([WINE_RUN, str(self.bin / "updater.exe"), *args],
                                env=self.env, capture_output=True, timeout=RUN_TIMEOUT)
        return result.returncode, result.stdout.decode("utf-8", "replace")

    def assert_safe(self, output):
        """Nothing planted was loaded by the updater; returns what it loaded late."""
        loads = loads_by_program(output, self.windows_path(self.bin / "updater.exe"))
        self.assertTrue(loads, "no +loaddll trace of the updater")
        late = {base_name(path) for path, _, _ in loads[1:]} - AT_START - WINE_INTERNAL
        bin_prefix = self.windows_path(self.bin).lower() + "\\"
        from_bin = [(base_name(path), by_wine) for path, _, by_wine in loads[1:]
                    if path.lower().startswith(bin_prefix)]
        self.assertEqual([name for name, by_wine in from_bin if not by_wine], [],
                         "loaded from the updater's folder")
        tolerated = {name for name, _ in from_bin}
        markers = sorted(p.name for p in self.bin.glob("*.loaded-by-updater.exe")
                         if p.name.split(".loaded-by-")[0].lower() not in tolerated)
        self.assertEqual(markers, [], "the updater loaded planted DLLs")
        # Every DLL loaded late has a planted twin here, so the test covers it.
        self.assertEqual(late - set(PLANTED), set(), "add these names to UPDATER_PLANTED_DLLS")
        return late

    def test_every_dll_the_updater_loads_late_has_a_planted_twin(self):
        self.assertTrue(DELAY_LOADED, "no DLLs loaded late named by the build")
        self.assertEqual(sorted(set(DELAY_LOADED) - set(PLANTED)), [])

    def test_control_an_unrestricted_search_loads_every_planted_dll(self):
        control = self.bin / "plant_control.exe"
        shutil.copyfile(PLANT_CONTROL, control)
        result = subprocess.run([WINE_RUN, str(control), *PLANTED], env=self.env,
                                capture_output=True, timeout=RUN_TIMEOUT)
        self.assertEqual(result.returncode, 0)
        missing = [name for name in PLANTED
                   if not (self.bin / f"{name}.loaded-by-plant_control.exe").exists()]
        self.assertEqual(missing, [], "these planted DLLs would not be loaded anyway")

    def test_without_settings_only_the_four_imports_load(self):
        (self.bin / "updater.cfg").unlink()
        status, output = self.run_logged()
        self.assertEqual(status, MINUS_ONE)
        self.assertEqual(self.assert_safe(output), set())

    def test_normal_start_over_http_stages_the_update_with_no_window_dlls(self):
        self.install("1.0")
        self.publish("2.0")
        status, output = self.run_logged("a")
        self.assertEqual(status, 0)
        self.assertEqual(len(self.wait_for_line(self.app_log)), 1)
        self.assertEqual((self.bin / "patch.exe").read_bytes(),
                         run_support.package("2.0").read_bytes())
        self.assertEqual(self.assert_safe(output) & NOT_ON_A_NORMAL_START, set())

    def test_normal_start_over_https_stages_the_update(self):
        server = TestServer(certfile=str(_cert_dir / "cert.pem"),
                            keyfile=str(_cert_dir / "key.pem")).start()
        self.addCleanup(server.stop)
        self.install("1.0")
        setup = run_support.package("2.0")
        server.route("package.exe", body_file=str(setup))
        server.route("version.json", body=run_support.manifest_bytes(
            "2.0", server.url("package.exe", https=True), run_support.sign(setup)))
        self.write_settings(server.url("version.json", https=True))
        status, output = self.run_logged()
        self.assertEqual(status, 0)
        self.assertEqual(len(server.requests("version.json")), 1)
        self.assertEqual((self.bin / "patch.exe").read_bytes(), setup.read_bytes())
        self.assert_safe(output)

    def test_pending_update_installs_and_starts_the_new_version(self):
        self.install("1.0")
        self.stage("2.0")
        status, output = self.run_logged()
        self.assertEqual(status, 0)
        self.assertEqual(len(self.wait_for_line(self.version_log("2.0"))), 1)
        self.assertFalse((self.bin / "patch.exe").exists())
        self.assert_safe(output)

    def test_first_installation_with_its_window(self):
        self.publish("1.0")
        titles = self.root / "titles.log"
        complete = f"{self.app_name} - Installation Complete"
        watcher = subprocess.Popen([WINE_RUN, WINDOW_TOOL, "watch", self.app_name, str(titles),
                                    complete, "90000"])
        updater = subprocess.Popen([WINE_RUN, str(self.bin / "updater.exe")], env=self.env,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        try:
            self.assertEqual(watcher.wait(RUN_TIMEOUT), 0, "the complete state never appeared")
            subprocess.run([WINE_RUN, WINDOW_TOOL, "click-ok", complete, "30000"], check=True,
                           timeout=RUN_TIMEOUT)
            output, _ = updater.communicate(timeout=RUN_TIMEOUT)
        finally:
            if updater.poll() is None:
                updater.kill()
                updater.wait()
        self.assertEqual(updater.returncode, 0)
        self.assertIn(f"{self.app_name} - Downloading Updates", titles.read_text().splitlines())
        self.assertTrue((self.versions / "1.0/updater.exe").exists())
        late = self.assert_safe(output.decode("utf-8", "replace"))
        self.assertTrue({"user32.dll", "comctl32.dll"} <= late, late)


if __name__ == "__main__":
    unittest.main(verbosity=2)
