#!/usr/bin/env python3
"""pack's signing end to end: installers signed by the Linux tool through the
real osslsigncode, with a self-made code-signing certificate as PKCS#12 and
its key on a SoftHSM2 token, installed under Wine with the real updater.exe,
then checked with `osslsigncode verify`, `verify` and `check`.

The code-signing material comes from the one maker of it,
tests/support/codesign_make.py, and the time stamps from its RFC 3161
authority on 127.0.0.1. Paths come from the environment CTest sets, as for
pack_flow_test.py.
"""

import os
import pathlib
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, os.environ["SUPPORT_DIR"])
import codesign_make  # noqa: E402
import pack_flow_test  # noqa: E402
from pack_flow_test import ENV, Packed, UPDATER_EXE  # noqa: E402
from run_support import RUN_TIMEOUT  # noqa: E402

setUpModule = pack_flow_test.setUpModule
tearDownModule = pack_flow_test.tearDownModule


class Signed(Packed):
    def setUp(self):
        super().setUp()
        self.material = self.top / "signing"
        self.one = codesign_make.code_signing_certificate(
            self.material, "one", "/CN=Pack Sign Test One/O=Test Org")
        self.two = codesign_make.code_signing_certificate(
            self.material, "two", "/CN=Pack Sign Test Two/O=Test Org", password="other")

    def with_pkcs12(self, certificate=None):
        certificate = certificate or self.one
        return ["--sign-pkcs12", certificate["p12"],
                "--sign-password-file", certificate["password"]]

    def with_token(self):
        environment, uri, pin = codesign_make.softhsm_token(self.material / "hsm", self.one["key"])
        self.token_env = environment
        return ["--sign-pkcs11-module", codesign_make.softhsm_module(), "--sign-pkcs11-uri", uri,
                "--sign-cert", self.one["pem"], "--sign-password-file", pin]

    def tool(self, *args, expect=0, env=None):
        return super().tool(*args, expect=expect,
                            env=dict(env or ENV, **getattr(self, "token_env", {})))

    def assert_signed_by(self, program, certificate):
        result = subprocess.run(["osslsigncode", "verify", "-CAfile", str(certificate["pem"]),
                                 "-in", str(program)], capture_output=True, text=True,
                                timeout=RUN_TIMEOUT)
        self.assertEqual(result.returncode, 0, f"{program}: {result.stdout}{result.stderr}")

    def assert_not_signed(self, program):
        result = subprocess.run(["osslsigncode", "verify", "-in", str(program)],
                                capture_output=True, timeout=RUN_TIMEOUT)
        self.assertNotEqual(result.returncode, 0, program)

    def release_folder(self, name, package):
        """A published release's folder as check --release reads it."""
        folder = self.top / name
        folder.mkdir()
        shutil.copyfile(package, folder / "package.exe")
        shutil.copyfile(package.with_suffix(".json"), folder / "version.json")
        return folder

    def test_a_first_installer_and_an_update_signed_with_a_pkcs12_file(self):
        settings = self.settings()
        folder = self.version_folder("1.0")
        # A vendor's DLL signed by someone else ships as it is.
        vendor = self.material / "vendor.dll"
        codesign_make.sign(self.make_unsigned(), vendor, self.two)
        shutil.copyfile(vendor, folder / "data" / "vendor.dll")
        first = self.release / "setup-1.0.exe"
        packed = self.tool("pack", "--config", settings, "--version", "1.0", "--from", folder,
                           "--exe", "app-1.0.exe", "--out", first, "--first",
                           "--updater", self.copy_updater(settings), *self.with_pkcs12())
        said = packed.stdout.decode()
        # Each staged copy, by where it is installed relative to the updater's
        # folder: the application's file, the version's folder, the updater.
        for line in ["signed app.exe", "signed ..\\..\\versions\\1.0\\updater.exe",
                     "signed updater.exe", "signed the installer",
                     "data\\vendor.dll is already signed by \"O=Test Org,CN=Pack Sign Test Two\"",
                     "..\\..\\versions\\1.0\\data\\vendor.dll is already signed by"]:
            self.assertIn("\n  " + line, said)
        self.assert_signed_by(first, self.one)
        # The publisher's updater.exe stays as it was; the installed one is signed.
        self.assertEqual((settings.parent / "updater.exe").read_bytes(),
                         pathlib.Path(UPDATER_EXE).read_bytes())
        self.assertEqual((folder / "app-1.0.exe").read_bytes(),
                         pathlib.Path(pack_flow_test.PROBE_EXE).read_bytes())

        root = self.top / "inst"
        self.install_first(first, root)
        self.assert_signed_by(root / "uninstall.exe", self.one)
        self.assert_signed_by(root / "program/bin/updater.exe", self.one)
        self.assert_signed_by(root / "program/bin/app.exe", self.one)
        self.assert_signed_by(root / "program/bin/data/vendor.dll", self.two)

        # An update: signed, then its manifest, which verifies.
        update = self.release / "update-2.0.exe"
        self.pack(settings, "2.0", update, *self.with_pkcs12())
        self.assert_signed_by(update, self.one)
        self.publish(settings, "2.0", update)
        verified = self.tool("verify", update, update.with_suffix(".json"), "--config", settings)
        self.assertIn("package: signed by \"O=Test Org,CN=Pack Sign Test One\"",
                      verified.stdout.decode())
        self.assertIn("no time stamp", verified.stdout.decode())

    def test_an_update_signed_with_a_key_on_a_token_and_time_stamped(self):
        settings = self.settings()
        update = self.release / "update-2.0.exe"
        with codesign_make.TimeStampServer(self.material) as authority:
            self.pack(settings, "2.0", update, "--updater", self.copy_updater(settings),
                      *self.with_token(), "--timestamp-url", authority.url)
            self.assertGreaterEqual(authority.requests, 3)  # app, updater, installer
        self.assert_signed_by(update, self.one)
        self.publish(settings, "2.0", update)
        verified = self.tool("verify", update, update.with_suffix(".json"), "--config", settings)
        self.assertRegex(verified.stdout.decode(),
                         r"package: signed by \"O=Test Org,CN=Pack Sign Test One\".*, "
                         r"time-stamped \d{4}-\d\d-\d\d")

        # The real updater stages it at one start and installs it at the next,
        # its signed updater.exe included.
        root = self.top / "inst"
        self.install_first(self.pack_first(settings, "1.0", self.release / "setup-1.0.exe"), root)
        self.assertEqual(self.start(root, "one"), 0)
        self.assertEqual(self.start(root, "two"), 0)
        self.assert_current(root, "2.0")
        self.wait_unused(root / "program/bin/updater.exe")
        self.assert_signed_by(root / "program/bin/updater.exe", self.one)

    def test_failures_to_sign_fail_pack_and_leave_out_untouched(self):
        settings = self.settings()
        wrong = self.material / "wrong.password"
        wrong.write_text("not it")
        out = self.release / "update.exe"
        out.write_bytes(b"the published installer")
        token = self.with_token()
        absent = list(token)
        absent[3] = "pkcs11:token=absent;object=code-signing;type=private"
        cases = [
            ("a wrong password", ["--sign-pkcs12", self.one["p12"], "--sign-password-file", wrong],
             "osslsigncode could not sign"),
            ("a missing token", absent, "osslsigncode could not sign"),
            ("an unreachable time-stamp server",
             self.with_pkcs12() + ["--timestamp-url", "http://127.0.0.1:9/"],
             "osslsigncode could not sign"),
            ("no signing tool", self.with_pkcs12() + ["--osslsigncode", self.top / "none"],
             "--osslsigncode"),
        ]
        for what, options, reason in cases:
            with self.subTest(what):
                folder = self.version_folder("2.0", self.top / what.replace(" ", "-"))
                failed = self.tool("pack", "--config", settings, "--version", "2.0", "--from",
                                   folder, "--exe", "app-2.0.exe", "--out", out, *options,
                                   expect=1)
                self.assertIn(reason, failed.stderr.decode())
                self.assertEqual(out.read_bytes(), b"the published installer")
                self.assertEqual(sorted(p.name for p in self.release.iterdir()),
                                 ["update.exe", "updater.cfg"])
                self.assertEqual((folder / "app-2.0.exe").read_bytes(),
                                 pathlib.Path(pack_flow_test.PROBE_EXE).read_bytes())
        # The password never reaches a command line: a usage error without a file.
        self.tool("pack", "--config", settings, "--version", "2.0", "--from", folder, "--exe",
                  "app-2.0.exe", "--out", out, "--sign-pkcs12", self.one["p12"], expect=2)

    def test_check_and_verify_report_a_signer_of_another_subject(self):
        settings = self.settings()
        first = self.release / "one-1.0.exe"
        self.pack(settings, "1.0", first, *self.with_pkcs12(self.one))
        self.publish(settings, "1.0", first)
        one = self.release_folder("release-1.0", first)
        second = self.release / "two-2.0.exe"
        self.pack(settings, "2.0", second, folder=self.version_folder("2.0", self.top),
                  *self.with_pkcs12(self.two))
        self.publish(settings, "2.0", second)
        two = self.release_folder("release-2.0", second)

        checked = self.tool("check", "--config", settings, "--installed", "1.0", "--release", two,
                            "--previous-release", one, expect=1)
        self.assertRegex(checked.stdout.decode(),
                         r"error +package: signed by \"O=Test Org,CN=Pack Sign Test Two\", the "
                         r"previous release by \"O=Test Org,CN=Pack Sign Test One\"")
        # Against itself: the same subject, no error.
        self.tool("check", "--config", settings, "--installed", "1.0", "--release", two,
                  "--previous-release", two)
        failed = self.tool("verify", second, second.with_suffix(".json"), "--config", settings,
                           "--previous", first, expect=1)
        self.assertIn("the previous release by \"O=Test Org,CN=Pack Sign Test One\"",
                      failed.stderr.decode())

    # --- helpers ------------------------------------------------------------

    def make_unsigned(self):
        unsigned = self.material / "unsigned.dll"
        unsigned.write_bytes(codesign_make.tiny_program())
        return unsigned


if __name__ == "__main__":
    unittest.main(verbosity=2)
