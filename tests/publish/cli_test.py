#!/usr/bin/env python3
"""The real updater-publish program together with the openssl tool:
cli_test.py UPDATER_PUBLISH OPENSSL. Prints 'N passed, N failed'."""

import base64
import json
import os
import stat
import sys
import tempfile
from pathlib import Path

from script_checks import TIMEOUT, check, run, run_on_terminal, summary

TOOL, OPENSSL = sys.argv[1], sys.argv[2]


def tool(*args):
    return run(TOOL, *args)


def one_line_error(result, code):
    return result.returncode == code and result.stdout == "" and result.stderr.count("\n") == 1


def main():
    with tempfile.TemporaryDirectory() as temp:
        work = Path(temp)
        private, public = work / "private.pem", work / "public.pem"
        package = work / "setup.exe"
        package.write_bytes(os.urandom(300001))

        made = tool("keygen", "--out-private", private, "--out-public", public)
        check("keygen succeeds", made.returncode == 0, made.stderr)
        check("private key is created owner-only",
              stat.S_IMODE(private.stat().st_mode) == 0o600, oct(private.stat().st_mode))
        check("keygen prints the public key as a JSON string",
              json.loads(made.stdout) == public.read_text(), made.stdout)
        key_info = run(OPENSSL, "pkey", "-in", private, "-noout", "-text")
        check("the key is RSA with 3072 bits", "3072 bit" in key_info.stdout, key_info.stdout[:200])

        # updater-publish's signature checked by openssl.
        signed = tool("sign", package, "--key", private)
        signature = signed.stdout.rstrip("\n")
        check("sign prints one line", signed.returncode == 0 and "\n" not in signature, signed.stderr)
        (work / "tool.sig").write_bytes(base64.b64decode(signature, validate=True))
        verified = run(OPENSSL, "dgst", "-sha256", "-verify", public, "-signature", work / "tool.sig",
                       package)
        check("openssl dgst -verify accepts updater-publish's signature",
              verified.returncode == 0 and "Verified OK" in verified.stdout, verified.stdout + verified.stderr)

        # openssl's signature checked by updater-publish.
        run(OPENSSL, "dgst", "-sha256", "-sign", private, "-out", work / "openssl.sig", package)
        openssl_signature = base64.b64encode((work / "openssl.sig").read_bytes()).decode()
        manifest = work / "version.json"
        manifest.write_text(json.dumps({"version": "1.0", "fullPackageUrl": "https://example.test/setup.exe",
                                        "fullPackageSignature": openssl_signature}))
        accepted = tool("verify", package, manifest, "--public-key", public)
        check("updater-publish verify accepts openssl's signature",
              accepted.returncode == 0 and accepted.stdout.startswith("accepted"), accepted.stderr)

        # manifest + config, then verify through the settings file.
        written = tool("manifest", "--version", "2.0", "--url", "https://example.test/setup.exe",
                       "--package", package, "--key", private, "--silent", "true", "--out", manifest)
        config = work / "updater.cfg"
        configured = tool("config", "--app-name", "Sample", "--current-version", "current.json",
                          "--patch-version", "patch.json", "--tmp-patch", "tmp.exe", "--patch", "patch.exe",
                          "--app", "sample.exe", "--versions-dir", "versions\\", "--version-url",
                          "https://example.test/version.json", "--public-key", public, "--out", config)
        check("manifest and config succeed", written.returncode == 0 and configured.returncode == 0,
              written.stderr + configured.stderr)
        settings = json.loads(config.read_text())
        check("updater.cfg has all nine keys and the public key",
              len(settings) == 9 and settings["publicKey"] == public.read_text(), config.read_text())
        through_config = tool("verify", package, manifest, "--config", config)
        check("verify --config accepts the release", through_config.returncode == 0, through_config.stderr)

        # A changed package: refused, one line on stderr, exit code 1.
        data = bytearray(package.read_bytes())
        data[1000] ^= 0x01
        (work / "changed").mkdir()
        (work / "changed" / "setup.exe").write_bytes(data)
        changed = tool("verify", work / "changed" / "setup.exe", manifest, "--public-key", public)
        check("a changed package is refused with its reason",
              one_line_error(changed, 1) and "package is not the one that was signed" in changed.stderr,
              changed.stderr)

        usage = tool("sign", package)
        check("a usage error is one line with exit code 2", one_line_error(usage, 2), usage.stderr)

        # rehearse: its command line, and a machine without Wine said plainly.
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
            wrong = tool(*args)
            check(f"rehearse refuses {name} with exit code 2", one_line_error(wrong, 2),
                  wrong.stderr)
        helped = tool("rehearse", "--help")
        check("rehearse --help says the programs really run",
              helped.returncode == 0 and "The programs really run" in helped.stdout
              and "steps 2 to 4" in helped.stdout, helped.stdout)
        without_wine = run(TOOL, *release, "--first", package,
                           env={**os.environ, "PATH": str(work / "empty-path")})
        check("rehearse without Wine says so",
              one_line_error(without_wine, 1) and "Wine is not installed" in without_wine.stderr,
              without_wine.stderr)
        # A Wine that cannot make a prefix: its last word is in the one line.
        fake = work / "fake-wine"
        fake.mkdir()
        for name, body in [("wine", "exit 0"), ("wineserver", "exit 0"),
                           ("wineboot", "echo 'wineboot: cannot make the prefix' >&2; exit 1")]:
            (fake / name).write_text(f"#!/bin/sh\n{body}\n")
            (fake / name).chmod(0o755)
        broken_wine = run(TOOL, *release, "--first", package,
                          env={**os.environ, "PATH": f"{fake}:/usr/bin:/bin", "DISPLAY": ":0"})
        check("rehearse with a Wine that cannot make its prefix says why",
              one_line_error(broken_wine, 1) and
              "could not make a prefix" in broken_wine.stderr and
              "wineboot: cannot make the prefix" in broken_wine.stderr, broken_wine.stderr)
        for command in ("keygen", "sign", "manifest", "verify", "config", "rehearse", "stats"):
            helped = tool(command, "--help")
            check(f"{command} --help", helped.returncode == 0 and "usage:" in helped.stdout, helped.stderr)

        # A large package: a progress bar on a terminal, nothing when stderr is a pipe.
        large = work / "large.exe"
        with open(large, "wb") as out:
            out.truncate(17 * 1024 * 1024)
        quiet = tool("sign", large, "--key", private)
        check("no progress bar on a pipe", quiet.returncode == 0 and quiet.stderr == "", quiet.stderr)
        on_terminal, shown = run_on_terminal([TOOL, "sign", large, "--key", private], TIMEOUT)
        check("a progress bar on a terminal",
              on_terminal.returncode == 0 and b"signing [" in shown and b"100%" in shown, shown[-200:])

    return summary()


if __name__ == "__main__":
    sys.exit(main())
