#!/usr/bin/env python3
"""Draws bouton/images/bouton<N>-<E>.png: button N (0 to 3) in state E (0 plain, 1 lit).

Run it from anywhere; it needs nothing beyond Python's standard library.
"""
import os
import struct
import zlib

SIZE = 100
SCALE = 8
DIGITS = {
    0: [".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."],
    1: ["..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."],
    2: [".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"],
    3: ["#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###."],
}
# state: (background, border, border width, digit)
STATES = {
    0: ((220, 220, 220), (90, 90, 90), 2, (60, 60, 60)),
    1: ((255, 190, 40), (180, 40, 0), 6, (0, 0, 0)),
}


def pixels(digit, state):
    background, border, width, ink = STATES[state]
    glyph = DIGITS[digit]
    left = (SIZE - 5 * SCALE) // 2
    top = (SIZE - 7 * SCALE) // 2
    rows = []
    for y in range(SIZE):
        row = []
        for x in range(SIZE):
            gx, gy = (x - left) // SCALE, (y - top) // SCALE
            if min(x, y, SIZE - 1 - x, SIZE - 1 - y) < width:
                row.append(border)
            elif 0 <= gx < 5 and 0 <= gy < 7 and glyph[gy][gx] == "#":
                row.append(ink)
            else:
                row.append(background)
        rows.append(row)
    return rows


def png(rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\0" + bytes(c for pixel in row for c in pixel) for row in rows)
    header = struct.pack(">IIBBBBB", len(rows[0]), len(rows), 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "images")
    os.makedirs(out, exist_ok=True)
    for digit in DIGITS:
        for state in STATES:
            with open(os.path.join(out, f"bouton{digit}-{state}.png"), "wb") as f:
                f.write(png(pixels(digit, state)))


if __name__ == "__main__":
    main()
