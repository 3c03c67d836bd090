#!/usr/bin/env python3
"""Screenshots of the progress window's three states, from the X screen.

screenshots.py WINE_RUN PROGRESS_SCREENS_EXE OUT_DIR

Runs the program inside a Wine virtual desktop (so that title bars are
drawn), and for each state waits for the dialog's rectangle, captures the
desktop window with ImageMagick's import, crops it to the dialog and tells
the program to go on. Writes OUT_DIR/screenshot-STATE.png.
"""
import os
import re
import shutil
import subprocess
import sys
import time

STATES = ("installing", "downloading", "complete")
DESKTOP = "updater-shots"


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def main():
    wine_run, exe, out_dir = sys.argv[1:4]
    handshake = os.path.join(out_dir, "handshake")
    shutil.rmtree(handshake, ignore_errors=True)
    os.makedirs(handshake)

    program = subprocess.Popen(
        [wine_run, "explorer", f"/desktop={DESKTOP},800x600", windows_path(exe),
         windows_path(handshake)])
    try:
        for state in STATES:
            rect_file = os.path.join(handshake, state + ".rect")
            wait_for(rect_file, program)
            x, y, width, height = (int(v) for v in open(rect_file).read().split())
            display = display_of(wine_run)
            desktop = desktop_window(display)
            png = os.path.join(out_dir, f"screenshot-{state}.png")
            subprocess.run(["import", "-display", display, "-window", desktop, "-crop",
                            f"{width}x{height}+{x}+{y}", "+repage", png], check=True, timeout=60)
            size = subprocess.run(["identify", "-format", "%wx%h", png], check=True,
                                  capture_output=True, text=True, timeout=60).stdout
            if size != f"{width}x{height}":
                sys.exit(f"{png} is {size}, the dialog is {width}x{height}")
            open(os.path.join(handshake, state + ".go"), "w").close()
        code = program.wait(timeout=60)
        if code != 0:
            sys.exit(f"progress_screens ended with {code}")
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()


def wait_for(path, program, timeout=90):
    deadline = time.monotonic() + timeout
    while not os.path.exists(path):
        if program.poll() is not None:
            sys.exit(f"progress_screens ended ({program.returncode}) before {path}")
        if time.monotonic() > deadline:
            sys.exit(f"no {path} within {timeout} s")
        time.sleep(0.05)


def display_of(wine_run):
    if os.environ.get("DISPLAY"):
        return os.environ["DISPLAY"]
    # The Xvfb that wine-run started for this build tree.
    with open(os.path.join(os.path.dirname(wine_run), ".xvfb-display")) as f:
        return ":" + f.read().strip()


def desktop_window(display):
    tree = subprocess.run(["xwininfo", "-display", display, "-root", "-tree"], check=True,
                          capture_output=True, text=True, timeout=60).stdout
    for line in tree.splitlines():
        match = re.match(r'\s*(0x[0-9a-f]+) "([^"]*)"', line)
        if match and match.group(2).startswith(DESKTOP):
            return match.group(1)
    sys.exit("no Wine desktop window on " + display)


if __name__ == "__main__":
    main()
