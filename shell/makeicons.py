#!/usr/bin/env python3
"""Draws the stub types' icons 203 to 208 into <folder> as 32 x 32 PNG
files: a message (203), a contact (204), an event (205), a note (206), a
task (207) and an archived disc (208), each on a page with a folded corner
so that they read as files.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cmake"))
from bitmaps import Canvas, check_mark  # noqa: E402

EDGE = (90, 90, 100)
PAGE = (250, 250, 246)


def page():
    c = Canvas(32, 32)
    c.rect(5, 1, 27, 31, PAGE)
    c.frame(5, 1, 27, 31, EDGE)
    for d in range(6):  # the folded corner
        c.rect(27 - 6 + d, 1, 27, 1 + d, (255, 0, 255))
        c.point(27 - 6 + d, 1 + d, EDGE)
    return c


def message(c):
    blue = (40, 90, 180)
    c.rect(8, 12, 24, 24, (215, 228, 250))
    c.frame(8, 12, 24, 24, blue)
    for d in range(8):
        c.point(8 + d, 12 + d * 5 // 8, blue)
        c.point(23 - d, 12 + d * 5 // 8, blue)


def contact(c):
    green = (30, 130, 70)
    c.disc(16, 12, 4, green)
    c.rect(10, 19, 22, 26, green)
    c.disc(16, 20, 6, green)


def event(c):
    red = (190, 40, 40)
    c.rect(8, 8, 24, 12, red)
    for row in range(3):
        for col in range(4):
            c.rect(9 + col * 4, 14 + row * 4, 11 + col * 4, 16 + row * 4, (120, 120, 130))


def note(c):
    yellow = (240, 200, 40)
    c.rect(8, 7, 24, 26, yellow)
    for y in (11, 15, 19, 23):
        c.rect(10, y, 22, y + 1, (150, 120, 20))


def task(c):
    check_mark(c, 10, 12, (40, 140, 40))
    check_mark(c, 11, 12, (40, 140, 40))
    c.frame(8, 9, 24, 25, EDGE)


def archive(c):
    silver, hole = (170, 175, 190), PAGE
    c.disc(16, 17, 9, silver)
    c.disc(16, 17, 6, (200, 205, 220))
    c.disc(16, 17, 2, hole)


def main(folder):
    os.makedirs(folder, exist_ok=True)
    for number, draw in ((203, message), (204, contact), (205, event), (206, note), (207, task), (208, archive)):
        c = page()
        draw(c)
        c.save_png(os.path.join(folder, "%d.png" % number))


if __name__ == "__main__":
    main(sys.argv[1])
