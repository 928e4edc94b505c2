#!/usr/bin/env python3
"""Draws the viewer's channel bitmaps into <folder>, magenta being
transparent:

344.bmp  the channel tabs' four 16 x 16 images side by side: Catalogs (a
         drawer cabinet), RSS Feeds (the feed sign), Streams (stacked
         pages), Contacts (a person);
297.bmp  the channel lists' two check-box state images, unchecked then
         checked (drawn for the state indexes 1 and 2).
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake"))
from bitmaps import Canvas, check_box, check_mark  # noqa: E402

EDGE = (64, 64, 72)
WHITE = (255, 255, 255)
STEEL = (150, 165, 190)
ORANGE = (240, 130, 20)
PAPER = (250, 250, 244)
BLUE = (40, 90, 170)
SKIN = (240, 200, 160)


def cabinet(c, left):
    c.rect(left + 2, 1, left + 14, 15, STEEL)
    c.frame(left + 2, 1, left + 14, 15, EDGE)
    for top in (2, 7, 11):
        c.rect(left + 3, top + 3, left + 13, top + 4, EDGE)
        c.rect(left + 6, top + 1, left + 10, top + 2, EDGE)


def feed(c, left):
    c.rect(left + 1, 1, left + 15, 15, ORANGE)
    c.disc(left + 4.5, 11.5, 1.5, WHITE)
    for r in (5, 8):
        for y in range(16):
            for x in range(16):
                d = ((x - 4) ** 2 + (y - 11) ** 2) ** 0.5
                if r <= d < r + 1.6 and x >= 4 and y <= 11:
                    c.point(left + x, y, WHITE)


def pages(c, left):
    for i in range(3):
        x, y = left + 1 + i * 3, 1 + i * 3
        c.rect(x, y, x + 9, y + 9, PAPER)
        c.frame(x, y, x + 9, y + 9, EDGE)
    c.rect(left + 9, 10, left + 14, 11, BLUE)
    c.rect(left + 9, 12, left + 14, 13, BLUE)


def person(c, left):
    c.disc(left + 7.5, 4.5, 3.5, SKIN)
    for y in range(9, 16):
        half = min(6, 3 + (y - 9))
        c.rect(left + 8 - half, y, left + 8 + half, y + 1, BLUE)


def tabs():
    c = Canvas(64, 16)
    cabinet(c, 0)
    feed(c, 16)
    pages(c, 32)
    person(c, 48)
    return c


def states():
    c = Canvas(32, 16)
    check_box(c, 0, 0, EDGE, WHITE)
    check_box(c, 16, 0, EDGE, WHITE)
    check_mark(c, 16, 0, EDGE)
    return c


def main(folder):
    os.makedirs(folder, exist_ok=True)
    tabs().save(os.path.join(folder, "344.bmp"))
    states().save(os.path.join(folder, "297.bmp"))


if __name__ == "__main__":
    main(sys.argv[1])
