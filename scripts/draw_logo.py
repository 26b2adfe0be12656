#!/usr/bin/env python3
"""Draws the logo: a rounded violet tile with a light "V" whose right stroke
carries a small signal wave. Standard library only.
Usage: scripts/draw_logo.py resources/startup-logo.png   (192 x 192 RGBA PNG)
       scripts/draw_logo.py --ico velmora-tt.ico        (the program's icon)"""
import math
import struct
import sys
import zlib

SIZE = 192


def mix(a, b, t):
    return tuple(round(a[i] + (b[i] - a[i]) * t) for i in range(len(a)))


def coverage(fn, x, y, scale=1.0, samples=4):
    # Antialiasing: the share of sub-pixel samples inside the shape, drawn at
    # SIZE / scale pixels (the shape's own coordinates are SIZE wide).
    hit = 0
    for i in range(samples):
        for j in range(samples):
            if fn((x + (i + 0.5) / samples) * scale, (y + (j + 0.5) / samples) * scale):
                hit += 1
    return hit / (samples * samples)


def in_tile(px, py):
    r, m = 44, 8  # corner radius, margin
    lo, hi = m, SIZE - m
    cx = min(max(px, lo + r), hi - r)
    cy = min(max(py, lo + r), hi - r)
    return lo <= px <= hi and lo <= py <= hi and (px - cx) ** 2 + (py - cy) ** 2 <= r * r


def dist_to_segment(px, py, ax, ay, bx, by):
    vx, vy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy)))
    return math.hypot(px - (ax + t * vx), py - (ay + t * vy))


def in_v(px, py):
    w = 11
    return (dist_to_segment(px, py, 56, 58, 96, 138) <= w or
            dist_to_segment(px, py, 96, 138, 136, 58) <= w)


def in_wave(px, py):
    # Two arcs to the upper right of the V, like a broadcast signal.
    d = math.hypot(px - 136, py - 58)
    ang = math.atan2(py - 58, px - 136)
    if not (-math.pi * 0.5 <= ang <= 0.0):
        return False
    return abs(d - 22) <= 4 or abs(d - 36) <= 4


def pixel(x, y, scale=1.0, samples=4):
    tile = coverage(in_tile, x, y, scale, samples)
    if tile == 0:
        return (0, 0, 0, 0)
    t = (x + y) * scale / (2 * SIZE)
    base = mix((163, 154, 255), (38, 35, 59), t)
    mark = coverage(lambda a, b: in_v(a, b) or in_wave(a, b), x, y, scale, samples)
    rgb = mix(base, (244, 243, 252), mark)
    return rgb + (round(255 * tile),)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def draw(size):
    # Large images need fewer samples a pixel for the same smoothness.
    scale, samples = SIZE / size, 4 if size <= SIZE else 2
    return [[pixel(x, y, scale, samples) for x in range(size)] for y in range(size)]


def ico(sizes):
    # Windows' icon file: a directory of images, each a 32-bit DIB (BGRA rows
    # bottom-up, twice the height for the AND mask that follows them), the
    # 256-pixel one a PNG as Windows reads it since Vista.
    images = []
    for size in sizes:
        rows = draw(size)
        if size >= 256:
            images.append(png(size, size, rows))
            continue
        head = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, 0, 0, 0, 0, 0)
        bgra = b"".join(bytes((p[2], p[1], p[0], p[3])) for row in reversed(rows) for p in row)
        stride = (size + 31) // 32 * 4
        mask = bytearray()
        for row in reversed(rows):
            bits = bytearray(stride)
            for x, p in enumerate(row):
                if p[3] == 0:
                    bits[x // 8] |= 0x80 >> (x % 8)
            mask += bits
        images.append(head + bgra + bytes(mask))
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for size, data in zip(sizes, images):
        side = size if size < 256 else 0
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--ico":
        with open(sys.argv[2], "wb") as f:
            f.write(ico([16, 20, 24, 32, 40, 48, 64, 256]))
        return
    out = sys.argv[1] if len(sys.argv) > 1 else "startup-logo.png"
    with open(out, "wb") as f:
        f.write(png(SIZE, SIZE, draw(SIZE)))


if __name__ == "__main__":
    main()
