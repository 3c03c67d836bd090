"""Runs a command with its standard error on a pseudo-terminal, as a user's
shell would, and hands back what the terminal received."""

import os
import pty
import subprocess
import threading


def run_on_terminal(argv, timeout):
    """(completed process, bytes written to the terminal); stdout is a pipe."""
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
                                   timeout=timeout)
    finally:
        os.close(slave)
        reader.join(timeout)
        os.close(master)
    return completed, bytes(shown)
