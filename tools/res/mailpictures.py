#!/usr/bin/env python3
"""Draws the tools library's pictures of mail states: 16 x 16 GIF images.

usage: mailpictures.py OUTDIR NAME...

Names: message.gif (a closed envelope), message-unread.gif (closed, with the
unread mark), messageread.gif (opened), message-attach.gif (closed, with a
paper clip) and message-attach-unread.gif (both marks).
"""

import os
import struct
import sys

SIZE = 16
# Palette: 0 transparent, then the colours the pictures use.
PALETTE = [
    (255, 255, 255),  # 0 transparent
    (96, 96, 104),    # 1 outline
    (250, 250, 244),  # 2 paper
    (214, 214, 204),  # 3 flap shade
    (214, 64, 48),    # 4 unread mark
    (72, 112, 176),   # 5 clip
]


def envelope(opened):
    px = [[0] * SIZE for _ in range(SIZE)]
    top = 6 if opened else 4
    for y in range(top, 14):
        for x in range(1, 15):
            edge = y in (top, 13) or x in (1, 14)
            px[y][x] = 1 if edge else 2
    if opened:
        # The open flap: a triangle above the body.
        for y in range(1, top + 1):
            half = y - 1
            for x in range(7 - half, 9 + half):
                if 1 <= x <= 14:
                    px[y][x] = 1 if x in (7 - half, 8 + half) else 3
    # The fold lines from the corners to the middle.
    for i in range(7):
        y = top + i * (13 - top) // 8
        if top <= y < 13:
            px[y][1 + i] = 1
            px[y][14 - i] = 1
    return px


def unread(px):
    for y in range(0, 5):
        for x in range(11, 16):
            if (x - 13) ** 2 + (y - 2) ** 2 <= 5:
                px[y][x] = 4


def clip(px):
    for y in range(7, 16):
        px[y][2] = 5
        px[y][4] = 5
    px[15][3] = 5
    px[7][3] = 5


def picture(name):
    base = name.lower()
    px = envelope(opened=base == "messageread.gif")
    if "attach" in base:
        clip(px)
    if "unread" in base:
        unread(px)
    return px


def lzw(indices):
    """Codes of 9 bits with a clear code before every 254 pixels, so that
    the code table never grows past 9 bits."""
    clear, end = 256, 257
    bits, nbits, out = 0, 0, bytearray()

    def emit(code):
        nonlocal bits, nbits
        bits |= code << nbits
        nbits += 9
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8

    for i, value in enumerate(indices):
        if i % 254 == 0:
            emit(clear)
        emit(value)
    emit(end)
    if nbits:
        out.append(bits & 0xFF)
    return bytes(out)


def gif(px):
    table = b"".join(bytes(c) for c in PALETTE)
    table += b"\0" * (3 * 8 - len(table))  # 8 entries
    head = b"GIF89a" + struct.pack("<HHBBB", SIZE, SIZE, 0xF2, 0, 0) + table
    control = b"\x21\xF9\x04\x01\x00\x00\x00\x00"  # index 0 is transparent
    image = b"\x2C" + struct.pack("<HHHHB", 0, 0, SIZE, SIZE, 0)
    data = lzw([v for row in px for v in row])
    blocks = b"".join(bytes([len(data[i:i + 255])]) + data[i:i + 255]
                      for i in range(0, len(data), 255))
    return head + control + image + b"\x08" + blocks + b"\0" + b"\x3B"


def main(argv):
    out = argv[1]
    os.makedirs(out, exist_ok=True)
    for name in argv[2:]:
        with open(os.path.join(out, name), "wb") as f:
            f.write(gif(picture(name)))


if __name__ == "__main__":
    main(sys.argv)
