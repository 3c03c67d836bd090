#!/usr/bin/env python3
"""updater-publish pack as a publisher runs it on Linux, with Debian's
makensis: pack_cli_test.py UPDATER_PUBLISH. Its command line, its refusals
and what it leaves behind; the installers it makes run under Wine in
pack_flow_test.py. Prints 'N passed, N failed'."""

import os
import subprocess
import sys
import tempfile
from pathlib import Path

from script_checks import check, run, summary

TOOL = sys.argv[1]


def product_version(package):
    data = Path(package).read_bytes()
    key = "ProductVersion\0".encode("utf-16-le")
    start = data.rfind(key)
    if start < 0:
        return None
    start += len(key)
    while data[start:start + 2] == b"\0\0":
        start += 2
    end = start
    while data[end:end + 2] != b"\0\0":
        end += 2
    return data[start:end].decode("utf-16-le")


def main():
    with tempfile.TemporaryDirectory() as temp:
        work = Path(temp)
        scratch = work / "tmp"
        scratch.mkdir()
        env = {**os.environ, "TMPDIR": str(scratch), "LC_ALL": "C.UTF-8"}

        def tool(*args, environment=None):
            return run(TOOL, *args, env=environment or env)

        run(TOOL, "keygen", "--out-private", work / "private.pem", "--out-public",
            work / "public.pem")
        settings = work / "updater.cfg"
        made = tool("config", "--app-name", "Demo", "--current-version", "current.json",
                    "--patch-version", "patch.json", "--tmp-patch", "tmp.exe", "--patch",
                    "patch.exe", "--app", "demo.exe", "--versions-dir", "versions\\",
                    "--version-url", "https://updates.example.test/version.json",
                    "--public-key", work / "public.pem", "--out", settings)
        check("the settings are made", made.returncode == 0, made.stderr)
        folder = work / "v2"
        (folder / "data").mkdir(parents=True)
        # Any bytes do as the executable: the installer only copies it.
        (folder / "demo-2.0.exe").write_bytes(b"MZ" + os.urandom(5000))
        (folder / "data" / "table.bin").write_bytes(os.urandom(1000))
        out = work / "demo-2.0.exe"
        base = ["pack", "--config", settings, "--version", "2.0", "--from", folder,
                "--exe", "demo-2.0.exe", "--out", out]

        shown = tool("pack", "--help")
        check("pack --help", shown.returncode == 0 and "--first" in shown.stdout and
              "--keep-script" in shown.stdout, shown.stderr)
        listed = tool("--help")
        check("the program's help names pack", " pack " in listed.stdout, listed.stdout)

        packed = tool(*base, "--keep-script")
        check("pack builds the package", packed.returncode == 0 and out.exists(),
              packed.stdout + packed.stderr)
        check("it says what it wrote", f"wrote {out}" in packed.stdout, packed.stdout)
        check("the version resource carries the version", product_version(out) == "2.0",
              product_version(out))
        script = Path(str(out) + ".nsi")
        check("--keep-script keeps the script, UTF-8 with a byte-order mark",
              script.exists() and script.read_bytes().startswith(b"\xef\xbb\xbfUnicode true\n"))
        built = out.read_bytes()
        out.unlink()
        again = run("makensis", "-V2", script)
        check("the kept script builds the same package again with makensis",
              again.returncode == 0 and out.read_bytes() == built, again.stdout + again.stderr)
        check("nothing is left in the temporary folder", list(scratch.iterdir()) == [],
              list(scratch.iterdir()))
        check("no half-written package is left beside it",
              not Path(str(out) + ".building").exists())

        first = work / "setup.exe"
        updater = work / "updater.exe"
        updater.write_bytes(b"MZ" + os.urandom(3000))
        made_first = tool("pack", "--first", "--updater", updater, "--config", settings,
                          "--version", "1.0", "--from", folder, "--exe", "demo-2.0.exe",
                          "--out", first, "--name", "Demo \u00e9", "--publisher", "Example")
        check("pack --first builds the first installer", made_first.returncode == 0 and
              first.exists(), made_first.stderr)
        check("a temporary script is removed", list(scratch.iterdir()) == [],
              list(scratch.iterdir()))

        # Refusals of the command line: exit code 2, one line, nothing written.
        before = out.read_bytes()
        usage_cases = [
            ("--out missing", base[:-2]),
            ("--first without --updater", [*base, "--first"]),
            ("--updater-dir without --first", [*base, "--updater-dir", "program\\bin\\"]),
            ("an unknown option", [*base, "--silent", "true"]),
            ("an option given twice", [*base, "--version", "3.0"]),
            ("a version ending with a dot", [*base[:4], "2.0.", *base[5:]]),
            ("a version Windows cannot name", [*base[:4], "2*0", *base[5:]]),
            ("an executable not in the folder", [*base[:8], "other.exe", *base[9:]]),
            ("an executable in a subfolder", [*base[:8], "data/table.bin", *base[9:]]),
        ]
        for what, args in usage_cases:
            refused = tool(*args)
            check(f"refused with exit code 2: {what}",
                  refused.returncode == 2 and refused.stderr.count("\n") == 1 and
                  refused.stderr.startswith("updater-publish pack: "),
                  f"{refused.returncode} {refused.stderr!r}")
        check("a refused command leaves the package as it was", out.read_bytes() == before)

        (folder / "UPDATER.CFG").write_text("{}")
        clash = tool(*base)
        check("a file of the folder that would overwrite the settings is refused",
              clash.returncode == 2 and "would overwrite the settings" in clash.stderr,
              clash.stderr)
        (folder / "UPDATER.CFG").unlink()

        # Failures: exit code 1, the earlier package untouched.
        broken = work / "broken.cfg"
        broken.write_text('{"appName": "Demo"}')
        failure_cases = [
            ("settings that are missing", ["--config", work / "none.cfg"], "cannot read"),
            ("settings the updater would not load", ["--config", broken], "would not load"),
            ("a folder that is not there", ["--from", work / "none"], "not a folder"),
            ("makensis that cannot be found", ["--makensis", work / "no-makensis"],
             "install NSIS"),
            ("makensis that fails", ["--makensis", "false"], "makensis failed"),
        ]
        for what, change, says in failure_cases:
            args = list(base)
            for i in range(0, len(change), 2):
                if change[i] in args:
                    args[args.index(change[i]) + 1] = change[i + 1]
                else:
                    args += change[i:i + 2]
            failed = tool(*args)
            check(f"fails with exit code 1: {what}",
                  failed.returncode == 1 and says in failed.stderr,
                  f"{failed.returncode} {failed.stderr!r}")
            check(f"the earlier package stays: {what}", out.read_bytes() == before)
            check(f"nothing is left behind: {what}",
                  list(scratch.iterdir()) == [] and not Path(str(out) + ".building").exists(),
                  list(scratch.iterdir()))

        # makensis found on PATH, as on a publisher's machine.
        path_env = {**env, "PATH": "/nonexistent"}
        missing = tool(*base, environment=path_env)
        check("without makensis on PATH it says what to install",
              missing.returncode == 1 and "nsis" in missing.stderr, missing.stderr)
    return summary()


if __name__ == "__main__":
    sys.exit(main())
