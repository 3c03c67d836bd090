#!/usr/bin/env python3
"""Fails when an include of the publisher's tool goes upward or sideways.

The folders of src/publish/ and the order their includes may run in are
written at the top of src/publish/CMakeLists.txt; LAYERS below is that order.
A file may include files of its own folder and of folders on a lower layer
only; two folders on one layer never include each other.

usage: check_layers.py SOURCE_ROOT | --self-test
"""

import pathlib
import re
import sys

# Top to bottom.
LAYERS = [
    ["cli"],
    ["commands"],
    ["check", "pack", "rehearse", "stats"],
    ["rules"],
    ["report"],
    ["platform", "text"],
]

# Includes that still run the wrong way, in files whose owners move them:
# (including file, included file). Remove a row when its include is gone.
KNOWN = set()

INCLUDE = re.compile(r'^\s*#\s*include\s+"publish/([a-z_]+)/([^"]+)"', re.MULTILINE)


def rank_of(folder):
    for rank, layer in enumerate(LAYERS):
        if folder in layer:
            return rank
    return None


def problems(root):
    publish = root / "src" / "publish"
    found = []
    for path in sorted(publish.rglob("*")):
        if path.suffix not in (".h", ".cpp") or path.parent == publish:
            continue
        relative = path.relative_to(publish).as_posix()
        folder = relative.split("/")[0]
        own = rank_of(folder)
        if own is None:
            found.append(f"{relative}: folder {folder}/ is on no layer (scripts/check_layers.py)")
            continue
        for match in INCLUDE.finditer(path.read_text(encoding="utf-8")):
            target_folder, target = match.group(1), match.group(1) + "/" + match.group(2)
            if target_folder == folder or (relative, target) in KNOWN:
                continue
            rank = rank_of(target_folder)
            if rank is None or rank <= own:
                way = "sideways" if rank == own else "upward"
                found.append(f"{relative}: includes {target} ({way}: {folder}/ may include only "
                             "folders below its layer)")
    return found


def self_test():
    """The check itself: an upward, a sideways and a downward include."""
    import tempfile
    cases = [("rules/a.cpp", "check/b.h", 1), ("check/a.cpp", "pack/b.h", 1),
             ("check/a.cpp", "rules/b.h", 0), ("text/a.cpp", "platform/b.h", 1),
             ("rules/a.h", "report/b.h", 0), ("report/a.h", "rules/b.h", 1)]
    failed = 0
    for source, target, expected in cases:
        with tempfile.TemporaryDirectory() as folder:
            root = pathlib.Path(folder)
            file = root / "src" / "publish" / source
            file.parent.mkdir(parents=True)
            file.write_text(f'#include "publish/{target}"\n', encoding="utf-8")
            if len(problems(root)) != expected:
                print(f"self-test: {source} including {target}: expected {expected} problem(s)")
                failed = 1
    return failed


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    found = problems(root)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
