#!/usr/bin/env python3
"""Draws the default thumbnail pictures of the tools library.

Each picture is a 96 x 96 page with a folded corner, tinted for its kind of
document and marked with a small pictogram.

usage: thumbnails.py OUTPUT_FOLDER NAME...   (names such as image-tn.png)
"""

import math
import os
import struct
import sys
import zlib

SIZE = 96


class Canvas:
    def __init__(self):
        self.px = [[(0, 0, 0, 0)] * SIZE for _ in range(SIZE)]

    def put(self, x, y, color):
        if 0 <= x < SIZE and 0 <= y < SIZE:
            self.px[y][x] = color

    def fill(self, inside, color, box=(0, 0, SIZE, SIZE)):
        x0, y0, x1, y1 = box
        for y in range(max(0, y0), min(SIZE, y1)):
            for x in range(max(0, x0), min(SIZE, x1)):
                if inside(x + 0.5, y + 0.5):
                    self.put(x, y, color)

    def rect(self, x0, y0, x1, y1, color):
        self.fill(lambda x, y: True, color, (x0, y0, x1, y1))

    def circle(self, cx, cy, r, color, inner=0.0):
        self.fill(lambda x, y: inner * inner <= (x - cx) ** 2 + (y - cy) ** 2 <= r * r, color,
                  (int(cx - r) - 1, int(cy - r) - 1, int(cx + r) + 2, int(cy + r) + 2))

    def line(self, ax, ay, bx, by, width, color):
        dx, dy = bx - ax, by - ay
        length2 = dx * dx + dy * dy or 1.0

        def inside(x, y):
            t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / length2))
            return math.hypot(x - (ax + t * dx), y - (ay + t * dy)) <= width / 2

        self.fill(inside, color)

    def polygon(self, points, color):
        def inside(x, y):
            hit = False
            for (x0, y0), (x1, y1) in zip(points, points[1:] + points[:1]):
                if (y0 > y) != (y1 > y) and x < x0 + (y - y0) * (x1 - x0) / (y1 - y0):
                    hit = not hit
            return hit

        self.fill(inside, color)

    def png(self):
        raw = b"".join(b"\0" + b"".join(struct.pack("4B", *p) for p in row) for row in self.px)

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

        header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


WHITE = (255, 255, 255, 255)
EDGE = (120, 120, 120, 255)
INK = (70, 70, 70, 255)


def page(c, paper=WHITE):
    fold = 20
    c.polygon([(13, 5), (63, 5), (83, 25), (83, 91), (13, 91)], EDGE)
    c.polygon([(14, 6), (82 - fold, 6), (82, 6 + fold), (82, 90), (14, 90)], paper)
    c.polygon([(82 - fold, 6), (82 - fold, 6 + fold), (82, 6 + fold)], (210, 210, 210, 255))


