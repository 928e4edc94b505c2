#!/usr/bin/env python3
"""Draws the bitmaps of the skin "default" into <folder>/images.

Every bitmap is a 24-bit bottom-up BMP; magenta (255, 0, 255) is the key
colour the skin description names, so those pixels are holes.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake"))
from bitmaps import KEY, Canvas  # noqa: E402


DARK = (40, 62, 96)
MID = (64, 96, 144)
LIGHT = (120, 156, 204)
EDGE = (20, 30, 50)
FACE = (236, 233, 216)
WHITE = (255, 255, 255)
RED = (200, 48, 40)


def frame():
    # 64 x 46: the caption row is 28 high, the sides 6 wide, the bottom 6 high.
    c = Canvas(64, 46)
    # Top: the caption band, a highlight line under a dark outer line.
    for x0, x1 in ((0, 24), (24, 32), (40, 64)):
        c.rect(x0, 0, x1, 28, MID)
        c.rect(x0, 0, x1, 1, EDGE)
        c.rect(x0, 1, x1, 2, LIGHT)
        c.rect(x0, 26, x1, 28, DARK)
    # Rounded outer corners: holes in the key colour.
    for x, y in ((0, 0), (1, 0), (0, 1)):
        c.point(x, y, KEY)
    for x, y in ((63, 0), (62, 0), (63, 1)):
        c.point(x, y, KEY)
    c.rect(0, 0, 1, 28, EDGE)
    c.rect(63, 0, 64, 28, EDGE)
    for x, y in ((0, 0), (1, 0), (0, 1)):
        c.point(x, y, KEY)
    for x, y in ((63, 0), (62, 0), (63, 1)):
        c.point(x, y, KEY)
    # Sides.
    c.rect(0, 28, 6, 36, MID)
    c.rect(0, 28, 1, 36, EDGE)
    c.rect(5, 28, 6, 36, DARK)
    c.rect(58, 28, 64, 36, MID)
    c.rect(63, 28, 64, 36, EDGE)
    c.rect(58, 28, 59, 36, DARK)
    # Bottom.
    for x0, x1 in ((0, 24), (24, 32), (40, 64)):
        c.rect(x0, 40, x1, 46, MID)
        c.rect(x0, 45, x1, 46, EDGE)
        c.rect(x0, 40, x1, 41, DARK)
    c.rect(0, 40, 1, 46, EDGE)
    c.rect(63, 40, 64, 46, EDGE)
    c.rect(5, 40, 6, 41, MID)
    c.rect(58, 40, 59, 41, MID)
    return c


def glyph(c, x0, y0, kind, colour):
    # A 16 x 14 caption button with its sign.
    if kind == "close":
        for i in range(8):
            c.point(x0 + 4 + i, y0 + 3 + i, colour)
            c.point(x0 + 11 - i, y0 + 3 + i, colour)
    elif kind == "maximize":
        c.rect(x0 + 4, y0 + 3, x0 + 12, y0 + 5, colour)
        c.rect(x0 + 4, y0 + 3, x0 + 5, y0 + 11, colour)
        c.rect(x0 + 11, y0 + 3, x0 + 12, y0 + 11, colour)
        c.rect(x0 + 4, y0 + 10, x0 + 12, y0 + 11, colour)
    elif kind == "minimize":
        c.rect(x0 + 4, y0 + 9, x0 + 12, y0 + 11, colour)
    elif kind == "up":
        for i in range(5):
            c.rect(x0 + 8 - i, y0 + 4 + i, x0 + 8 + i, y0 + 5 + i, colour)
    elif kind == "down":
        for i in range(5):
            c.rect(x0 + 8 - i, y0 + 9 - i, x0 + 8 + i, y0 + 10 - i, colour)


def buttons():
    # Columns: close, maximize, minimize, up, down; rows: normal, pressed,
    # selected. Then a 16 x 16 window icon at (0, 42) and a push button's
    # three 40 x 18 faces at (16, 42), (56, 42), (96, 42).
    c = Canvas(136, 60)
    faces = (MID, DARK, LIGHT)
    for row, face in enumerate(faces):
        for col, kind in enumerate(("close", "maximize", "minimize", "up", "down")):
            x0, y0 = col * 16, row * 14
            c.rect(x0, y0, x0 + 16, y0 + 14, RED if kind == "close" and row != 1 else face)
            c.rect(x0, y0, x0 + 16, y0 + 1, EDGE)
            c.rect(x0, y0 + 13, x0 + 16, y0 + 14, EDGE)
            c.rect(x0, y0, x0 + 1, y0 + 14, EDGE)
            c.rect(x0 + 15, y0, x0 + 16, y0 + 14, EDGE)
            c.point(x0, y0, KEY)
            c.point(x0 + 15, y0, KEY)
            c.point(x0, y0 + 13, KEY)
            c.point(x0 + 15, y0 + 13, KEY)
            glyph(c, x0, y0, kind, WHITE)
    c.rect(1, 43, 15, 57, LIGHT)
    c.rect(4, 46, 12, 54, WHITE)
    for i, face in enumerate((FACE, (200, 196, 180), WHITE)):
        x0 = 16 + i * 40
        c.rect(x0, 42, x0 + 40, 60, face)
        c.rect(x0, 42, x0 + 40, 43, EDGE)
        c.rect(x0, 59, x0 + 40, 60, EDGE)
        c.rect(x0, 42, x0 + 1, 60, EDGE)
        c.rect(x0 + 39, 42, x0 + 40, 60, EDGE)
    return c


def panel():
    # The launcher's 240 x 64 background with rounded ends, and a 32 x 32
    # picture at (0, 64).
    c = Canvas(240, 96)
    r = 16
    for y in range(64):
        for x in range(240):
            dx = max(r - x, x - (239 - r), 0)
            dy = max(r - y, y - (63 - r), 0)
            if dx * dx + dy * dy <= r * r:
                c.point(x, y, EDGE if dx * dx + dy * dy > (r - 2) ** 2 else MID)
    c.rect(16, 20, 224, 44, WHITE)
    c.rect(0, 64, 32, 96, LIGHT)
    c.rect(8, 72, 24, 88, DARK)
    return c


def toolbar(hot):
    # The viewer's main toolbar: eleven 24 x 24 pictures in a row (search,
    # refine, document types, home, wizard, note, four spare, dates).
    c = Canvas(11 * 24, 24)
    ink = LIGHT if hot else MID
    for i in range(11):
        x0 = i * 24
        if i == 0 or i == 1:  # a lens, with a plus for refining
            c.rect(x0 + 4, 4, x0 + 16, 16, ink)
            c.rect(x0 + 7, 7, x0 + 13, 13, WHITE)
            for k in range(6):
                c.rect(x0 + 14 + k, 14 + k, x0 + 17 + k, 17 + k, DARK)
            if i == 1:
                c.rect(x0 + 17, 2, x0 + 23, 4, RED)
                c.rect(x0 + 19, 0, x0 + 21, 6, RED)
        elif i == 2:  # pages
            c.rect(x0 + 5, 3, x0 + 17, 19, EDGE)
            c.rect(x0 + 6, 4, x0 + 16, 18, WHITE)
            c.rect(x0 + 8, 7, x0 + 20, 22, EDGE)
            c.rect(x0 + 9, 8, x0 + 19, 21, ink)
        elif i == 3:  # a house
            for k in range(9):
                c.rect(x0 + 12 - k, 3 + k, x0 + 12 + k, 4 + k, RED)
            c.rect(x0 + 6, 12, x0 + 18, 21, ink)
            c.rect(x0 + 10, 15, x0 + 14, 21, WHITE)
        elif i == 4:  # a wand
            for k in range(14):
                c.rect(x0 + 4 + k, 18 - k, x0 + 6 + k, 20 - k, DARK)
            c.rect(x0 + 16, 2, x0 + 22, 8, (230, 200, 40))
        elif i == 5:  # a note
            c.rect(x0 + 5, 3, x0 + 19, 21, (250, 240, 150))
            for y in (7, 11, 15):
                c.rect(x0 + 8, y, x0 + 16, y + 1, DARK)
        elif i == 10:  # a calendar
            c.rect(x0 + 4, 4, x0 + 20, 20, EDGE)
            c.rect(x0 + 5, 8, x0 + 19, 19, WHITE)
            c.rect(x0 + 5, 5, x0 + 19, 8, RED if hot else ink)
            for y in (10, 13, 16):
                for x in (7, 11, 15):
                    c.rect(x0 + x, y, x0 + x + 2, y + 2, ink)
    return c


def main():
    folder = sys.argv[1]
    os.makedirs(os.path.join(folder, "images"), exist_ok=True)
    frame().save(os.path.join(folder, "images", "frame.bmp"))
    buttons().save(os.path.join(folder, "images", "buttons.bmp"))
    panel().save(os.path.join(folder, "images", "panel.bmp"))
    toolbar(False).save(os.path.join(folder, "images", "toolbar.bmp"))
    toolbar(True).save(os.path.join(folder, "images", "toolbar-hot.bmp"))


if __name__ == "__main__":
    main()
