#!/usr/bin/env python3
"""Draws markferry.ico, the program's and the installer's icon: a white
bookmark ribbon over a wave, on a blue rounded square. Standard library only.

    windows/make-icon.py windows/markferry.ico

The file holds 16, 24, 32, 48 and 64 pixel images as 32-bit bitmaps (which
every reader of icons takes) and a 256 pixel one as PNG, as Windows keeps
its large icons. Run it again only to change the drawing; the result is
committed."""

import math
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 256)
SAMPLES = 4  # per axis and pixel: the edges are smoothed


def inside_rounded_square(x: float, y: float) -> bool:
    r = 0.18
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inside_ribbon(x: float, y: float) -> bool:
    """A bookmark: a tall band whose lower end is cut in a V."""
    left, right, top, bottom, notch = 0.33, 0.67, 0.16, 0.80, 0.14
    if not (left <= x <= right and top <= y <= bottom):
        return False
    middle = (left + right) / 2
    return y <= bottom - notch * (1 - abs(x - middle) / ((right - left) / 2))


def inside_wave(x: float, y: float) -> bool:
    """The sea under the ferry: a band that rises and falls."""
    centre = 0.76 + 0.035 * math.sin((x - 0.1) * 2 * math.pi * 1.5)
    return 0.1 <= x <= 0.9 and abs(y - centre) <= 0.045


def colour(x: float, y: float):
    """The colour at (x, y) in [0, 1]^2, as (r, g, b, a) floats."""
    if not inside_rounded_square(x, y):
        return (0.0, 0.0, 0.0, 0.0)
    if inside_ribbon(x, y):
        return (1.0, 1.0, 1.0, 1.0)
    if inside_wave(x, y):
        return (0.55, 0.82, 1.0, 1.0)
    # Blue, lighter at the top.
    t = y
    return (0.08 + 0.06 * (1 - t), 0.36 + 0.14 * (1 - t), 0.78 + 0.12 * (1 - t), 1.0)


def render(size: int) -> list:
    """Rows of (r, g, b, a) bytes, top row first."""
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    r, g, b, a = colour((px + (sx + 0.5) / SAMPLES) / size, (py + (sy + 0.5) / SAMPLES) / size)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SAMPLES * SAMPLES
            alpha = acc[3] / n
            if alpha == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append(tuple(round(255 * c / acc[3]) for c in acc[:3]) + (round(255 * alpha),))
        rows.append(row)
    return rows


def bitmap(rows: list) -> bytes:
    """An icon image as a DIB: a BITMAPINFOHEADER of twice the height, BGRA
    rows bottom first, then the 1-bit mask (all zero: the alpha decides)."""
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    mask_row = ((size + 31) // 32) * 4
    return header + pixels + b"\0" * (mask_row * size)


def png(rows: list) -> bytes:
    size = len(rows)

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\0" + bytes(c for pixel in row for c in pixel) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def icon() -> bytes:
    images = [png(render(s)) if s >= 256 else bitmap(render(s)) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, image in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return out + b"".join(images)


def main() -> int:
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], "wb") as f:
        f.write(icon())
    return 0


if __name__ == "__main__":
    sys.exit(main())
