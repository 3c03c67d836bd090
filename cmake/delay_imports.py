#!/usr/bin/env python3
"""Writes a delay-import library for one system DLL of the 32-bit build.

    delay_imports.py NM AS AR SYSTEM_LIB DLL_NAME OUT_LIB

SYSTEM_LIB is the toolchain's import library (for example libuser32.a); its
function symbols are read with NM. OUT_LIB gets the same symbols, but every
import slot starts out pointing at a thunk that calls the C runtime's
__delayLoadHelper2, which loads the DLL and fills the slot on the first call.

Each function's slot, name entry and thunks sit in sections of their own, so
the linker's --gc-sections keeps only what the program calls. The slots and
the name entries are sorted by section name (the linker script sorts .data$*
and .rdata$*), which keeps the two arrays in the same order, as the helper
needs: it finds a function's name at the slot's index.
"""

import os
import re
import subprocess
import sys
import tempfile


def functions_of(nm, system_lib):
    listing = subprocess.run([nm, system_lib], check=True, capture_output=True,
                             text=True).stdout
    slots, code = set(), set()
    for line in listing.splitlines():
        parts = line.split()
        if len(parts) != 3:
            continue
        kind, name = parts[1], parts[2]
        if kind == "I" and name.startswith("__imp__"):
            slots.add(name[len("__imp_"):])
        elif kind == "T" and name.startswith("_"):
            code.add(name)
    # Data exports (a slot without a function) cannot be loaded late.
    return sorted(slots & code)


def import_name(symbol):
    # _MessageBoxW@16 and _wsprintfW are exported as MessageBoxW and wsprintfW.
    return re.sub(r"@\d+$", "", symbol[1:])


def assembly(dll, symbols):
    key = re.sub(r"[^A-Za-z0-9]", "_", dll.lower())
    out = [f"# Delay-import library for {dll}, written by delay_imports.py."]
    out += [
        f'\t.section ".rdata$dlyd_{key}","dr"',
        "\t.p2align 2",
        f"descriptor_{key}:",
        "\t.long 1",  # dlattrRva: the fields below are image-relative
        f"\t.rva dll_name_{key}",
        f"\t.rva module_{key}",
        f"\t.rva slots_{key}",
        f"\t.rva names_{key}",
        "\t.long 0, 0, 0",
        # Not read by the helper: they keep both arrays' ends alive.
        f"\t.rva slots_end_{key}, names_end_{key}",
        f"dll_name_{key}:",
        f'\t.asciz "{dll}"',
        f'\t.section ".data$dlyh_{key}","dw"',
        "\t.p2align 2",
        f"module_{key}:",
        "\t.long 0",
        # First and last entries of each array, by section name.
        f'\t.section ".data$dly_{key}$!","dw"',
        "\t.p2align 2",
        f"slots_{key}:",
        f'\t.section ".data$dly_{key}$~","dw"',
        "\t.p2align 2",
        f"slots_end_{key}:",
        "\t.long 0",
        f'\t.section ".rdata$dly_{key}$!","dr"',
        "\t.p2align 2",
        f"names_{key}:",
        f'\t.section ".rdata$dly_{key}$~","dr"',
        "\t.p2align 2",
        f"names_end_{key}:",
        "\t.long 0",
        # Saves the registers a callee may clobber around the helper, which
        # returns the function's address and has filled its slot.
        f'\t.section ".text$dlyt_{key}","xr"',
        f"tail_{key}:",
        "\tpushl %ecx",
        "\tpushl %edx",
        "\tpushl %eax",
        f"\tpushl $descriptor_{key}",
        "\tcall ___delayLoadHelper2@8",
        "\tpopl %edx",
        "\tpopl %ecx",
        "\tjmp *%eax",
    ]
    for index, symbol in enumerate(symbols):
        suffix = symbol[1:]
        out += [
            f'\t.section ".data$dly_{key}${suffix}","dw"',
            "\t.p2align 2",
            f'\t.globl "__imp_{symbol}"',
            f'"__imp_{symbol}":',
            f"\t.long thunk_{key}_{index}",
            f'\t.section ".rdata$dly_{key}${suffix}","dr"',
            "\t.p2align 2",
            f"name_entry_{key}_{index}:",
            f"\t.rva hint_name_{key}_{index}",
            f'\t.section ".rdata$dlyn_{key}${suffix}","dr"',
            "\t.p2align 1",
            f"hint_name_{key}_{index}:",
            "\t.short 0",
            f'\t.asciz "{import_name(symbol)}"',
            f'\t.section ".text$dly_{key}${suffix}","xr"',
            f"thunk_{key}_{index}:",
            f'\tmovl $"__imp_{symbol}", %eax',
            f"\tjmp tail_{key}",
            # Never executed: ties the name entry's life to the thunk's.
            f"\t.long name_entry_{key}_{index}",
            f'\t.section ".text$dlyj_{key}${suffix}","xr"',
            f'\t.globl "{symbol}"',
            f'"{symbol}":',
            f'\tjmp *"__imp_{symbol}"',
        ]
    return "\n".join(out) + "\n"


def main():
    nm, as_, ar, system_lib, dll, out_lib = sys.argv[1:7]
    symbols = functions_of(nm, system_lib)
    if not symbols:
        sys.exit(f"delay_imports.py: no functions in {system_lib}")
    with tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, "delay.s")
        obj = os.path.join(work, os.path.basename(out_lib) + ".o")
        with open(source, "w") as f:
            f.write(assembly(dll, symbols))
        subprocess.run([as_, "--32", "-o", obj, source], check=True)
        if os.path.exists(out_lib):
            os.remove(out_lib)
        subprocess.run([ar, "rcs", out_lib, obj], check=True)


if __name__ == "__main__":
    main()
