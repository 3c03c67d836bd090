#!/usr/bin/env python3
"""The real Windows updater-publish.exe under Wine, every command with
arguments and files in a folder the ANSI code page cannot spell:
C:\\users\\用户\\José\\发布\\. Wine runs with a UTF-8 locale whose ANSI code page
is 1252, so the CJK characters exist only in UTF-16: a program entered
through a narrow main sees them as "??".

Output: to a file (how wine-run hands it on) and to a pipe it is the UTF-8
bytes; on a Wine console (standard error on a pseudo-terminal) it shows the
characters themselves, which UTF-8 bytes written to the console would not.

Usage: windows_unicode_test.py (paths come from the environment that CTest
sets: WINE_RUN, WINEPREFIX, TOOL_EXE, SUPPORT_DIR, and PACKAGE_EXE: a real
installer of version 1.1, the release's package).
"""

import base64
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.environ["SUPPORT_DIR"])
from http_server import TestServer  # noqa: E402
from script_checks import run_on_terminal  # noqa: E402

WINE_RUN = os.environ["WINE_RUN"]
WINEPREFIX = pathlib.Path(os.environ["WINEPREFIX"])
TOOL_EXE = os.environ["TOOL_EXE"]
TIMEOUT = 120
UTF8_ENV = {**os.environ, "LC_ALL": "C.UTF-8"}

# Below drive C: of the build's prefix, as a Windows user would have it.
FOLDER_PARTS = ["users", "\u7528\u6237", "Jos\u00e9", "\u53d1\u5e03"]  # 用户, José, 发布
PACKAGE_NAME = "\u5b89\u88c5-1.1.exe"  # 安装-1.1.exe


def windows(*names):
    return "C:\\" + "\\".join(FOLDER_PARTS + list(names))


def tool(*args, env=UTF8_ENV):
    """(exit code, output as bytes); wine-run gives stdout and stderr in one."""
    result = subprocess.run([WINE_RUN, TOOL_EXE, *args], capture_output=True, timeout=TIMEOUT,
                            env=env)
    return result.returncode, result.stdout + result.stderr


def tool_on_pipes(*args):
    """The tool under wine itself (not wine-run, which hands output on through
    a file): stdout and stderr are pipes."""
    env = {**UTF8_ENV, "WINEPREFIX": str(WINEPREFIX), "WINEDEBUG": "-all"}
    return subprocess.run(["wine", TOOL_EXE, *args], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=TIMEOUT, env=env)


