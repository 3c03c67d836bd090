#!/usr/bin/env python3
"""Writes the .def of a planted DLL: every export of the system's DLL of that
name, forwarded to the system's copy by its full path, so that a program that
loads the planted DLL still works (and so nothing but the marker tells).

    planted_def.py OBJDUMP SYSTEM_DLL NAME OUT_DEF

SYSTEM_DLL is Wine's own PE build of the DLL (its export table is read with
OBJDUMP); when it is empty the DLL forwards nothing.
"""

import re
import subprocess
import sys


def exports(objdump, dll):
    """(base, {index: name}, [indices]) of dll's export table."""
    text = subprocess.run([objdump, "-p", dll], check=True, capture_output=True,
                          text=True).stdout
    base = 1
    names, indices = {}, []
    section = None
    for line in text.splitlines():
        match = re.match(r"Export Address Table -- Ordinal Base (\d+)", line)
        if match:
            base, section = int(match.group(1)), "addresses"
            continue
        if line.startswith("[Ordinal/Name Pointer] Table"):
            section = "names"
            continue
        if not line.strip():
            section = None
            continue
        if section == "addresses":
            match = re.match(r"\s+\[\s*(\d+)\] \+base\[\s*\d+\]\s+([0-9a-f]+)", line)
            if match and int(match.group(2), 16) != 0:
                indices.append(int(match.group(1)))
        elif section == "names":
            match = re.match(r"\s+\[\s*(\d+)\] (\S+)$", line)
            if match:
                names[int(match.group(1))] = match.group(2)
    return base, names, indices


def main():
    objdump, system_dll, name, out = sys.argv[1:5]
    target = "C:\\windows\\system32\\" + name
    lines = [f"LIBRARY {name}.dll", "EXPORTS"]
    if system_dll:
        base, names, indices = exports(objdump, system_dll)
        for index in indices:
            ordinal = index + base
            if index in names:
                lines.append(f'  {names[index]} = "{target}.{names[index]}" @{ordinal}')
            else:
                lines.append(f'  ordinal_{ordinal} = "{target}.#{ordinal}" @{ordinal} NONAME')
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