def text_lines(c, top, bottom, color=INK, left=24, right=72):
    for y in range(top, bottom, 7):
        c.rect(left, y, right if (y // 7) % 3 else right - 14, y + 3, color)


def band(c, color):
    c.rect(14, 72, 83, 91, color)


def draw(name):
    c = Canvas()
    kind = name.split("-")[0].lower()
    if kind in ("note", "lnote"):
        page(c, (255, 246, 170, 255))
    else:
        page(c)
    if kind == "audio":
        band(c, (90, 60, 160, 255))
        c.circle(40, 56, 7, INK)
        c.line(46, 56, 46, 26, 3, INK)
        c.line(46, 27, 58, 34, 3, INK)
    elif kind == "contact":
        band(c, (40, 130, 90, 255))
        c.circle(48, 34, 10, INK)
        c.fill(lambda x, y: ((x - 48) / 18) ** 2 + ((y - 66) / 16) ** 2 <= 1 and y < 66, INK)
    elif kind == "email":
        band(c, (40, 90, 170, 255))
        c.rect(24, 30, 73, 62, (230, 236, 250, 255))
        c.line(24, 30, 48, 48, 3, INK)
        c.line(72, 30, 48, 48, 3, INK)
        for a, b in (((24, 30), (72, 30)), ((72, 30), (72, 62)), ((72, 62), (24, 62)),
                     ((24, 62), (24, 30))):
            c.line(*a, *b, 2, INK)
    elif kind == "event":
        band(c, (190, 60, 50, 255))
        c.rect(24, 26, 73, 34, (190, 60, 50, 255))
        for gy in range(40, 66, 8):
            for gx in range(28, 70, 10):
                c.rect(gx, gy, gx + 5, gy + 4, INK)
    elif kind == "feed":
        band(c, (235, 130, 20, 255))
        c.circle(32, 60, 5, (235, 130, 20, 255))
        for r in (16, 28):
            c.fill(lambda x, y, r=r: r - 3 <= math.hypot(x - 30, y - 62) <= r and x > 30 and y < 62,
                   (235, 130, 20, 255))
    elif kind == "html" or kind == "web":
        band(c, (30, 120, 200, 255))
        if kind == "web":
            c.circle(48, 44, 20, (30, 120, 200, 255), 17)
            c.line(28, 44, 68, 44, 2, (30, 120, 200, 255))
            c.fill(lambda x, y: 0.8 <= ((x - 48) / 9) ** 2 + ((y - 44) / 20) ** 2 <= 1,
                   (30, 120, 200, 255))
        else:
            c.line(38, 32, 26, 46, 4, INK)
            c.line(26, 46, 38, 60, 4, INK)
            c.line(58, 32, 70, 46, 4, INK)
            c.line(70, 46, 58, 60, 4, INK)
    elif kind == "xml":
        band(c, (120, 150, 40, 255))
        c.line(36, 32, 24, 46, 4, INK)
        c.line(24, 46, 36, 60, 4, INK)
        c.line(60, 32, 72, 46, 4, INK)
        c.line(72, 46, 60, 60, 4, INK)
        c.line(53, 30, 43, 62, 3, INK)
    elif kind == "image":
        band(c, (60, 150, 60, 255))
        c.rect(22, 24, 75, 66, (190, 225, 250, 255))
        c.circle(63, 34, 6, (250, 200, 40, 255))
        c.polygon([(22, 66), (40, 38), (58, 66)], (60, 150, 60, 255))
        c.polygon([(44, 66), (58, 48), (75, 66)], (40, 110, 40, 255))
    elif kind == "video":
        band(c, (60, 60, 60, 255))
        c.polygon([(36, 28), (66, 46), (36, 64)], INK)
    elif kind == "pdf":
        band(c, (200, 30, 30, 255))
        text_lines(c, 26, 66)
    elif kind == "qzs":
        band(c, (110, 80, 40, 255))
        c.circle(44, 42, 14, INK, 10)
        c.line(54, 52, 68, 66, 5, INK)
    elif kind == "task":
        band(c, (40, 140, 140, 255))
        for a, b in (((26, 30), (66, 30)), ((66, 30), (66, 64)), ((66, 64), (26, 64)),
                     ((26, 64), (26, 30))):
            c.line(*a, *b, 2, INK)
        c.line(32, 46, 44, 58, 5, (40, 140, 140, 255))
        c.line(44, 58, 64, 32, 5, (40, 140, 140, 255))
    elif kind == "pim":
        band(c, (100, 100, 160, 255))
        c.rect(24, 28, 73, 64, (225, 225, 245, 255))
        c.circle(36, 42, 6, INK)
        text_lines(c, 38, 60, INK, 48, 68)
    elif kind in ("note", "lnote"):
        text_lines(c, 22, 82, (150, 130, 60, 255))
        if kind == "lnote":
            c.line(56, 74, 76, 40, 5, (200, 120, 30, 255))
    else:
        band(c, (150, 150, 150, 255))
        text_lines(c, 26, 66)
    return c.png()


def main():
    folder, names = sys.argv[1], sys.argv[2:]
    os.makedirs(folder, exist_ok=True)
    for name in names:
        path = os.path.join(folder, name)
        data = draw(name)
        # Written only when changed, so that the resources build once.
        try:
            with open(path, "rb") as f:
                if f.read() == data:
                    continue
        except OSError:
            pass
        with open(path, "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
