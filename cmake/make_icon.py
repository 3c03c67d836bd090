#!/usr/bin/env python3
"""Writes the updater's icon: a white up-arrow on a blue rounded square.

make_icon.py OUTPUT.ico

Three 32-bit images (32, 48 and 128 pixels), stored as DIBs with an alpha
channel so that every Windows version from 6.0 on can read them. Pure Python:
each pixel is the coverage of 4 x 4 samples, which gives smooth edges.
"""
import struct
import sys

SIZES = (32, 48, 128)
SAMPLES = 4
TOP = (0x3B, 0x82, 0xF6)  # blue, lighter at the top
BOTTOM = (0x1E, 0x40, 0xAF)


def in_rounded_square(x, y, radius):
    # x, y in 0..1; the square fills the image with a small margin.
    m = 0.04
    if x < m or x > 1 - m or y < m or y > 1 - m:
        return False
    cx = min(max(x, m + radius), 1 - m - radius)
    cy = min(max(y, m + radius), 1 - m - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def in_arrow(x, y):
    # Head: a triangle from the apex (0.5, 0.18) to the base at y = 0.52.
    if 0.18 <= y <= 0.52:
        half = (y - 0.18) / (0.52 - 0.18) * 0.30
        if abs(x - 0.5) <= half:
            return True
    # Shaft.
    return 0.50 <= y <= 0.82 and abs(x - 0.5) <= 0.11


def pixel(px, py, size):
    square = arrow = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = (px + (sx + 0.5) / SAMPLES) / size
            y = (py + (sy + 0.5) / SAMPLES) / size
            if in_rounded_square(x, y, 0.2):
                square += 1
                if in_arrow(x, y):
                    arrow += 1
    total = SAMPLES * SAMPLES
    if square == 0:
        return (0, 0, 0, 0)
    t = py / (size - 1)
    base = [TOP[i] + (BOTTOM[i] - TOP[i]) * t for i in range(3)]
    white = arrow / square
    rgb = [round(c + (255 - c) * white) for c in base]
    return (rgb[0], rgb[1], rgb[2], round(255 * square / total))


def dib(size):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    for py in reversed(range(size)):  # bottom-up
        row = bytearray()
        for px in range(size):
            r, g, b, a = pixel(px, py, size)
            row += bytes((b, g, r, a))
        rows.append(bytes(row))
    # The AND mask: rows padded to 32 bits; all zero, the alpha channel rules.
    mask_row = ((size + 31) // 32) * 4
    return header + b"".join(rows) + bytes(mask_row * size)


def main():
    images = [dib(size) for size in SIZES]
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, image in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    for image in images:
        out += image
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
