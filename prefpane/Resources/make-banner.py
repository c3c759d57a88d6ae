#!/usr/bin/env python3
"""Writes the pane's banner picture: a PNG with a soft horizontal gradient and a darker stripe
at the bottom. Plain zlib and struct, so the build needs nothing beyond python3."""

import struct
import sys
import zlib

WIDTH, HEIGHT = 600, 72
LEFT, RIGHT = (24, 62, 112), (70, 140, 196)
STRIPE = (16, 40, 76)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def row(y):
    pixels = bytearray([0])  # filter type: none
    for x in range(WIDTH):
        if y >= HEIGHT - 6:
            pixels += bytes(STRIPE)
        else:
            t = x / (WIDTH - 1)
            pixels += bytes(round(a + (b - a) * t) for a, b in zip(LEFT, RIGHT))
    return bytes(pixels)


def main(path):
    raw = b"".join(row(y) for y in range(HEIGHT))
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as out:
        out.write(png)


if __name__ == "__main__":
    main(sys.argv[1])
