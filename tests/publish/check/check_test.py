#!/usr/bin/env python3
"""updater-publish check against the project's test server on 127.0.0.1:
check_test.py UPDATER_PUBLISH SUPPORT_DIR KEYS_DIR. Every finding is one row of
a table: the release as served, the tool's arguments, the exit code and the
findings (level and id) that must appear, with a piece of their text. Keys are
the shared test keys (KEYS_DIR, made by keys_make.py)."""

import json
import os
import pathlib
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

TOOL, SUPPORT, KEYS = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3])
sys.path.insert(0, SUPPORT)
import keys_make  # noqa: E402
import settings_file  # noqa: E402
from http_server import TestServer  # noqa: E402
from script_checks import TIMEOUT, run, run_on_terminal  # noqa: E402

# The settings' key and the one a wrong release is signed with.
KEY, OTHER_KEY = "rsa2048", "rsa2048-other"

work = None
server = None
wrong_server = None
packages = {}  # name -> package file, for publish()


def sign(path, key=KEY):
    return keys_make.signature(KEYS / f"{key}.key", path)


def installer(level):
    """A real NSIS installer asking for the given execution level."""
    script = work / f"setup-{level}.nsi"
    out = work / f"setup-{level}.exe"
    script.write_text(f'OutFile "{out}"\nRequestExecutionLevel {level}\nSilentInstall silent\n'
                      "Section\nSectionEnd\n")
    subprocess.run(["makensis", "-V1", str(script)], check=True, capture_output=True)
    return out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def settings(version_url, key=KEY, app_name="Sample", versions_dir="versions\\"):
    settings.count += 1
    path = work / f"updater-{settings.count}.cfg"
    path.write_text(settings_file.settings_document(
        appName=app_name, versionsDir=versions_dir, versionUrl=version_url,
        publicKey=(KEYS / f"{key}.pub").read_text()))
    return path


settings.count = 0


def setUpModule():
    global work, server, wrong_server
    work = pathlib.Path(tempfile.mkdtemp(prefix="publish-check-"))
    packages.update({"user": installer("user"), "none": installer("none"),
                     "admin": installer("admin")})
    not_pe = work / "not-a-program.bin"
    not_pe.write_bytes(os.urandom(5000))
    packages["data"] = not_pe

    trusted_cert, trusted_key = keys_make.certificate(work, "trusted", "IP:127.0.0.1")
    server = TestServer(certfile=str(trusted_cert), keyfile=str(trusted_key)).start()
    wrong_cert, wrong_key = keys_make.certificate(work, "wrong-name", "IP:127.0.0.2")
    wrong_server = TestServer(certfile=str(wrong_cert), keyfile=str(wrong_key)).start()


def tearDownModule():
    if server:
        server.stop()
    if wrong_server:
        wrong_server.stop()
    shutil.rmtree(work, ignore_errors=True)


def publish(server, name, version="1.1", package="user", key=KEY, manifest=None,
            package_options=None, manifest_options=None, https=False):
    """Serves one release under route names of its own; returns versionUrl."""
    path = packages[package]
    server.route(f"{name}.exe", body_file=str(path), **(package_options or {}))
    document = manifest if manifest is not None else json.dumps({
        "version": version, "fullPackageUrl": server.url(f"{name}.exe", https=https),
        "fullPackageSignature": sign(path, key), "silent": True})
    server.route(f"{name}.json", body=document.encode(), **(manifest_options or {}))
    return server.url(f"{name}.json", https=https)


