#!/usr/bin/env python3
"""Draws the pictures of the query page, its document-filter pop-up, the
stream wizard and the mail glyphs, background and logo of the stream page:
GIF images of flat shapes and one gradient.

usage: querypictures.py TOOLS_RES OUTDIR NAME...

TOOLS_RES is the folder of the tools library's picture scripts, whose LZW
coder this one uses. A name's stem chooses the shape, its suffix the state
(_normal, _pressed, _highlight, _greyout, _hover, _click, _disabled, _bold).
"""

import os
import struct
import sys

# 0 transparent, 1 ink, 2 face, 3 light face, 4 pressed face, 5 grey,
# 6 white, 7 accent.
PALETTE = [(255, 255, 255), (24, 40, 96), (176, 196, 232), (214, 226, 246),
           (120, 144, 200), (160, 160, 160), (255, 255, 255), (40, 120, 40)]


def canvas(w, h, value=0):
    return [[value] * w for _ in range(h)]


def box(px, x0, y0, x1, y1, value):
    for y in range(max(0, y0), min(len(px), y1)):
        for x in range(max(0, x0), min(len(px[0]), x1)):
            px[y][x] = value


def frame(px, value):
    h, w = len(px), len(px[0])
    for x in range(w):
        px[0][x] = px[h - 1][x] = value
    for y in range(h):
        px[y][0] = px[y][w - 1] = value


def frame_box(px, x0, y0, x1, y1, value):
    box(px, x0, y0, x1, y0 + 1, value)
    box(px, x0, y1 - 1, x1, y1, value)
    box(px, x0, y0, x0 + 1, y1, value)
    box(px, x1 - 1, y0, x1, y1, value)


def glyph(px, stem, ink):
    """The shape of a picture, centred in it."""
    h, w = len(px), len(px[0])
    cx, cy = w // 2, h // 2
    if stem in ("search", "refine"):  # a lens, with a bar across for refine
        for y in range(h):
            for x in range(w):
                d = (x - cx + 2) ** 2 + (y - cy + 2) ** 2
                if 9 <= d <= 20:
                    px[y][x] = ink
        for i in range(4):
            box(px, cx + 1 + i, cy + 1 + i, cx + 3 + i, cy + 3 + i, ink)
        if stem == "refine":
            box(px, 3, cy - 2, w - 3, cy - 1, 7)
    elif stem == "wizard":  # a wand
        for i in range(h - 8):
            box(px, 4 + i, h - 5 - i, 6 + i, h - 3 - i, ink)
        box(px, w - 7, 3, w - 4, 6, 7)
    elif stem == "filters":  # a funnel
        for i in range(7):
            box(px, 4 + i, 5 + i, w - 4 - i, 6 + i, ink)
        box(px, cx - 1, 12, cx + 1, h - 4, ink)
    elif stem == "newstream":  # a star
        box(px, cx - 1, 2, cx + 1, h - 2, 7)
        box(px, 2, cy - 1, w - 2, cy + 1, 7)
    elif stem in ("checked", "unchecked"):
        frame(px, ink)
        box(px, 1, 1, w - 1, h - 1, 6)
        if stem == "checked":
            for i in range(4):
                box(px, 3 + i, 6 + i, 5 + i, 8 + i, ink)
            for i in range(5):
                box(px, 7 + i, 8 - i, 9 + i, 10 - i, ink)
    elif stem in ("back", "next"):  # a triangle
        for i in range(8):
            y0, y1 = cy - i, cy + i + 1
            x = cx - 4 + i if stem == "back" else cx + 4 - i
            box(px, x, y0, x + 1, y1, ink)
    elif stem == "cancel":  # a cross
        for i in range(9):
            box(px, cx - 4 + i, cy - 4 + i, cx - 2 + i, cy - 2 + i, ink)
            box(px, cx + 4 - i, cy - 4 + i, cx + 6 - i, cy - 2 + i, ink)
    elif stem == "finish":  # a tick
        for i in range(4):
            box(px, cx - 6 + i, cy + i, cx - 4 + i, cy + 2 + i, ink)
        for i in range(8):
            box(px, cx - 2 + i, cy + 3 - i, cx + i, cy + 5 - i, ink)
    elif stem.startswith("mail"):  # an envelope; an arrow in or out; a clip
        box(px, 1, 4, w - 1, h - 3, 6)
        frame_box(px, 1, 4, w - 1, h - 3, ink)
        for i in range(6):
            box(px, 2 + i, 5 + i, 3 + i, 6 + i, ink)
            box(px, w - 3 - i, 5 + i, w - 2 - i, 6 + i, ink)
        out = stem.startswith("mailout")
        x = w - 5
        box(px, x, 0, x + 1, 4, 7)
        box(px, x - 1, 0 if out else 2, x + 2, 1 if out else 3, 7)
        if stem.endswith("attach"):
            box(px, 2, h - 3, 6, h - 2, 7)
            box(px, 2, h - 2, 3, h, 7)
            box(px, 5, h - 2, 6, h, 7)
    elif stem.startswith("qwizard_"):  # the step pictures and the bars
        kind = stem[len("qwizard_"):]
        if kind == "words":
            for row in range(4):
                box(px, 12, 14 + 8 * row, w - 12 - 10 * (row % 2), 17 + 8 * row, ink)
        elif kind == "dates":
            for row in range(4):
                for col in range(5):
                    box(px, 12 + 12 * col, 14 + 9 * row, 20 + 12 * col, 20 + 9 * row, ink)
        elif kind == "sort":
            for row in range(4):
                box(px, 12, 14 + 9 * row, 24 + 12 * row, 20 + 9 * row, ink)


