#!/usr/bin/env python3
"""Draws the archiver's toolbar bitmaps 210 (normal) and 211 (hot) into
<folder>: two 24 x 24 images side by side, New Archive (a disc with a plus)
and Delete Archive (a disc with a cross), magenta being transparent.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cmake"))
from bitmaps import Canvas  # noqa: E402

EDGE = (60, 60, 70)
HOLE = (255, 255, 255)
GREEN = (30, 150, 50)
RED = (200, 40, 40)


def disc(c, left, face):
    cx, cy, r = left + 11, 12, 10
    for y in range(24):
        for x in range(left, left + 24):
            d = (x - cx) ** 2 + (y - cy) ** 2
            if d <= r * r:
                c.point(x, y, EDGE if d > (r - 1) ** 2 else face)
            if d <= 4:
                c.point(x, y, HOLE)


def plus(c, left, colour):
    c.rect(left + 15, 14, left + 24, 17, colour)
    c.rect(left + 18, 11, left + 21, 20, colour)


def cross(c, left, colour):
    for i in range(9):
        for w in range(2):
            c.point(left + 15 + i + w, 11 + i, colour)
            c.point(left + 23 - i - w, 11 + i, colour)


def draw(face, bright):
    c = Canvas(48, 24)
    disc(c, 0, face)
    plus(c, 0, GREEN if not bright else (40, 200, 70))
    disc(c, 24, face)
    cross(c, 24, RED if not bright else (240, 60, 60))
    return c


def main(folder):
    os.makedirs(folder, exist_ok=True)
    draw((190, 200, 215), False).save(os.path.join(folder, "210.bmp"))
    draw((225, 235, 250), True).save(os.path.join(folder, "211.bmp"))


if __name__ == "__main__":
    main(sys.argv[1])
