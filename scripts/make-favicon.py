#!/usr/bin/env python3
"""Draws the site icon and writes it as assets/static/favicon.ico.

The icon is one 16x16 image at 32 bits a pixel (BGRA with an alpha channel)
inside an ICO container: a dark radar disc with an accent ring and the same
aircraft outline that the live map uses for its symbols. Shapes are sampled
8x8 times per pixel so the edges are smooth without any imaging library.

Usage: make-favicon.py [--out PATH] [--png PATH]
  --out  where to write the icon (default: assets/static/favicon.ico)
  --png  also write an enlarged PNG preview (for looking at the picture)
"""

import argparse
import math
import os
import struct
import sys
import zlib

SIZE = 16
SUPERSAMPLE = 8

BACKGROUND = (0x1A, 0x1A, 0x1A)
RING = (0x00, 0xA8, 0xFF)
SWEEP = (0x00, 0xA8, 0xFF)
AIRCRAFT = (0xFF, 0xFF, 0xFF)

# The map symbol's outline on its 32-unit box, nose up.
AIRCRAFT_OUTLINE = [(0, -12), (-8, 8), (-2, 8), (0, 12), (2, 8), (8, 8)]


def inside_polygon(x, y, points):
    """Even-odd rule point-in-polygon test."""
    inside = False
    j = len(points) - 1
    for i, (xi, yi) in enumerate(points):
        xj, yj = points[j]
        if (yi > y) != (yj > y):
            cross = (xj - xi) * (y - yi) / (yj - yi) + xi
            if x < cross:
                inside = not inside
        j = i
    return inside


def sample(x, y):
    """Colour (r, g, b, a) of one sub-pixel sample at icon coordinates x, y."""
    cx = cy = SIZE / 2
    dx, dy = x - cx, y - cy
    r = math.hypot(dx, dy)
    if r > 7.9:
        return None
    # Aircraft: the symbol scaled from its 32-unit box to 11 pixels.
    scale = 11.0 / 24.0
    ax, ay = dx / scale, dy / scale
    if inside_polygon(ax, ay, AIRCRAFT_OUTLINE):
        return AIRCRAFT + (255,)
    if r > 6.6:
        return RING + (255,)
    # A faint radar sweep wedge towards the upper right.
    angle = math.degrees(math.atan2(dx, -dy)) % 360
    if 20 <= angle <= 80 and r < 6.6:
        fade = 1.0 - (angle - 20) / 60.0
        mix = 0.15 + 0.35 * fade
        return tuple(round(b + (s - b) * mix) for b, s in zip(BACKGROUND, SWEEP)) + (255,)
    return BACKGROUND + (255,)


def render():
    """Returns SIZE rows (top first) of SIZE (r, g, b, a) pixels."""
    rows = []
    n = SUPERSAMPLE
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(n):
                for sx in range(n):
                    c = sample(px + (sx + 0.5) / n, py + (sy + 0.5) / n)
                    if c is None:
                        continue
                    a = c[3] / 255.0
                    acc[0] += c[0] * a
                    acc[1] += c[1] * a
                    acc[2] += c[2] * a
                    acc[3] += a
            alpha = acc[3] / (n * n)
            if acc[3] > 0:
                rgb = [round(acc[i] / acc[3]) for i in range(3)]
            else:
                rgb = [0, 0, 0]
            row.append((rgb[0], rgb[1], rgb[2], round(alpha * 255)))
        rows.append(row)
    return rows


def ico_bytes(rows):
    """ICO file with one 32-bit 16x16 image (BITMAPINFOHEADER + XOR + AND mask)."""
    xor = bytearray()
    for row in reversed(rows):  # bitmaps are stored bottom-up
        for r, g, b, a in row:
            xor += bytes((b, g, r, a))
    mask_stride = ((SIZE + 31) // 32) * 4  # rows padded to 32 bits
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    header = struct.pack(
        "<IiiHHIIiiII",
        40,            # biSize
        SIZE,          # biWidth
        SIZE * 2,      # biHeight: XOR image plus AND mask
        1,             # biPlanes
        32,            # biBitCount
        0,             # biCompression: BI_RGB
        len(xor) + len(mask),
        0, 0, 0, 0)
    image = header + bytes(xor) + bytes(mask)
    icondir = struct.pack("<HHH", 0, 1, 1)  # reserved, type 1 = icon, one image
    entry = struct.pack(
        "<BBBBHHII",
        SIZE, SIZE,    # width, height
        0,             # no palette
        0,             # reserved
        1,             # colour planes
        32,            # bits per pixel
        len(image),
        6 + 16)        # offset of the image data
    return icondir + entry + image


def png_bytes(rows, zoom):
    """Enlarged RGBA PNG of the icon for previews."""
    raw = bytearray()
    for row in rows:
        line = bytearray([0])
        for pixel in row:
            line += bytes(pixel) * zoom
        raw += bytes(line) * zoom

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    side = SIZE * zoom
    ihdr = struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description="Write the Corvane site icon.")
    parser.add_argument("--out", default=os.path.join(root, "assets", "static", "favicon.ico"))
    parser.add_argument("--png", help="also write an enlarged PNG preview here")
    args = parser.parse_args()

    rows = render()
    with open(args.out, "wb") as f:
        f.write(ico_bytes(rows))
    if args.png:
        with open(args.png, "wb") as f:
            f.write(png_bytes(rows, 16))
    return 0


if __name__ == "__main__":
    sys.exit(main())