class Findings(unittest.TestCase):
    """Each row: the release as served and the findings check reports."""

    def test_rows(self):
        closed = f"http://127.0.0.1:{free_port()}/version.json"
        redirect_target = server.url("moved/version.json")
        package_target = server.url("moved/setup.exe")
        rows = [
            # what, versionUrl (made by a function of the server), check's extra arguments,
            # exit code, [(level, id-ish text that must appear in the line)]
            ("a good release is staged",
             lambda: publish(server, "good"), ["--installed", "1.0"], 0,
             [("ok", r"manifest: status 200 from http://127\.0\.0\.1:\d+/good\.json in \d+\.\d{3} s, "
                     r"\d+ bytes"),
              ("ok", r"reads it: version \"1\.1\""),
              ("ok", r"\"1\.1\" differs from the installed \"1\.0\""),
              ("ok", r"package: status 200, \d+ bytes in \d+\.\d{3} s \(\d+\.\d (KiB|MiB)/s\)"),
              ("ok", r"signature verifies"),
              # The test installers carry no Authenticode signature.
              ("warning", r"package: not signed \(Authenticode\)")],
             [r"^warning (?!package: not signed)", r"^error"]),
            ("no --installed: checked as a first installation",
             lambda: publish(server, "first"), [], 0, [("note", r"first installation")], []),
            ("the same version stages nothing",
             lambda: publish(server, "same"), ["--installed", "1.1"], 1,
             [("note", r"equals the installed \"1\.1\": the updater stages nothing")], [r"^error"]),
            ("manifest status 404",
             lambda: server.url("missing.json"), [], 1,
             [("error", r"manifest: status 404 from .*missing\.json: the updater takes only 200")], []),
            ("manifest status 500",
             lambda: publish(server, "broken", manifest_options={"status": 500}), [], 1,
             [("error", r"manifest: status 500")], [r"^ok +package"]),
            ("manifest redirect names its target",
             lambda: publish(server, "moved", manifest_options={"status": 301,
                                                                  "location": redirect_target}),
             [], 1,
             [("error", r"manifest: status 301 to " + re.escape(redirect_target) +
                        r": the updater does not follow redirects, and the installed clients keep "
                        r"asking .*moved\.json .*: serve the manifest there with status 200; move "
                        r"versionUrl only through an update that ships new settings$")], []),
            ("manifest server unreachable",
             lambda: closed, [], 1, [("error", r"manifest: the transfer of .* failed: .*connect")], []),
            ("manifest larger than 1 MiB",
             lambda: publish(server, "huge", manifest_options={"size": 1536 * 1024}), [], 1,
             [("error", r"manifest: the answer is larger than 1 MiB")], []),
            ("manifest that stalls",
             lambda: publish(server, "stall", manifest_options={"stall_after": 10}),
             ["--stall-seconds", "1"], 1, [("error", r"manifest: the server sent nothing for 1 s")],
             []),
            ("manifest whose headers trickle in",
             lambda: publish(server, "trickle", manifest_options={"trickle_headers": True}),
             ["--stall-seconds", "1"], 1,
             [("error", r"manifest: the server sent (its status line \(200\) but no body|no status "
                        r"line) within 1 s: .*headers arrived slowly")], [r"sent nothing for"]),
            ("manifest that does not parse",
             lambda: publish(server, "notjson", manifest="version: 1.1"), [], 1,
             [("error", r"manifest: the updater's reader refuses it: the manifest is not valid JSON")],
             []),
            ("manifest without a signature key",
             lambda: publish(server, "nosig", manifest='{"version": "1.1", "fullPackageUrl": "x"}'),
             [], 1, [("error", r"no \"fullPackageSignature\"")], []),
            ("version with a trailing dot",
             lambda: publish(server, "dot", version="1.1."), ["--installed", "1.1"], 1,
             [("error", r"version: the version \"1\.1\.\" ends with a dot: .*spelling of \"1\.1\", "
                       r"and a release of that name would be installed into the same folder$")],
             []),
            ("version with a trailing blank",
             lambda: publish(server, "blank", version="1.1 "), ["--installed", "1.0"], 1,
             [("error", r"version: the version \"1\.1 \" ends with a blank")], []),
            ("version differing only in case from the installed one",
             lambda: publish(server, "case", version="1.1-Beta"), ["--installed", "1.1-beta"], 1,
             [("error", r"\"1\.1-Beta\" differs from the installed \"1\.1-beta\" only in letter case: "
                       r".*installed into the installed version's own folder$")],
             []),
            ("package status 404",
             lambda: publish(server, "pkg404", package_options={"status": 404}), [], 1,
             [("error", r"package: status 404 from .*pkg404\.exe: the updater takes only 200")], []),
            ("package redirect names its target",
             lambda: publish(server, "pkgmoved", package_options={"status": 302,
                                                                    "location": package_target}),
             [], 1,
             [("error", r"package: status 302: the updater does not follow redirects; point "
                        r"fullPackageUrl at " + re.escape(package_target))], []),
            ("package without a length",
             lambda: publish(server, "nolength", package_options={"length": False}), [], 0,
             [("warning", r"package: the server sends no length \(Content-Length\): the progress "
                          r"window's bar cannot move")], [r"^error"]),
            ("package signed with another key",
             lambda: publish(server, "otherkey", key=OTHER_KEY), [], 1,
             [("ok", r"package: status 200"),
              ("error", r"package: the updater's signature check refuses it: .*another key")], []),
            ("package cut short by the server",
             lambda: publish(server, "cut", package_options={"drop_after": 1000}), [], 1,
             [("error", r"package: the transfer of .* broke off after 1000 bytes of the \d+ the server "
                        r"announced")], []),
            # Windows refuses to start each of these from the updater: an
            # error, as in rehearse.
            ("package without requestedExecutionLevel",
             lambda: publish(server, "nolevel", package="none"), [], 1,
             [("error", r"package: the package has no application manifest: the updater starts it "
                        r"unelevated as patch\.exe, and Windows takes a 32-bit program without "
                        r"requestedExecutionLevel asInvoker")], []),
            ("package that asks for elevation",
             lambda: publish(server, "admin", package="admin"), [], 1,
             [("error", r"package: the package asks for elevation in its manifest "
                        r"\(requireAdministrator\)")], []),
            ("package that is not a Windows program",
             lambda: publish(server, "data", package="data"), [], 1,
             [("error", r"package: the package is not a Windows program")], []),
            ("HTTPS with a certificate this machine does not trust",
             lambda: publish(server, "tls", https=True), [], 1,
             [("error", r"manifest: TLS failure: .*self.signed.* checked with OpenSSL.* Linux trust "
                        r"store; Windows clients check with Schannel against Windows' own root store "
                        r"and also check revocation")], []),
        ]
        for what, make_url, extra, code, wanted, unwanted in rows:
            with self.subTest(what):
                config = settings(make_url())
                result = run(TOOL, "check", "--config", config, *extra)
                lines = result.stdout.splitlines()
                detail = f"exit {result.returncode}\n{result.stdout}{result.stderr}"
                self.assertEqual(result.returncode, code, detail)
                self.assertGreaterEqual(len(lines), 2, detail)
                self.assertTrue(lines[-1].startswith("staged " if code == 0 else "refused "),
                                detail)
                for level, pattern in wanted:
                    self.assertTrue(any(re.match(rf"{level} +", line) and re.search(pattern, line)
                                        for line in lines[:-1]),
                                    f"no {level} line matching {pattern!r}\n{detail}")
                for pattern in unwanted:
                    self.assertFalse(any(re.search(pattern, line) for line in lines[:-1]),
                                     f"a line matching {pattern!r}\n{detail}")

    def test_https_rows_with_a_trusted_certificate(self):
        # A certificate the client trusts: only as root, which can show this process
        # tree its own trust store without changing the machine's.
        if os.geteuid() != 0:
            self.skipTest("HTTPS rows with a trusted certificate need root to mount a test "
                          "trust store in a private mount namespace")
        bundle = work / "bundle.pem"
        bundle.write_text((work / "trusted.pem").read_text() + (work / "wrong-name.pem").read_text())
        for what, make_url, code, pattern in [
            ("HTTPS with a trusted certificate", lambda: publish(server, "tlsok", https=True), 0,
             r"^note +manifest: the certificate and host name were checked with OpenSSL"),
            ("HTTPS with a certificate for another host name",
             lambda: publish(wrong_server, "tlsname", https=True), 1,
             r"^error +manifest: TLS failure: .*(subject name|host name|127\.0\.0\.1)"),
        ]:
            with self.subTest(what):
                config = settings(make_url())
                result = run("unshare", "-m", "--propagation", "private", "sh", "-c",
                             'mount --bind "$1" /etc/ssl/certs/ca-certificates.crt && exec "$2" '
                             'check --config "$3"', "sh", bundle, TOOL, config)
                detail = f"exit {result.returncode}\n{result.stdout}{result.stderr}"
                self.assertEqual(result.returncode, code, detail)
                self.assertRegex(result.stdout, re.compile(pattern, re.M), detail)


