#!/usr/bin/env python3
"""Draws the match toolbar's bitmaps 204 (normal) and 205 (hot) into
<folder>: four 16 x 16 images side by side, First, Previous, Next and Last
Match (arrows, with a bar at the end for First and Last), magenta being
transparent.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cmake"))
from bitmaps import Canvas  # noqa: E402

NORMAL = (0, 70, 160)
HOT = (20, 130, 230)


def arrow(c, left, tip, towards, colour):
    # A triangle 6 wide and 11 high, its tip at column `tip`, its base
    # `towards` (1: right, -1: left) of it.
    for d in range(6):
        x = left + tip + d * towards
        c.rect(x, 8 - d, x + 1, 9 + d, colour)


def draw(colour):
    c = Canvas(64, 16)
    c.rect(3, 3, 5, 14, colour)
    arrow(c, 0, 6, 1, colour)
    arrow(c, 16, 5, 1, colour)
    arrow(c, 32, 10, -1, colour)
    arrow(c, 48, 9, -1, colour)
    c.rect(48 + 11, 3, 48 + 13, 14, colour)
    return c


def main(folder):
    os.makedirs(folder, exist_ok=True)
    draw(NORMAL).save(os.path.join(folder, "204.bmp"))
    draw(HOT).save(os.path.join(folder, "205.bmp"))


if __name__ == "__main__":
    main(sys.argv[1])
