#!/usr/bin/env python3
"""Draws the administration program's bitmaps into <folder>:

306.bmp  the progress checklist's five 16 x 16 images side by side (an
         empty box, a box with a check mark, a box with an arrow, a red
         check mark, a green arrow), magenta being transparent;
228.bmp, 230.bmp, 231.bmp, 236.bmp  the configuration wizard's side
         pictures (mail and PIM pages; speed, other settings and finish;
         folders; welcome, mode, repository and other catalogs).
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake"))
from bitmaps import Canvas, check_box, check_mark, right_arrow  # noqa: E402

EDGE = (64, 64, 72)
WHITE = (255, 255, 255)
RED = (200, 30, 30)
GREEN = (20, 140, 40)
BLUE = (40, 90, 170)

SIDE_WIDTH, SIDE_HEIGHT = 150, 210
SKY_TOP, SKY_BOTTOM = (28, 70, 140), (150, 190, 235)
PAPER = (250, 250, 244)
SHADE = (200, 205, 215)
FOLDER = (236, 196, 84)
FOLDER_DARK = (186, 142, 40)


def checklist():
    c = Canvas(80, 16)
    check_box(c, 0, 0, EDGE, WHITE)
    check_box(c, 16, 0, EDGE, WHITE)
    check_mark(c, 16, 0, EDGE)
    check_box(c, 32, 0, EDGE, WHITE)
    right_arrow(c, 32, 0, EDGE)
    check_mark(c, 48, 0, RED)
    right_arrow(c, 64, 0, GREEN)
    return c


def side():
    c = Canvas(SIDE_WIDTH, SIDE_HEIGHT)
    c.vertical_gradient(0, 0, SIDE_WIDTH, SIDE_HEIGHT, SKY_TOP, SKY_BOTTOM)
    # A time line down the picture, the system's stream of documents.
    c.rect(20, 0, 23, SIDE_HEIGHT, WHITE)
    for y in range(16, SIDE_HEIGHT, 28):
        c.disc(21.5, y, 4, WHITE)
    return c


def page(c, left, top, width, height):
    c.rect(left + 3, top + 3, left + width + 3, top + height + 3, SHADE)
    c.rect(left, top, left + width, top + height, PAPER)
    c.frame(left, top, left + width, top + height, EDGE)
    for y in range(top + 8, top + height - 6, 7):
        c.rect(left + 6, y, left + width - 6, y + 2, SHADE)


def folder(c, left, top, width, height):
    c.rect(left, top, left + width // 2, top + 6, FOLDER_DARK)
    c.rect(left, top + 5, left + width, top + height, FOLDER)
    c.frame(left, top + 5, left + width, top + height, FOLDER_DARK)


def envelope(c, left, top, width, height):
    c.rect(left, top, left + width, top + height, PAPER)
    c.frame(left, top, left + width, top + height, EDGE)
    for i in range(width // 2):
        y = top + i * height * 6 // (width * 5)
        c.point(left + i, y, EDGE)
        c.point(left + width - 1 - i, y, EDGE)


def calendar(c, left, top, size):
    c.rect(left, top, left + size, top + size, PAPER)
    c.rect(left, top, left + size, top + size // 4, RED)
    c.frame(left, top, left + size, top + size, EDGE)
    cell = size // 6
    for row in range(3):
        for col in range(4):
            x, y = left + cell // 2 + col * (cell + cell // 3), top + size // 4 + cell // 2 + row * cell
            c.rect(x, y, x + cell // 2, y + cell // 2, BLUE)


def gauge(c, cx, cy, r):
    c.disc(cx, cy, r, EDGE)
    c.disc(cx, cy, r - 3, PAPER)
    for i in range(r - 6):
        c.rect(cx + i * 3 // 4, cy - i * 2 // 3, cx + i * 3 // 4 + 3, cy - i * 2 // 3 + 3, RED)
    c.disc(cx, cy, 4, EDGE)


def mail_and_pim():
    c = side()
    envelope(c, 40, 40, 80, 52)
    calendar(c, 56, 110, 64)
    return c


def settings_and_finish():
    c = side()
    gauge(c, 80, 110, 42)
    return c


def folders():
    c = side()
    folder(c, 36, 36, 90, 60)
    folder(c, 48, 110, 80, 54)
    page(c, 64, 96, 40, 30)
    return c


def welcome():
    c = side()
    for i, top in enumerate((36, 76, 116)):
        page(c, 44 + i * 12, top, 64, 56)
    return c


def main(folder_path):
    os.makedirs(folder_path, exist_ok=True)
    checklist().save(os.path.join(folder_path, "306.bmp"))
    mail_and_pim().save(os.path.join(folder_path, "228.bmp"))
    settings_and_finish().save(os.path.join(folder_path, "230.bmp"))
    folders().save(os.path.join(folder_path, "231.bmp"))
    welcome().save(os.path.join(folder_path, "236.bmp"))


if __name__ == "__main__":
    main(sys.argv[1])
