#!/usr/bin/env python3
"""Peak memory of one staged update for packages of growing size.

    stage_memory.py STAGE_BENCH [SIZE_MIB ...]     (default sizes: 64 1024)

Serves a manifest and a generated package of each size from the local test
server (tests/support/http_server.py), signs it with a fresh RSA-2048 key
(openssl), runs STAGE_BENCH once per size and prints its peak resident set.
The staged package is checked for its size; the files go in a temporary
directory that is removed afterwards. Needs about 2 x the largest size of
free disk space.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import http_server  # noqa: E402


def main():
    program = os.path.abspath(sys.argv[1])
    sizes_mib = [int(s) for s in sys.argv[2:]] or [64, 1024]
    with tempfile.TemporaryDirectory(prefix="stage-bench-") as work:
        keys = os.path.join(work, "keys")
        os.makedirs(keys)
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                        "rsa_keygen_bits:2048", "-out", os.path.join(keys, "rsa2048.key")],
                       check=True, capture_output=True)
        subprocess.run(["openssl", "pkey", "-in", os.path.join(keys, "rsa2048.key"), "-pubout",
                        "-out", os.path.join(keys, "rsa2048.pub")], check=True)
        server = http_server.TestServer(keys_dir=keys).start()
        rows = []
        try:
            for mib in sizes_mib:
                size = mib * 1024 * 1024
                name = "package-%d.exe" % mib
                server.route(name, size=size)
                signature = server.sign(name).decode()
                server.route("version-%d.json" % mib, body=json.dumps({
                    "version": str(mib), "fullPackageUrl": server.url(name),
                    "fullPackageSignature": signature}).encode())
                staging = os.path.join(work, "stage-%d" % mib)
                os.makedirs(staging)
                started = time.monotonic()
                done = subprocess.run([program, server.url("version-%d.json" % mib),
                                       os.path.join(keys, "rsa2048.pub"), staging],
                                      capture_output=True, text=True)
                seconds = time.monotonic() - started
                line = done.stdout.strip()
                match = re.search(r"result=(-?\d+) peak_rss_kib=(\d+) package_bytes=(-?\d+)", line)
                if not match or match.group(1) != "0" or int(match.group(3)) != size:
                    print("staging %d MiB failed: %s %s" % (mib, line, done.stderr[-500:]))
                    return 1
                rows.append((mib, int(match.group(2)), seconds))
                print("package %5d MiB: peak RSS %6.1f MiB, %.1f s"
                      % (mib, int(match.group(2)) / 1024, seconds))
                os.remove(os.path.join(staging, "patch.exe"))
        finally:
            server.stop()
    growth = rows[-1][1] - rows[0][1]
    print("peak RSS grew by %.1f MiB from %d MiB to %d MiB of package"
          % (growth / 1024, rows[0][0], rows[-1][0]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
