#!/usr/bin/env python3
"""Writes the seeds of fuzz_pe_resources: small PE files with one resource, as
tests/support/pe_file.h makes them, and a version resource with a
ProductVersion. Run from the repository root: fuzz/corpus/make_pe_seeds.py"""

import pathlib
import struct

OUT = pathlib.Path(__file__).resolve().parent / "pe_resources"


def pe_with_resource(kind, data):
    head = bytearray(0x200)
    head[0:2] = b"MZ"
    struct.pack_into("<I", head, 0x3C, 0x40)
    head[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<HH", head, 0x44, 0x14C, 1)
    struct.pack_into("<H", head, 0x54, 224)
    optional = 0x58
    struct.pack_into("<H", head, optional, 0x10B)
    struct.pack_into("<II", head, optional + 96 + 16, 0x1000, 0x58 + len(data))
    section = optional + 224
    head[section:section + 5] = b".rsrc"
    size = 0x58 + len(data)
    struct.pack_into("<IIII", head, section + 8, size, 0x1000, size, 0x200)
    rsrc = bytearray(0x58)
    struct.pack_into("<H", rsrc, 0x0E, 1)
    struct.pack_into("<II", rsrc, 0x10, kind, 0x80000000 | 0x18)
    struct.pack_into("<H", rsrc, 0x18 + 0x0E, 1)
    struct.pack_into("<II", rsrc, 0x28, 1, 0x80000000 | 0x30)
    struct.pack_into("<H", rsrc, 0x30 + 0x0E, 1)
    struct.pack_into("<II", rsrc, 0x40, 0x409, 0x48)
    struct.pack_into("<II", rsrc, 0x48, 0x1000 + 0x58, len(data))
    return bytes(head + rsrc) + data


def pad(b):
    return b + b"\0" * (-len(b) % 4)


def block(key, value, text, children=()):
    body = pad(bytearray(6) + key.encode("utf-16-le") + b"\0\0") + value
    for child in children:
        body = pad(body) + child
    body = bytearray(body)
    struct.pack_into("<HHH", body, 0, len(body), len(value) // 2 if text else len(value),
                     1 if text else 0)
    return bytes(body)


def string_value(key, value):
    return block(key, value.encode("utf-16-le") + b"\0\0", True)


def version_resource(product):
    fixed = struct.pack("<I", 0xFEEF04BD) + bytes(48)
    table = block("040904b0", b"", True, [string_value("FileVersion", "1.0.0.0"),
                                          string_value("ProductVersion", product)])
    return block("VS_VERSION_INFO", fixed, False, [block("StringFileInfo", b"", True, [table])])


MANIFEST = (b'<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">'
            b'<trustInfo xmlns="urn:schemas-microsoft-com:asm.v3"><security><requestedPrivileges>'
            b'<requestedExecutionLevel level="%s" uiAccess="false"/>'
            b'</requestedPrivileges></security></trustInfo></assembly>')

SEEDS = {
    "as_invoker.exe": pe_with_resource(24, MANIFEST % b"asInvoker"),
    "administrator.exe": pe_with_resource(24, MANIFEST % b"requireAdministrator"),
    "no_level.exe": pe_with_resource(24, b"<assembly/>"),
    "version_1.4_beta.exe": pe_with_resource(16, version_resource("1.4 beta")),
    "version_unicode.exe": pe_with_resource(16, version_resource("2.0 \u00e9\U0001F600")),
    "version_block.bin": version_resource("3.1"),
    "mz_only.bin": b"MZ",
}

if __name__ == "__main__":
    OUT.mkdir(exist_ok=True)
    for name, data in SEEDS.items():
        (OUT / name).write_bytes(data)
