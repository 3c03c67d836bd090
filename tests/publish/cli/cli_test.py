#!/usr/bin/env python3
"""The real updater-publish program together with the openssl tool:
cli_test.py UPDATER_PUBLISH OPENSSL. One release is made in order (keygen,
sign, manifest, config, verify); each test checks one step against openssl or
the files it wrote."""

import base64
import json
import os
import pathlib
import shutil
import stat
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import keys_make  # noqa: E402
from script_checks import TIMEOUT, run, run_on_terminal  # noqa: E402

TOOL, OPENSSL = sys.argv[1], sys.argv[2]


def tool(*args):
    return run(TOOL, *args)


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = pathlib.Path(tempfile.mkdtemp(prefix="publish-cli-"))
        cls.private, cls.public = cls.work / "private.pem", cls.work / "public.pem"
        cls.package = cls.work / "setup.exe"
        cls.package.write_bytes(os.urandom(300001))
        cls.made = tool("keygen", "--out-private", cls.private, "--out-public", cls.public)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def setUp(self):
        self.assertEqual(self.made.returncode, 0, "keygen succeeds\n" + self.made.stderr)

    def assert_one_line_error(self, result, code):
        self.assertEqual(result.returncode, code, result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertEqual(result.stderr.count("\n"), 1, result.stderr)

    def write_manifest(self):
        manifest = self.work / "version.json"
        written = tool("manifest", "--version", "2.0", "--url", "https://example.test/setup.exe",
                       "--package", self.package, "--key", self.private, "--silent", "true",
                       "--out", manifest)
        self.assertEqual(written.returncode, 0, written.stderr)
        return manifest

    def test_keygen(self):
        mode = self.private.stat().st_mode
        self.assertEqual(stat.S_IMODE(mode), 0o600, "private key is created owner-only: " + oct(mode))
        self.assertEqual(json.loads(self.made.stdout), self.public.read_text(),
                         "keygen prints the public key as a JSON string")
        key_info = run(OPENSSL, "pkey", "-in", self.private, "-noout", "-text")
        self.assertIn("3072 bit", key_info.stdout, "the key is RSA with 3072 bits")

    def test_openssl_accepts_the_tools_signature(self):
        signed = tool("sign", self.package, "--key", self.private)
        signature = signed.stdout.rstrip("\n")
        self.assertEqual(signed.returncode, 0, signed.stderr)
        self.assertNotIn("\n", signature, "sign prints one line")
        raw = self.work / "tool.sig"
        raw.write_bytes(base64.b64decode(signature, validate=True))
        verified = run(OPENSSL, "dgst", "-sha256", "-verify", self.public, "-signature", raw,
                       self.package)
        self.assertEqual(verified.returncode, 0, verified.stdout + verified.stderr)
        self.assertIn("Verified OK", verified.stdout)

    def test_the_tool_accepts_openssls_signature(self):
        manifest = self.work / "openssl-version.json"
        manifest.write_text(json.dumps({
            "version": "1.0", "fullPackageUrl": "https://example.test/setup.exe",
            "fullPackageSignature": keys_make.signature(self.private, self.package)}))
        accepted = tool("verify", self.package, manifest, "--public-key", self.public)
        self.assertEqual(accepted.returncode, 0, accepted.stderr)
        self.assertTrue(accepted.stdout.startswith("accepted"), accepted.stdout)

    def write_config(self):
        config = self.work / "updater.cfg"
        configured = tool("config", "--app-name", "Sample", "--current-version", "current.json",
                          "--patch-version", "patch.json", "--tmp-patch", "tmp.exe", "--patch",
                          "patch.exe", "--app", "sample.exe", "--versions-dir", "versions\\",
                          "--version-url", "https://example.test/version.json", "--public-key",
                          self.public, "--out", config)
        self.assertEqual(configured.returncode, 0, configured.stderr)
        return config

    def test_manifest_config_and_verify_through_the_settings(self):
        manifest = self.write_manifest()
        config = self.write_config()
        settings = json.loads(config.read_text())
        self.assertEqual(len(settings), 9, "updater.cfg has all nine keys: " + config.read_text())
        self.assertEqual(settings["publicKey"], self.public.read_text())
        through_config = tool("verify", self.package, manifest, "--config", config)
        self.assertEqual(through_config.returncode, 0, through_config.stderr)

    def test_a_changed_package_is_refused_with_its_reason(self):
        manifest = self.write_manifest()
        data = bytearray(self.package.read_bytes())
        data[1000] ^= 0x01
        (self.work / "changed").mkdir()
        (self.work / "changed" / "setup.exe").write_bytes(data)
        changed = tool("verify", self.work / "changed" / "setup.exe", manifest, "--public-key",
                       self.public)
        self.assert_one_line_error(changed, 1)
        self.assertIn("package is not the one that was signed", changed.stderr)

    def test_usage_errors_and_help(self):
        self.assert_one_line_error(tool("sign", self.package), 2)
        for command in ("keygen", "sign", "manifest", "verify", "config", "rehearse", "stats"):
            with self.subTest(command):
                helped = tool(command, "--help")
                self.assertEqual(helped.returncode, 0, helped.stderr)
                self.assertIn("usage:", helped.stdout)

    def test_rehearse_command_line_and_a_machine_without_wine(self):
        manifest, config, package = self.write_manifest(), self.write_config(), self.package
        release = ["rehearse", "--config", config, "--manifest", manifest, "--package", package,
                   "--updater", package]
        for name, args in [("no starting point", release),
                           ("two starting points", [*release, "--first", package,
                                                    "--previous-manifest", manifest,
                                                    "--previous-package", package]),
                           ("a previous manifest without its package",
                            [*release, "--previous-manifest", manifest]),
                           ("no --updater", release[:-2] + ["--first", package]),
                           ("a zero bound", [*release, "--first", package,
                                             "--installer-seconds", "0"])]:
            with self.subTest(f"rehearse refuses {name} with exit code 2"):
                self.assert_one_line_error(tool(*args), 2)
        helped = tool("rehearse", "--help")
        self.assertEqual(helped.returncode, 0, helped.stderr)
        self.assertIn("The programs really run", helped.stdout)
        self.assertIn("steps 2 to 4", helped.stdout)
        without_wine = run(TOOL, *release, "--first", package,
                           env={**os.environ, "PATH": str(self.work / "empty-path")})
        self.assert_one_line_error(without_wine, 1)
        self.assertIn("Wine is not installed", without_wine.stderr)
        # A Wine that cannot make a prefix: its last word is in the one line.
        fake = self.work / "fake-wine"
        fake.mkdir()
        for name, body in [("wine", "exit 0"), ("wineserver", "exit 0"),
                           ("wineboot", "echo 'wineboot: cannot make the prefix' >&2; exit 1")]:
            (fake / name).write_text(f"#!/bin/sh\n{body}\n")
            (fake / name).chmod(0o755)
        broken_wine = run(TOOL, *release, "--first", package,
                          env={**os.environ, "PATH": f"{fake}:/usr/bin:/bin", "DISPLAY": ":0"})
        self.assert_one_line_error(broken_wine, 1)
        self.assertIn("could not make a prefix", broken_wine.stderr)
        self.assertIn("wineboot: cannot make the prefix", broken_wine.stderr)

    def test_a_progress_bar_on_a_terminal_and_none_on_a_pipe(self):
        large = self.work / "large.exe"
        with open(large, "wb") as out:
            out.truncate(17 * 1024 * 1024)
        quiet = tool("sign", large, "--key", self.private)
        self.assertEqual(quiet.returncode, 0, quiet.stderr)
        self.assertEqual(quiet.stderr, "", "no progress bar on a pipe")
        on_terminal, shown = run_on_terminal([TOOL, "sign", large, "--key", self.private],
                                             TIMEOUT)
        self.assertEqual(on_terminal.returncode, 0, shown[-200:])
        self.assertIn(b"signing [", shown)
        self.assertIn(b"100%", shown)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
