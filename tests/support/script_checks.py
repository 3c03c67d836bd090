"""What the publisher's test scripts (unittest modules) share: bounded runs
of a command, a run with its standard error on a pseudo-terminal, as a
user's shell would give it, and the version an installer carries."""

import os
import pathlib
import pty
import subprocess
import threading

TIMEOUT = 60


def run(*args, **kwargs):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, timeout=TIMEOUT,
                          **kwargs)


def run_on_terminal(argv, timeout, env=None, stdin_on_terminal=False):
    """(completed process, bytes written to the terminal); stdout is a pipe.
    With stdin_on_terminal the terminal is standard input too, as in a shell
    (Wine gives a program a console only then)."""
    master, slave = pty.openpty()
    shown = bytearray()

    def drain():
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:
                return
            if not chunk:
                return
            shown.extend(chunk)

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    try:
        completed = subprocess.run([str(a) for a in argv], stdout=subprocess.PIPE, stderr=slave,
                                   stdin=slave if stdin_on_terminal else None, env=env,
                                   timeout=timeout)
    finally:
        os.close(slave)
        reader.join(timeout)
        os.close(master)
    return completed, bytes(shown)


def product_version(package):
    """The ProductVersion string of the executable's version resource."""
    data = pathlib.Path(package).read_bytes()
    key = "ProductVersion\0".encode("utf-16-le")
    start = data.rfind(key)
    if start < 0:
        return None
    start += len(key)
    while data[start:start + 2] == b"\0\0":  # padding to a 32-bit boundary
        start += 2
    end = start
    while data[end:end + 2] != b"\0\0":
        end += 2
    return data[start:end].decode("utf-16-le")