class OutputAndInterruption(unittest.TestCase):
    """--json, the progress bar, usage and settings errors, Ctrl-C."""

    def test_json_gives_one_document_with_the_verdict_and_every_finding(self):
        config = settings(publish(server, "json"))
        result = run(TOOL, "check", "--config", config, "--installed", "1.0", "--json")
        try:
            document = json.loads(result.stdout)
        except ValueError:
            document = {}
        detail = result.stdout + result.stderr
        self.assertEqual(result.returncode, 0, detail)
        self.assertIs(document.get("staged"), True, detail)
        self.assertEqual(document.get("version"), "1.1", detail)
        self.assertEqual(document.get("manifestStatus"), 200, detail)
        self.assertEqual(document.get("packageBytes"), packages["user"].stat().st_size, detail)
        self.assertEqual([f.get("id") for f in document.get("findings", [])],
                         ["manifest.status", "manifest.parse", "version.differs",
                          "package.status", "package.signature", "package.version",
                          "package.signer"], detail)

    def test_json_of_a_refused_release(self):
        refused = run(TOOL, "check", "--config", settings(server.url("missing.json")), "--json")
        document = json.loads(refused.stdout or "{}")
        self.assertEqual(refused.returncode, 1, refused.stdout)
        self.assertIs(document.get("staged"), False, refused.stdout)
        self.assertEqual(document["findings"][0]["level"], "error", refused.stdout)

    def test_a_progress_bar_on_a_terminal_and_none_on_a_pipe(self):
        config = settings(publish(server, "bar"))
        quiet = run(TOOL, "check", "--config", config)
        self.assertEqual(quiet.returncode, 0, quiet.stderr)
        self.assertEqual(quiet.stderr, "", "no progress bar on a pipe")
        on_terminal, shown = run_on_terminal([TOOL, "check", "--config", config], TIMEOUT)
        self.assertEqual(on_terminal.returncode, 0, shown[-300:])
        self.assertIn(b"downloading [", shown)
        self.assertIn(b"100%", shown)

    def test_usage_settings_and_help(self):
        usage = run(TOOL, "check")
        self.assertEqual(usage.returncode, 2, "check without --config is a usage error")
        self.assertIn("--config is required", usage.stderr)
        unreadable = run(TOOL, "check", "--config", work / "missing.cfg")
        self.assertEqual(unreadable.returncode, 1, unreadable.stderr)
        self.assertEqual(unreadable.stderr.count("\n"), 1,
                         "settings that do not load fail in one line")
        helped = run(TOOL, "check", "--help")
        self.assertEqual(helped.returncode, 0, helped.stderr)
        self.assertIn("usage: updater-publish check", helped.stdout)

    def test_a_stop_signal_during_the_packages_download_removes_the_temporary_package(self):
        # Ctrl-C, kill's default and a closed terminal alike.
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal.Signals(number).name):
                name = f"interrupted-{number}"
                temporary = work / f"interrupt-tmp-{number}"
                temporary.mkdir()
                config = settings(publish(server, name, package_options={"stall_after": 1000}))
                started = subprocess.Popen([TOOL, "check", "--config", str(config)],
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           text=True, env=dict(os.environ, TMPDIR=str(temporary)))
                asked = server.wait_for_request(f"{name}.exe", TIMEOUT)
                left_during = list(temporary.iterdir())
                started.send_signal(number)
                _, stderr = started.communicate(timeout=TIMEOUT)
                detail = f"{left_during} then {list(temporary.iterdir())}, " \
                         f"exit {started.returncode}: {stderr}"
                self.assertTrue(asked, detail)
                self.assertEqual(len(left_during), 1, detail)
                self.assertEqual(started.returncode, 1, detail)
                self.assertIn("interrupted", stderr)
                self.assertEqual(list(temporary.iterdir()), [], detail)

    def test_an_endless_package_stops_at_the_size_of_the_published_one(self):
        temporary = work / "endless-tmp"
        temporary.mkdir()
        release = work / "endless-release"
        release.mkdir()
        path = packages["user"]
        server.route("endless.exe", body_file=str(path), endless=True)
        document = json.dumps({"version": "1.1", "fullPackageUrl": server.url("endless.exe"),
                               "fullPackageSignature": sign(path), "silent": True})
        server.route("endless.json", body=document.encode())
        (release / "endless.json").write_text(document)
        shutil.copy(path, release / "endless.exe")
        config = settings(server.url("endless.json"))
        result = subprocess.run([TOOL, "check", "--config", str(config), "--release", str(release)],
                                capture_output=True, text=True, timeout=TIMEOUT,
                                env=dict(os.environ, TMPDIR=str(temporary)))
        detail = f"exit {result.returncode}\n{result.stdout}{result.stderr}"
        self.assertEqual(result.returncode, 1, detail)
        self.assertRegex(result.stdout, r"(?m)^error +package: .*endless\.exe sends more than "
                         rf"{path.stat().st_size} bytes, the size of the package you published",
                         detail)
        self.assertEqual(list(temporary.iterdir()), [], detail)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
