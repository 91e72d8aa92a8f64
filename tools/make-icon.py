#!/usr/bin/env python3
"""Draws assets/icon.png: the QV monogram in metallic letters between film-strip edges, with a
small blue star, on a dark background. Plain Python and zlib, so the output is the same on every
machine: run `tools/make-icon.py` and commit the result."""

import math
import struct
import sys
import zlib
from pathlib import Path

SIZE = 256
SAMPLES = 4  # per axis, for smooth edges

BACKGROUND_TOP = (20, 28, 39)
BACKGROUND_BOTTOM = (10, 13, 19)
STRIP = (6, 8, 12)
HOLE = (52, 64, 82)
STAR = (77, 163, 255)
STAR_CORE = (190, 225, 255)


def mix(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def rounded_rect(px, py, x0, y0, x1, y1, r):
    cx = min(max(px, x0 + r), x1 - r)
    cy = min(max(py, y0 + r), y1 - r)
    return math.hypot(px - cx, py - cy) <= r


STAR_CENTRE = (214.0, 62.0)
STAR_POINTS = []
for k in range(10):
    radius = 15.0 if k % 2 == 0 else 6.2
    angle = -math.pi / 2 + k * math.pi / 5
    STAR_POINTS.append((STAR_CENTRE[0] + radius * math.cos(angle), STAR_CENTRE[1] + radius * math.sin(angle)))


def in_polygon(px, py, points):
    inside = False
    j = len(points) - 1
    for i, (xi, yi) in enumerate(points):
        xj, yj = points[j]
        if (yi > py) != (yj > py) and px < (xj - xi) * (py - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


def in_letters(px, py):
    # Q: a ring with a tail to the lower right.
    ring = math.hypot(px - 88.0, py - 128.0)
    if 29.0 <= ring <= 46.0:
        return True
    if segment_distance(px, py, 106.0, 146.0, 132.0, 176.0) <= 8.5:
        return True
    # V: two strokes meeting at the bottom.
    if segment_distance(px, py, 148.0, 86.0, 178.0, 170.0) <= 9.0:
        return True
    return segment_distance(px, py, 208.0, 86.0, 178.0, 170.0) <= 9.0


def metal(py):
    """Chrome: bright top, dark horizon just below the middle, light reflection at the bottom."""
    t = (py - 80.0) / 100.0
    stops = [(0.0, (252, 253, 255)), (0.42, (168, 178, 192)), (0.5, (88, 99, 114)), (0.62, (150, 161, 176)), (1.0, (232, 237, 243))]
    t = max(0.0, min(1.0, t))
    for (t0, c0), (t1, c1) in zip(stops, stops[1:]):
        if t <= t1:
            return mix(c0, c1, (t - t0) / (t1 - t0))
    return stops[-1][1]


def in_hole(px, py):
    for top in (7.0, 231.0):
        if top <= py <= top + 18.0:
            slot = (px - 6.0) % 28.0
            return rounded_rect(slot, py, 4.0, top, 20.0, top + 18.0, 4.0)
    return False


def sample(px, py):
    if in_polygon(px, py, STAR_POINTS):
        d = math.hypot(px - STAR_CENTRE[0], py - STAR_CENTRE[1])
        return mix(STAR_CORE, STAR, min(1.0, d / 9.0))
    if in_letters(px, py):
        return metal(py)
    if py < 32.0 or py > 224.0:
        return HOLE if in_hole(px, py) else STRIP
    return mix(BACKGROUND_TOP, BACKGROUND_BOTTOM, (py - 32.0) / 192.0)


def render():
    rows = bytearray()
    step = 1.0 / SAMPLES
    for y in range(SIZE):
        rows.append(0)  # filter: none
        for x in range(SIZE):
            r = g = b = 0.0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = sample(x + (sx + 0.5) * step, y + (sy + 0.5) * step)
                    r += c[0]
                    g += c[1]
                    b += c[2]
            n = SAMPLES * SAMPLES
            rows.extend((round(r / n), round(g / n), round(b / n)))
    return bytes(rows)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(raw):
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 2, 0, 0, 0)  # 8-bit RGB
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    target = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "assets" / "icon.png"
    target.write_bytes(png(render()))


if __name__ == "__main__":
    main()
