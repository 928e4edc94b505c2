#!/usr/bin/env python3
"""Draws the viewer's channel bitmaps into <folder>, magenta being
transparent:

344.bmp  the channel tabs' four 16 x 16 images side by side: Catalogs (a
         drawer cabinet), RSS Feeds (the feed sign), Streams (stacked
         pages), Contacts (a person);
297.bmp  the channel lists' two check-box state images, unchecked then
         checked (drawn for the state indexes 1 and 2);
NNN.png  the viewer's 16 x 16 icons, transparent where magenta (loaded as
         icons, or as bitmaps keyed on magenta for image lists): 253 a
         saved stream, 328 a person, 330 a company, 342 the feeds, and the
         panes' tool buttons: 331 Select All (340 hot), 332 Search, 333
         Settings, 334 Search Email (337 hot), 338 Update All (339 disabled);
         the streams' buttons: 284 Open, 285 Save (288 disabled), 286 Delete
         (290 hot), 287 Manage, 291 Edit (292 hot); 257 a saved stream's
         entry in the frame's chevron menu.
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


GREY = (150, 150, 150)
LIGHT = (215, 215, 215)
HOT = (255, 200, 40)
GREEN = (40, 150, 60)
BRICK = (170, 90, 60)


def company(c, left):
    c.rect(left + 2, 3, left + 14, 16, BRICK)
    c.frame(left + 2, 3, left + 14, 16, EDGE)
    for top in (5, 8, 11):
        for x in (4, 7, 10):
            c.rect(left + x, top, left + x + 2, top + 2, PAPER)


def select_all(c, left, colour):
    for top in (1, 6, 11):
        c.rect(left + 1, top, left + 5, top + 4, WHITE)
        c.frame(left + 1, top, left + 5, top + 4, EDGE)
        c.point(left + 2, top + 2, colour)
        c.point(left + 3, top + 1, colour)
        c.rect(left + 7, top + 1, left + 15, top + 3, colour)


def magnifier(c, left):
    c.disc(left + 6, 6, 5, EDGE)
    c.disc(left + 6, 6, 3.6, WHITE)
    for i in range(5):
        c.rect(left + 9 + i, 9 + i, left + 12 + i, 11 + i, EDGE)


def gear(c, left):
    c.disc(left + 7.5, 7.5, 6, GREY)
    for x, y in ((7, 0), (7, 13), (0, 7), (13, 7)):
        c.rect(left + x, y, left + x + 2, y + 3 if y < 13 else 16, GREY)
    c.disc(left + 7.5, 7.5, 2.2, WHITE)


def envelope(c, left, flap):
    c.rect(left + 1, 3, left + 15, 13, WHITE)
    c.frame(left + 1, 3, left + 15, 13, EDGE)
    for i in range(7):
        y = 4 + i * 5 // 6
        c.rect(left + 1 + i, y, left + 2 + i, y + 2, flap)
        c.rect(left + 14 - i, y, left + 15 - i, y + 2, flap)


def circling_arrows(c, left, colour):
    for y in range(16):
        for x in range(16):
            d = ((x - 7.5) ** 2 + (y - 7.5) ** 2) ** 0.5
            if 4.5 <= d < 6.8 and not (x > 8 and y < 6) and not (x < 7 and y > 9):
                c.point(left + x, y, colour)
    c.rect(left + 10, 1, left + 15, 3, colour)
    c.rect(left + 13, 1, left + 15, 6, colour)
    c.rect(left + 1, 13, left + 6, 15, colour)
    c.rect(left + 1, 10, left + 3, 15, colour)


def folder(c, left):
    c.rect(left + 1, 3, left + 7, 5, HOT)
    c.rect(left + 1, 5, left + 15, 14, HOT)
    c.frame(left + 1, 5, left + 15, 14, EDGE)
    c.rect(left + 3, 8, left + 15, 9, EDGE)


def disk(c, left, colour):
    c.rect(left + 1, 1, left + 15, 15, colour)
    c.frame(left + 1, 1, left + 15, 15, EDGE)
    c.rect(left + 4, 2, left + 12, 7, WHITE)
    c.rect(left + 4, 10, left + 12, 14, LIGHT)


def cross(c, left, colour):
    for i in range(12):
        c.rect(left + 2 + i, 2 + i, left + 4 + i, 4 + i, colour)
        c.rect(left + 12 - i, 2 + i, left + 14 - i, 4 + i, colour)


def manage(c, left):
    pages(c, left)
    c.rect(left + 1, 13, left + 7, 15, GREEN)


def pencil_page(c, left, colour):
    c.rect(left + 1, 1, left + 11, 15, PAPER)
    c.frame(left + 1, 1, left + 11, 15, EDGE)
    for i in range(9):
        c.rect(left + 5 + i, 13 - i, left + 8 + i, 15 - i, colour)
    c.point(left + 5, 14, EDGE)


ICONS = {
    284: lambda c: folder(c, 0),
    285: lambda c: disk(c, 0, BLUE),
    288: lambda c: disk(c, 0, GREY),
    286: lambda c: cross(c, 0, (190, 30, 30)),
    290: lambda c: cross(c, 0, (250, 60, 40)),
    287: lambda c: manage(c, 0),
    291: lambda c: pencil_page(c, 0, BLUE),
    292: lambda c: pencil_page(c, 0, HOT),
    253: lambda c: pages(c, 0),
    257: lambda c: pages(c, 0),
    328: lambda c: person(c, 0),
    330: lambda c: company(c, 0),
    342: lambda c: feed(c, 0),
    331: lambda c: select_all(c, 0, BLUE),
    340: lambda c: select_all(c, 0, HOT),
    332: lambda c: magnifier(c, 0),
    333: lambda c: gear(c, 0),
    334: lambda c: envelope(c, 0, BLUE),
    337: lambda c: envelope(c, 0, HOT),
    338: lambda c: circling_arrows(c, 0, GREEN),
    339: lambda c: circling_arrows(c, 0, LIGHT),
}


def icon(draw):
    c = Canvas(16, 16)
    draw(c)
    return c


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
    for number, draw in ICONS.items():
        icon(draw).save_png(os.path.join(folder, "%d.png" % number))


if __name__ == "__main__":
    main(sys.argv[1])