class EveryCommandInAUnicodeFolder(unittest.TestCase):
    """One release made and checked in order: keygen, sign, manifest, verify,
    config, verify --config, check. Each test uses what the earlier ones made."""

    @classmethod
    def setUpClass(cls):
        cls.top = WINEPREFIX / "drive_c" / FOLDER_PARTS[0] / FOLDER_PARTS[1]
        cls.folder = WINEPREFIX / "drive_c" / pathlib.Path(*FOLDER_PARTS)
        shutil.rmtree(cls.top, ignore_errors=True)
        cls.folder.mkdir(parents=True)
        (cls.folder / PACKAGE_NAME).write_bytes(pathlib.Path(os.environ["PACKAGE_EXE"]).read_bytes())
        cls.server = TestServer().start()
        code, output = tool("keygen", "--out-private", windows("\u79c1\u94a5.pem"),
                            "--out-public", windows("\u516c\u94a5.pem"))
        cls.keygen = code, output

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.top, ignore_errors=True)

    def setUp(self):
        code, output = self.keygen
        self.assertEqual(code, 0, output)

    def sign_package(self):
        code, output = tool("sign", windows(PACKAGE_NAME), "--key", windows("\u79c1\u94a5.pem"))
        self.assertEqual(code, 0, output)
        return output.decode().strip()

    def write_manifest(self, url):
        code, output = tool("manifest", "--version", "1.1", "--url", url, "--package",
                            windows(PACKAGE_NAME), "--key", windows("\u79c1\u94a5.pem"),
                            "--out", windows("\u7248\u672c.json"))
        self.assertEqual(code, 0, output)
        return self.folder / "\u7248\u672c.json"

    def write_settings(self, version_url, app_name="\u7b14\u8bb0 Jos\u00e9"):
        code, output = tool(
            "config", "--app-name", app_name, "--current-version", "current.json",
            "--patch-version", "patch.json", "--tmp-patch", "tmp.exe", "--patch", "patch.exe",
            "--app", "\u7b14\u8bb0.exe", "--versions-dir", "versions\\", "--version-url",
            version_url, "--public-key", windows("\u516c\u94a5.pem"),
            "--out", windows("\u8bbe\u7f6e.cfg"))
        self.assertEqual(code, 0, output)
        return self.folder / "\u8bbe\u7f6e.cfg"

    def package_url(self):
        quoted = urllib.parse.quote(PACKAGE_NAME)  # %E5%AE%89%E8%A3%85-1.1.exe
        self.server.route(quoted, body_file=str(self.folder / PACKAGE_NAME))
        return self.server.url(quoted)

    def test_keygen_writes_both_halves_under_their_names(self):
        _, output = self.keygen
        document, message = output.decode("utf-8").split("\n", 1)
        public = (self.folder / "\u516c\u94a5.pem").read_text()
        self.assertEqual(json.loads(document), public)
        self.assertIn("wrote " + windows("\u79c1\u94a5.pem") + " (private", message)
        self.assertIn("BEGIN PRIVATE KEY", (self.folder / "\u79c1\u94a5.pem").read_text())

    def test_sign_gives_a_signature_openssl_accepts(self):
        signature = self.sign_package()
        with tempfile.TemporaryDirectory() as temp:
            raw = pathlib.Path(temp) / "package.sig"
            raw.write_bytes(base64.b64decode(signature, validate=True))
            verified = subprocess.run(
                ["openssl", "dgst", "-sha256", "-verify", self.folder / "\u516c\u94a5.pem",
                 "-signature", raw, self.folder / PACKAGE_NAME], capture_output=True, text=True)
        self.assertIn("Verified OK", verified.stdout, verified.stderr)

    def test_manifest_and_verify_of_the_package(self):
        manifest = self.write_manifest(self.package_url())
        document = json.loads(manifest.read_text())
        self.assertEqual(document["version"], "1.1")
        self.assertEqual(document["fullPackageSignature"], self.sign_package())
        code, output = tool("verify", windows(PACKAGE_NAME), windows("\u7248\u672c.json"),
                            "--public-key", windows("\u516c\u94a5.pem"))
        self.assertEqual(code, 0, output)
        self.assertTrue(output.startswith(b"accepted"), output)

    def test_config_writes_the_arguments_as_utf8_and_verify_reads_it(self):
        self.write_manifest(self.package_url())
        settings = self.write_settings("http://127.0.0.1:9/version.json")
        document = json.loads(settings.read_bytes().decode("utf-8"))
        self.assertEqual(document["appName"], "\u7b14\u8bb0 Jos\u00e9")
        self.assertEqual(document["app"], "\u7b14\u8bb0.exe")
        self.assertEqual(document["publicKey"], (self.folder / "\u516c\u94a5.pem").read_text())
        code, output = tool("verify", windows(PACKAGE_NAME), windows("\u7248\u672c.json"),
                            "--config", windows("\u8bbe\u7f6e.cfg"))
        self.assertEqual(code, 0, output)

    def test_config_to_a_pipe_or_file_is_utf8_bytes(self):
        args = ["config", "--app-name", "\u7b14\u8bb0 Jos\u00e9", "--current-version",
                "current.json", "--patch-version", "patch.json", "--tmp-patch", "tmp.exe",
                "--patch", "patch.exe", "--app", "app.exe", "--versions-dir", "versions\\",
                "--version-url", "http://127.0.0.1:9/version.json", "--public-key",
                windows("\u516c\u94a5.pem")]
        code, output = tool(*args)  # to a file
        self.assertEqual(code, 0, output)
        self.assertEqual(json.loads(output.decode("utf-8"))["appName"], "\u7b14\u8bb0 Jos\u00e9")
        self.assertNotIn(b"\r\n", output)
        piped = tool_on_pipes(*args)
        self.assertEqual(piped.returncode, 0, piped.stderr)
        self.assertEqual(piped.stdout, output)

    def test_an_error_to_a_pipe_is_utf8_bytes(self):
        missing = windows("\u7f3a\u5931.exe")  # 缺失.exe
        piped = tool_on_pipes("sign", missing, "--key", windows("\u79c1\u94a5.pem"))
        self.assertEqual(piped.returncode, 1, piped.stderr)
        self.assertEqual(piped.stdout, b"")
        self.assertEqual(piped.stderr,
                         ("updater-publish sign: cannot open the package " + missing +
                          "\n").encode())

    def test_check_of_the_release_served_from_the_folder(self):
        manifest = self.write_manifest(self.package_url())
        self.server.route("version.json", body=manifest.read_bytes())
        self.write_settings(self.server.url("version.json"))
        code, output = tool("check", "--config", windows("\u8bbe\u7f6e.cfg"), "--installed", "1.0")
        self.assertEqual(code, 0, output)
        self.assertIn(b"signature verifies", output)
        self.assertTrue(output.decode("utf-8").rstrip("\n").splitlines()[-1].startswith("staged"),
                        output)

    def test_check_downloads_into_a_temporary_folder_named_in_cjk(self):
        manifest = self.write_manifest(self.package_url())
        self.server.route("version.json", body=manifest.read_bytes())
        self.write_settings(self.server.url("version.json"))
        temporary = self.folder / "\u4e34\u65f6"  # 临时
        temporary.mkdir(exist_ok=True)
        # Wine sets TMP from the prefix, whatever Linux says: cmd sets it for the tool.
        for folder, code_wanted, text in [
                (windows("\u4e34\u65f6"), 0, "signature verifies"),
                (windows("\u7f3a\u5931"), 1,  # 缺失: no such folder
                 "cannot create a temporary file " + windows("\u7f3a\u5931", "updater-publish"))]:
            with self.subTest(folder=folder):
                result = subprocess.run(
                    [WINE_RUN, "cmd", "/c", "set", f"TMP={folder}&&",
                     "Z:" + TOOL_EXE.replace("/", "\\"), "check",
                     "--config", windows("\u8bbe\u7f6e.cfg")],
                    capture_output=True, timeout=TIMEOUT, env=UTF8_ENV)
                output = (result.stdout + result.stderr).decode("utf-8", "replace")
                self.assertEqual(result.returncode, code_wanted, output)
                self.assertIn(text, output)
                self.assertEqual(list(temporary.iterdir()), [])

    def test_a_message_naming_a_file_reaches_a_console_as_its_characters(self):
        missing = windows("\u7f3a\u5931.exe")  # 缺失.exe
        # Through a file: the UTF-8 bytes of the name.
        code, output = tool("sign", missing, "--key", windows("\u79c1\u94a5.pem"))
        self.assertEqual(code, 1, output)
        self.assertIn(("cannot open the package " + missing).encode(), output)
        # On a Wine console (standard error on a pseudo-terminal): the characters,
        # drawn by Wine's console between its own cursor escapes.
        env = {**UTF8_ENV, "WINEPREFIX": str(WINEPREFIX), "WINEDEBUG": "-all"}
        completed, shown = run_on_terminal(["wine", TOOL_EXE, "sign", missing, "--key",
                                            windows("\u79c1\u94a5.pem")], TIMEOUT, env=env,
                                           stdin_on_terminal=True)
        text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", shown.decode("utf-8", "replace"))
        self.assertEqual(completed.returncode, 1, text)
        self.assertIn("\u7f3a\u5931.exe", text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
