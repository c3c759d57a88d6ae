#!/usr/bin/env python3
"""Draws the Morvanta Tablet icon: a dark drawing tablet with its active area and a pen across it,
on a transparent ground, as a square PNG of the given size, or, for OUT.svg, as the same shapes
in SVG (the theme's scalable icon). Plain zlib and struct, so the build needs nothing beyond
python3. Usage: make-icon.py SIZE OUT.png|OUT.svg"""

import math
import struct
import sys
import zlib

BODY = (32, 44, 60)
AREA = (70, 140, 196)
PEN = (236, 240, 244)
TIP = (24, 62, 112)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def rounded_rect(x, y, left, top, right, bottom, radius):
    """Coverage (0..1) of the point by a rounded rectangle, one pixel of soft edge."""
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    distance = math.hypot(x - cx, y - cy) - radius
    return min(max(0.5 - distance, 0.0), 1.0)


def capsule(x, y, ax, ay, bx, by, radius):
    """Coverage of the point by a stroke from a to b with round ends."""
    dx, dy = bx - ax, by - ay
    t = min(max(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.0), 1.0)
    distance = math.hypot(x - (ax + t * dx), y - (ay + t * dy)) - radius
    return min(max(0.5 - distance, 0.0), 1.0)


def over(dst, colour, alpha):
    r, g, b, a = dst
    out_a = alpha + a * (1 - alpha)
    if out_a == 0:
        return (0, 0, 0, 0)
    mix = [(c * alpha + d * a * (1 - alpha)) / out_a for c, d in zip(colour, (r, g, b))]
    return (*mix, out_a)


def pixel(x, y, s):
    p = (0.0, 0.0, 0.0, 0.0)
    p = over(p, BODY, rounded_rect(x, y, 0.06 * s, 0.16 * s, 0.94 * s, 0.84 * s, 0.09 * s))
    p = over(p, AREA, rounded_rect(x, y, 0.16 * s, 0.26 * s, 0.84 * s, 0.74 * s, 0.04 * s))
    p = over(p, PEN, capsule(x, y, 0.88 * s, 0.10 * s, 0.42 * s, 0.56 * s, 0.055 * s))
    p = over(p, TIP, capsule(x, y, 0.44 * s, 0.54 * s, 0.36 * s, 0.62 * s, 0.03 * s))
    return p


def svg(size):
    """The shapes that pixel() draws, at the same places, for a viewBox of SIZE units."""
    s = size

    def colour(c):
        return "#%02x%02x%02x" % c

    def rect(left, top, right, bottom, radius, fill):
        return ('<rect x="%g" y="%g" width="%g" height="%g" rx="%g" fill="%s"/>'
                % (left * s, top * s, (right - left) * s, (bottom - top) * s, radius * s, colour(fill)))

    def stroke(ax, ay, bx, by, radius, fill):
        return ('<line x1="%g" y1="%g" x2="%g" y2="%g" stroke="%s" stroke-width="%g" stroke-linecap="round"/>'
                % (ax * s, ay * s, bx * s, by * s, colour(fill), 2 * radius * s))

    shapes = [
        rect(0.06, 0.16, 0.94, 0.84, 0.09, BODY),
        rect(0.16, 0.26, 0.84, 0.74, 0.04, AREA),
        stroke(0.88, 0.10, 0.42, 0.56, 0.055, PEN),
        stroke(0.44, 0.54, 0.36, 0.62, 0.03, TIP),
    ]
    return ('<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">\n  %s\n</svg>\n'
            % (s, s, s, s, "\n  ".join(shapes)))


def main(size, path):
    if path.endswith(".svg"):
        with open(path, "w") as out:
            out.write(svg(size))
        return
    rows = []
    for y in range(size):
        line = bytearray([0])  # filter type: none
        for x in range(size):
            r, g, b, a = pixel(x + 0.5, y + 0.5, size)
            line += bytes((round(r), round(g), round(b), round(a * 255)))
        rows.append(bytes(line))
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as out:
        out.write(png)


if __name__ == "__main__":
    main(int(sys.argv[1]), sys.argv[2])
