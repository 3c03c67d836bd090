#!/usr/bin/env python3
"""updater-publish pack as a publisher runs it on Linux, with Debian's
makensis: pack_cli_test.py UPDATER_PUBLISH. Its command line, its refusals
and what it leaves behind; the installers it makes run under Wine in
pack_flow_test.py."""

import os
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from script_checks import product_version, run  # noqa: E402

TOOL = sys.argv.pop(1) if __name__ == "__main__" else None


class Pack(unittest.TestCase):
    """One settings file, one folder of the version's files and one package
    packed from them; each test runs the tool against them."""

    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.TemporaryDirectory()
        cls.work = work = Path(cls.temp.name)
        cls.scratch = work / "tmp"
        cls.scratch.mkdir()
        cls.env = {**os.environ, "TMPDIR": str(cls.scratch), "LC_ALL": "C.UTF-8"}
        run(TOOL, "keygen", "--out-private", work / "private.pem", "--out-public",
            work / "public.pem")
        cls.settings = work / "updater.cfg"
        cls.made_settings = cls.tool("config", "--app-name", "Demo", "--current-version",
                                     "current.json", "--patch-version", "patch.json",
                                     "--tmp-patch", "tmp.exe", "--patch", "patch.exe", "--app",
                                     "demo.exe", "--versions-dir", "versions\\",
                                     "--version-url", "https://updates.example.test/version.json",
                                     "--public-key", work / "public.pem", "--out", cls.settings)
        cls.folder = work / "v2"
        (cls.folder / "data").mkdir(parents=True)
        # Any bytes do as the executable: the installer only copies it.
        (cls.folder / "demo-2.0.exe").write_bytes(b"MZ" + os.urandom(5000))
        (cls.folder / "data" / "table.bin").write_bytes(os.urandom(1000))
        # The installer records each file's time: files of another day show
        # whether the kept staging folder keeps them too.
        for path in (cls.folder / "demo-2.0.exe", cls.folder / "data" / "table.bin"):
            os.utime(path, (1_000_000_000, 1_000_000_000))
        cls.out = work / "demo-2.0.exe"
        cls.base = ["pack", "--config", cls.settings, "--version", "2.0", "--from", cls.folder,
                    "--exe", "demo-2.0.exe", "--out", cls.out]
        cls.packed = cls.tool(*cls.base, "--keep-script")
        cls.built = cls.out.read_bytes() if cls.out.exists() else b""

    @classmethod
    def tearDownClass(cls):
        cls.temp.cleanup()

    @classmethod
    def tool(cls, *args, environment=None):
        return run(TOOL, *args, env=environment or cls.env)

    def assert_nothing_left(self, what=""):
        self.assertEqual(list(self.scratch.iterdir()), [], what)
        self.assertFalse(Path(str(self.out) + ".building").exists(), what)

    def test_help(self):
        self.assertEqual(self.made_settings.returncode, 0, self.made_settings.stderr)
        shown = self.tool("pack", "--help")
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertIn("--first", shown.stdout)
        self.assertIn("--keep-script", shown.stdout)
        listed = self.tool("--help")
        self.assertIn(" pack ", listed.stdout)

    def test_package_and_its_kept_script(self):
        packed = self.packed
        self.assertEqual(packed.returncode, 0, packed.stdout + packed.stderr)
        self.assertTrue(self.built)
        self.assertIn(f"wrote {self.out}", packed.stdout)
        self.assertEqual(product_version(self.out), "2.0")
        kept = Path(str(self.out) + ".nsis")
        script = kept / "installer.nsi"
        self.assertTrue(script.exists())
        self.assertTrue(script.read_bytes().startswith(b"\xef\xbb\xbfUnicode true\n"),
                        "--keep-script keeps the script, UTF-8 with a byte-order mark")
        # The staging folder: the plan and the files by number, nothing named
        # by the publisher's files but inside the plan.
        self.assertEqual(sorted(p.name for p in kept.iterdir()),
                         ["expected.cfg", "installer.nsi", "instance.txt", "payload"])
        self.assertEqual(sorted(p.name for p in (kept / "payload").iterdir()),
                         ["new", "plan.txt", "undo.txt"])
        self.assertEqual((kept / "expected.cfg").read_bytes(), self.settings.read_bytes())
        self.assertEqual((kept / "instance.txt").read_bytes(),
                         "Demo-B26CEB6A-780B-45D9-BE64-F431BF698D7C".encode("utf-16-le"),
                         "the name of the mutex the updater holds, as the installer reads it")
        again = run("makensis", "-V2", script)
        self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
        self.assertEqual((kept / "out.exe").read_bytes(), self.built,
                         "the kept script builds the same package again with makensis")
        self.assert_nothing_left()

    def test_first_installer(self):
        first = self.work / "setup.exe"
        updater = self.work / "updater.exe"
        updater.write_bytes(b"MZ" + os.urandom(3000))
        made = self.tool("pack", "--first", "--updater", updater, "--config", self.settings,
                         "--version", "1.0", "--from", self.folder, "--exe", "demo-2.0.exe",
                         "--out", first, "--name", "Demo \u00e9", "--publisher", "Example")
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertTrue(first.exists())
        self.assertEqual(list(self.scratch.iterdir()), [], "a temporary script is removed")

    def test_command_line_refusals(self):
        """Exit code 2, one line, nothing written."""
        base = self.base
        cases = [
            ("--out missing", base[:-2]),
            ("--first without --updater", [*base, "--first"]),
            ("--updater-dir without --first", [*base, "--updater-dir", "program\\bin\\"]),
            ("an unknown option", [*base, "--silent", "true"]),
            ("an option given twice", [*base, "--version", "3.0"]),
            ("an executable in a subfolder", [*base[:8], "data/table.bin", *base[9:]]),
            ("--settings with --first", [*base, "--first", "--updater", self.settings,
                                         "--settings", self.settings]),
        ]
        for what, args in cases:
            with self.subTest(what):
                refused = self.tool(*args)
                self.assertEqual(refused.returncode, 2, refused.stderr)
                self.assertEqual(refused.stderr.count("\n"), 1, refused.stderr)
                self.assertTrue(refused.stderr.startswith("updater-publish pack: "),
                                refused.stderr)
        self.assertEqual(self.out.read_bytes(), self.built,
                         "a refused command leaves the package as it was")

    def test_refused_content(self):
        """A release the tool refuses is exit code 1 (2 means only a wrong
        command line), one line, nothing written."""
        base = self.base
        cases = [
            ("a version ending with a dot", [*base[:4], "2.0.", *base[5:]]),
            ("a version Windows cannot name", [*base[:4], "2*0", *base[5:]]),
            ("an executable not in the folder", [*base[:8], "other.exe", *base[9:]]),
        ]
        for what, args in cases:
            with self.subTest(what):
                refused = self.tool(*args)
                self.assertEqual(refused.returncode, 1, refused.stderr)
                self.assertEqual(refused.stderr.count("\n"), 1, refused.stderr)
                self.assertTrue(refused.stderr.startswith("updater-publish pack: "),
                                refused.stderr)
        self.assertEqual(self.out.read_bytes(), self.built)

    def test_a_file_that_would_overwrite_the_settings(self):
        (self.folder / "UPDATER.CFG").write_text("{}")
        try:
            clash = self.tool(*self.base)
        finally:
            (self.folder / "UPDATER.CFG").unlink()
        self.assertEqual(clash.returncode, 1, clash.stderr)
        self.assertIn("would overwrite the settings", clash.stderr)

    def test_failures_leave_the_earlier_package(self):
        """Exit code 1, the earlier package untouched, nothing left behind."""
        broken = self.work / "broken.cfg"
        broken.write_text('{"appName": "Demo"}')
        cases = [
            ("settings that are missing", ["--config", self.work / "none.cfg"], "cannot read"),
            ("settings the updater would not load", ["--config", broken], "would not load"),
            ("a folder that is not there", ["--from", self.work / "none"], "not a folder"),
            ("makensis that cannot be found", ["--makensis", self.work / "no-makensis"],
             "install NSIS"),
            ("makensis that fails", ["--makensis", "false"], "makensis failed"),
        ]
        for what, change, says in cases:
            with self.subTest(what):
                args = list(self.base)
                for i in range(0, len(change), 2):
                    if change[i] in args:
                        args[args.index(change[i]) + 1] = change[i + 1]
                    else:
                        args += change[i:i + 2]
                failed = self.tool(*args)
                self.assertEqual(failed.returncode, 1, failed.stderr)
                self.assertIn(says, failed.stderr)
                self.assertEqual(self.out.read_bytes(), self.built, "the earlier package stays")
                self.assert_nothing_left(what)

    def test_makensis_is_found_on_path(self):
        """As on a publisher's machine: without it on PATH it says what to install."""
        missing = self.tool(*self.base, environment={**self.env, "PATH": "/nonexistent"})
        self.assertEqual(missing.returncode, 1, missing.stderr)
        self.assertIn("nsis", missing.stderr)


if __name__ == "__main__":
    unittest.main()
