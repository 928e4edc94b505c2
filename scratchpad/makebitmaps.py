#!/usr/bin/env python3
"""Draws the note window's toolbar bitmaps into <folder>, 16 x 15 images
side by side, magenta being transparent: 128, the menu's pictures (New,
Open, Save, Cut, Copy, Paste, Print, About); 204, the edit toolbar (New, Save,
Print, Print Preview, Cut, Copy, Paste, Undo, Redo), and 205, the format
toolbar (Bold, Italic, Underline, numbered list, bulleted list, decrease
indent, increase indent, align left, centre, align right).
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cmake"))
from bitmaps import Canvas  # noqa: E402

INK = (20, 20, 20)
PAPER = (255, 255, 255)
BLUE = (30, 70, 170)
GREY = (120, 120, 120)
W, H = 16, 15


def sheet(c, x, top=1, bottom=14):
    c.rect(x + 3, top, x + 13, bottom, PAPER)
    c.frame(x + 3, top, x + 13, bottom, INK)


def lines(c, x, left, right, rows, colour=INK):
    for y in rows:
        c.rect(x + left, y, x + right, y + 1, colour)


def new(c, x):
    sheet(c, x)


def opener(c, x):
    c.rect(x + 1, 3, x + 7, 5, (200, 150, 40))
    c.rect(x + 1, 5, x + 15, 14, (230, 190, 60))
    c.frame(x + 1, 5, x + 15, 14, INK)


def about(c, x):
    c.disc(x + 8, 7, 6.5, BLUE)
    c.rect(x + 6, 3, x + 11, 5, PAPER)
    c.rect(x + 9, 5, x + 11, 8, PAPER)
    c.rect(x + 7, 7, x + 9, 9, PAPER)
    c.rect(x + 7, 10, x + 9, 12, PAPER)


def save(c, x):
    c.rect(x + 2, 1, x + 14, 14, BLUE)
    c.rect(x + 4, 1, x + 12, 6, PAPER)
    c.rect(x + 5, 9, x + 11, 14, GREY)


def printer(c, x):
    c.rect(x + 4, 1, x + 12, 6, PAPER)
    c.frame(x + 4, 1, x + 12, 6, INK)
    c.rect(x + 1, 6, x + 15, 12, GREY)
    c.rect(x + 4, 10, x + 12, 14, PAPER)
    c.frame(x + 4, 10, x + 12, 14, INK)


def preview(c, x):
    sheet(c, x)
    c.disc(x + 8, 7, 3, BLUE)
    c.disc(x + 8, 7, 2, PAPER)
    c.rect(x + 10, 9, x + 13, 12, BLUE)


def cut(c, x):
    for d in range(7):
        c.point(x + 4 + d, 1 + d, INK)
        c.point(x + 11 - d, 1 + d, INK)
    c.disc(x + 4, 11, 2.5, BLUE)
    c.disc(x + 11, 11, 2.5, BLUE)


def copy(c, x):
    c.rect(x + 1, 1, x + 9, 10, PAPER)
    c.frame(x + 1, 1, x + 9, 10, INK)
    c.rect(x + 6, 5, x + 15, 14, PAPER)
    c.frame(x + 6, 5, x + 15, 14, INK)


def paste(c, x):
    c.rect(x + 2, 2, x + 12, 14, (160, 110, 50))
    c.rect(x + 5, 1, x + 9, 3, GREY)
    c.rect(x + 7, 6, x + 15, 14, PAPER)
    c.frame(x + 7, 6, x + 15, 14, INK)


def undo(c, x):
    for d in range(4):
        c.rect(x + 2 + d, 6 - d, x + 3 + d, 7 + d, BLUE)
    c.rect(x + 5, 6, x + 12, 8, BLUE)
    c.rect(x + 11, 6, x + 13, 12, BLUE)


def redo(c, x):
    for d in range(4):
        c.rect(x + 13 - d, 6 - d, x + 14 - d, 7 + d, BLUE)
    c.rect(x + 4, 6, x + 11, 8, BLUE)
    c.rect(x + 3, 6, x + 5, 12, BLUE)


def bold(c, x):
    c.rect(x + 4, 2, x + 7, 13, INK)
    c.rect(x + 7, 2, x + 11, 4, INK)
    c.rect(x + 7, 7, x + 11, 8, INK)
    c.rect(x + 7, 11, x + 11, 13, INK)
    c.rect(x + 10, 3, x + 12, 7, INK)
    c.rect(x + 11, 8, x + 13, 12, INK)


def italic(c, x):
    for y in range(2, 13):
        c.rect(x + 9 - (y - 2) // 3, y, x + 11 - (y - 2) // 3, y + 1, INK)
    c.rect(x + 7, 2, x + 13, 3, INK)
    c.rect(x + 3, 12, x + 9, 13, INK)


def underline(c, x):
    c.rect(x + 4, 1, x + 6, 10, INK)
    c.rect(x + 10, 1, x + 12, 10, INK)
    c.rect(x + 5, 10, x + 11, 11, INK)
    c.rect(x + 3, 13, x + 13, 14, INK)


def numbers(c, x):
    for n, y in enumerate((2, 7, 12)):
        c.rect(x + 2, y - 1, x + 3, y + 2, BLUE)
        if n:
            c.rect(x + 3, y - 1, x + 4, y + 2, BLUE)
    lines(c, x, 6, 15, (2, 7, 12))


def bullets(c, x):
    for y in (2, 7, 12):
        c.rect(x + 2, y - 1, x + 4, y + 1, BLUE)
    lines(c, x, 6, 15, (2, 7, 12))


def indent(c, x, towards):
    lines(c, x, 1, 15, (1, 13))
    lines(c, x, 7, 15, (5, 9))
    # A small head pointing the way the paragraph moves.
    for d in range(3):
        column = x + 5 - d if towards > 0 else x + 2 + d
        c.rect(column, 7 - d, column + 1, 8 + d, BLUE)


def align(c, x, where):
    for n, y in enumerate((2, 5, 8, 11)):
        width = 13 if n % 2 == 0 else 8
        left = {"left": 1, "centre": (16 - width) // 2, "right": 15 - width}[where]
        c.rect(x + left, y, x + left + width, y + 1, INK)


def strip(draws):
    c = Canvas(W * len(draws), H)
    for i, draw in enumerate(draws):
        draw(c, i * W)
    return c


def main(folder):
    os.makedirs(folder, exist_ok=True)
    strip([new, opener, save, cut, copy, paste, printer, about]).save(os.path.join(folder, "128.bmp"))
    strip([new, save, printer, preview, cut, copy, paste, undo, redo]).save(os.path.join(folder, "204.bmp"))
    strip([bold, italic, underline, numbers, bullets, lambda c, x: indent(c, x, -1), lambda c, x: indent(c, x, 1),
           lambda c, x: align(c, x, "left"), lambda c, x: align(c, x, "centre"),
           lambda c, x: align(c, x, "right")]).save(os.path.join(folder, "205.bmp"))


if __name__ == "__main__":
    main(sys.argv[1])
