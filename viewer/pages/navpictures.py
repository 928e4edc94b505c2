#!/usr/bin/env python3
"""Draws the stream page's navigation arrows: 16 x 16 GIF images.

usage: navpictures.py TOOLS_RES OUTDIR NAME...

TOOLS_RES is the folder of the tools library's picture scripts, whose GIF
coder this one uses. Names: jumpToEnd.gif, pageToEnd.gif, scrollToEnd.gif
(arrows up: one, two, two under a bar) and scrollToStart.gif,
pageToStart.gif, jumpToStart.gif (the same pointing down).
"""

import os
import struct
import sys

SIZE = 16
PALETTE = [(255, 255, 255), (40, 72, 136), (120, 150, 200), (0, 0, 0)]


def arrow(px, top):
    """An arrow pointing up whose tip is at row `top`."""
    for i in range(5):
        for x in range(7 - i, 9 + i):
            px[top + i][x] = 1 if x in (7 - i, 8 + i) else 2


def picture(name):
    px = [[0] * SIZE for _ in range(SIZE)]
    base = name.lower()
    if base.startswith("scroll"):
        arrow(px, 5)
    else:
        arrow(px, 3)
        arrow(px, 8)
    if base.startswith("jump"):
        for x in range(3, 13):
            px[1][x] = 1
    if base.endswith("tostart.gif"):
        px.reverse()
    return px


def gif(px, lzw):
    table = b"".join(bytes(c) for c in PALETTE)
    head = b"GIF89a" + struct.pack("<HHBBB", SIZE, SIZE, 0xF1, 0, 0) + table
    control = b"\x21\xF9\x04\x01\x00\x00\x00\x00"  # index 0 is transparent
    image = b"\x2C" + struct.pack("<HHHHB", 0, 0, SIZE, SIZE, 0)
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
            f.write(gif(picture(name), lzw))


if __name__ == "__main__":
    main(sys.argv)