SIZES = {"qwizard_top": (90, 40), "qwizard_bottom": (90, 120), "qwizard_words": (90, 60),
         "qwizard_dates": (90, 60), "qwizard_sort": (90, 60), "back": (75, 23), "next": (75, 23),
         "cancel": (75, 23), "finish": (75, 23), "checked": (13, 13), "unchecked": (13, 13),
         "mailin": (16, 16), "mailout": (16, 16), "mailinattach": (16, 16), "mailoutattach": (16, 16)}


# The stream page's background: a vertical gradient, white at the top to a
# pale blue at the bottom, one colour per row, tiled across the page.
GRADIENT_ROWS = 256


def gradient():
    top, bottom = (255, 255, 255), (216, 224, 236)
    palette = [tuple(round(a + (b - a) * i / (GRADIENT_ROWS - 1)) for a, b in zip(top, bottom))
               for i in range(GRADIENT_ROWS)]
    return [[i] * 8 for i in range(GRADIENT_ROWS)], palette


# The logo: three overlapping cards of a stream, fanned to the right.
def logo():
    w, h = 48, 24
    px = canvas(w, h)
    for i, shade in enumerate((5, 4, 1)):
        x0, y0 = 4 + 12 * i, 14 - 5 * i
        box(px, x0, y0, x0 + 18, y0 + 10, 6)
        frame_box(px, x0, y0, x0 + 18, y0 + 10, shade)
        box(px, x0 + 3, y0 + 3, x0 + 12, y0 + 5, shade)
    return px


def picture(name):
    stem = name.lower().rsplit(".", 1)[0]
    if stem == "lumoraqor":
        return logo()
    state = ""
    for suffix in ("_normal", "_pressed", "_highlight", "_greyout", "_hover", "_click",
                   "_disabled", "_bold"):
        if stem.endswith(suffix):
            stem, state = stem[:-len(suffix)], suffix[1:]
    w, h = SIZES.get(stem, (24, 24))
    face = {"pressed": 4, "click": 4, "highlight": 3, "hover": 3, "bold": 3}.get(state, 2)
    ink = 5 if state in ("greyout", "disabled") else 1
    if stem in ("newstream", "checked", "unchecked") or stem.startswith("mail"):
        px = canvas(w, h)
    else:
        px = canvas(w, h, face)
        frame(px, 1 if state in ("bold", "pressed", "click") else 5)
    glyph(px, stem, ink)
    return px


def gif(px, lzw, palette=None, transparent=True):
    h, w = len(px), len(px[0])
    palette = palette or PALETTE
    bits = max(1, (len(palette) - 1).bit_length())
    palette = palette + [(0, 0, 0)] * ((1 << bits) - len(palette))
    table = b"".join(bytes(c) for c in palette)
    head = b"GIF89a" + struct.pack("<HHBBB", w, h, 0xF0 | (bits - 1), 0, 0) + table
    # index 0 is transparent, unless the picture is opaque
    control = b"\x21\xF9\x04" + (b"\x01" if transparent else b"\x00") + b"\x00\x00\x00\x00"
    image = b"\x2C" + struct.pack("<HHHHB", 0, 0, w, h, 0)
    data = lzw([v for row in px for v in row])
    blocks = b"".join(bytes([len(data[i:i + 255])]) + data[i:i + 255]
                      for i in range(0, len(data), 255))
    return head + control + image + b"\x08" + blocks + b"\0" + b"\x3B"


def main(argv):
    sys.path.insert(0, argv[1])
    from mailpictures import lzw
    out = argv[2]
    os.makedirs(out, exist_ok=True)
    for name in argv[3:]:
        with open(os.path.join(out, name), "wb") as f:
            if name.lower() == "qzgradient.gif":
                px, palette = gradient()
                f.write(gif(px, lzw, palette, transparent=False))
            else:
                f.write(gif(picture(name), lzw))


if __name__ == "__main__":
    main(sys.argv)
