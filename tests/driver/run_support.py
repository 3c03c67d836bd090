"""What the end-to-end tests of the real updater.exe under Wine share.

Each test builds its own installation in a temporary folder:

    <tmp>/program/bin/updater.exe, updater.cfg, app.exe (the probe)
    <tmp>/versions/<version>/updater.exe    (the probe, put there by an installer)

and serves its releases from the scripted test server: manifests signed with
keys made by `openssl`, packages that are real NSIS installers (which install
a version directory and update current.json). The probe logs every start next
to itself (app.log, versions/<v>/updater.log).

Paths come from the environment that CTest sets: WINE_RUN, UPDATER_EXE,
PROBE_EXE, WINDOW_TOOL, INSTALLER_NSI, SUPPORT_DIR.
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
import keys_make  # noqa: E402

WINE_RUN = os.environ["WINE_RUN"]
UPDATER_EXE = os.environ["UPDATER_EXE"]
PROBE_EXE = os.environ["PROBE_EXE"]
WINDOW_TOOL = os.environ["WINDOW_TOOL"]
INSTALLER_NSI = os.environ["INSTALLER_NSI"]

RUN_TIMEOUT = 120
MINUS_ONE = 255  # what the Linux side sees of exit code -1 (its low 8 bits)

# A UTF-8 locale whose Windows code page is 1252: Wine then reads the Linux
# file names (and arguments) as UTF-8, while the ANSI code page the programs
# see cannot spell CJK characters.
UTF8_ENV = {**os.environ, "LC_ALL": "C.UTF-8"}

_keys = None
_packages = {}


def make_keys():
    """The signing key pair of one test module (call from setUpModule), made
    by the one key maker (keys_make.py) in a folder of the module's own."""
    global _keys
    _keys = pathlib.Path(tempfile.mkdtemp(prefix="run-keys-"))
    keys_make.key_pair(_keys, "signing")


def remove_keys():
    shutil.rmtree(_keys, ignore_errors=True)
    _packages.clear()


def public_key():
    return (_keys / "signing.pub").read_text()


def key_files():
    """(private key, public key): the files of the module's key pair."""
    return _keys / "signing.key", _keys / "signing.pub"


def package(version, exe_name="updater.exe", hold_file=None):
    """A real NSIS installer for version, installing the probe as exe_name;
    with hold_file, it waits after its log line while that file exists beside it."""
    key = (version, exe_name, hold_file)
    if key not in _packages:
        out = _keys / f"setup-{len(_packages)}.exe"
        # The installer writes current.json in ASCII, the version \u-escaped.
        version_json = json.dumps(version)[1:-1]
        extra = [f"-DHOLD_FILE={hold_file}"] if hold_file else []
        subprocess.run(["makensis", "-V2", f"-DVERSION={version}",
                        f"-DVERSION_JSON={version_json}", f"-DPAYLOAD={PROBE_EXE}",
                        f"-DEXE_NAME={exe_name}", f"-DOUTFILE={out}",
                        "-DCURRENT_VERSION_FILE=current.json", *extra, INSTALLER_NSI],
                       check=True, capture_output=True, env=UTF8_ENV)
        _packages[key] = out
    return _packages[key]


def sign(path):
    return keys_make.signature(_keys / "signing.key", path)


def manifest_bytes(version, url, signature, silent=True):
    document = {"version": version, "fullPackageUrl": url, "fullPackageSignature": signature,
                "silent": silent}
    return (json.dumps(document, indent=2) + "\r\n").encode()


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def lines_of(log):
    return log.read_text().splitlines() if log.exists() else []


def wait_until(condition, timeout):
    """Polls condition (bounded) until it holds; returns its last value."""
    done = threading.Event()
    result = [condition()]

    def poll():
        while not done.is_set() and not result[0]:
            done.wait(0.02)
            result[0] = condition()
    watcher = threading.Thread(target=poll)
    watcher.start()
    watcher.join(timeout)
    done.set()
    watcher.join()
    return result[0]


class Installation(unittest.TestCase):
    """One installation tree, one server, and the updater run against them."""

    # The temporary folder's name begins with this.
    root_prefix = "run-flow-"
    # A folder to put the installation root in, inside the temporary one, so
    # that what lies above the root belongs to the test too.
    nest = None

    def setUp(self):
        self.top = pathlib.Path(tempfile.mkdtemp(prefix=self.root_prefix))
        self.addCleanup(shutil.rmtree, self.top, True)
        self.root = self.top / self.nest if self.nest else self.top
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

    def write_settings(self, version_url, versions_dir="versions\\", app_name=None):
        settings = {
            "appName": app_name if app_name is not None else self.app_name,
            "currentVersion": "current.json",
            "patchVersion": "patch.json", "tmpPatch": "tmp.exe", "patch": "patch.exe",
            "app": "app.exe", "versionsDir": versions_dir, "versionUrl": version_url,
            "publicKey": public_key(),
        }
        # Raw UTF-8, as a settings file written by hand would be.
        (self.bin / "updater.cfg").write_text(json.dumps(settings, indent=2, ensure_ascii=False),
                                              encoding="utf-8")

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

    def stage(self, version, silent=True, exe_name="updater.exe", hold_file=None):
        """A pending installer as an earlier normal start staged it."""
        setup = package(version, exe_name, hold_file)
        shutil.copyfile(setup, self.bin / "patch.exe")
        (self.bin / "patch.json").write_bytes(manifest_bytes(version, "http://unused/", "", silent))

    def starts(self, log):
        return lines_of(log)

    @property
    def app_log(self):
        return self.bin / "app.log"

    def version_log(self, version):
        return self.versions / version / "updater.log"

    # --- running ------------------------------------------------------------

    def run_updater(self, *args, exe="updater.exe"):
        result = subprocess.run([WINE_RUN, str(self.bin / exe), *args],
                                capture_output=True, timeout=RUN_TIMEOUT, env=UTF8_ENV)
        return result.returncode

    def start_updater(self, *args):
        return subprocess.Popen([WINE_RUN, str(self.bin / "updater.exe"), *args],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=UTF8_ENV)

    def wait_for_line(self, log, count=1):
        """Waits (bounded) until log has count lines; the probe writes each
        start with one append, so a line is always complete."""
        wait_until(lambda: len(lines_of(log)) >= count, 30)
        return lines_of(log)

    def windows_path(self, path):
        return windows_path(path)
