"""Drawing helpers of the build-time bitmap scripts: a canvas saved as a
24-bit bottom-up BMP (or as an RGBA PNG for the desktop's icon themes),
magenta (255, 0, 255) being the key colour that the programs load as
transparent, and a few shapes the small pictures share.

A script beside a folder imports it with
    sys.path.insert(0, <path of this folder>); from bitmaps import Canvas
"""
import struct
import zlib

KEY = (255, 0, 255)


class Canvas:
    def __init__(self, width, height, fill=KEY):
        self.width, self.height = width, height
        self.pixels = [[fill] * width for _ in range(height)]

    def rect(self, left, top, right, bottom, colour):
        for y in range(max(top, 0), min(bottom, self.height)):
            for x in range(max(left, 0), min(right, self.width)):
                self.pixels[y][x] = colour

    def point(self, x, y, colour):
        if 0 <= x < self.width and 0 <= y < self.height:
            self.pixels[y][x] = colour

    def frame(self, left, top, right, bottom, colour):
        # A one-pixel outline inside the rectangle.
        self.rect(left, top, right, top + 1, colour)
        self.rect(left, bottom - 1, right, bottom, colour)
        self.rect(left, top, left + 1, bottom, colour)
        self.rect(right - 1, top, right, bottom, colour)

    def disc(self, cx, cy, r, colour):
        for y in range(int(cy - r) - 1, int(cy + r) + 2):
            for x in range(int(cx - r) - 1, int(cx + r) + 2):
                if (x - cx) ** 2 + (y - cy) ** 2 <= r * r:
                    self.point(x, y, colour)

    def vertical_gradient(self, left, top, right, bottom, start, end):
        span = max(bottom - top - 1, 1)
        for y in range(top, bottom):
            t = (y - top) / span
            colour = tuple(round(a + (b - a) * t) for a, b in zip(start, end))
            self.rect(left, y, right, y + 1, colour)

    def save_png(self, path):
        # RGBA, the key colour fully transparent (icons of the desktop's themes).
        raw = bytearray()
        for row in self.pixels:
            raw += b"\0"
            for colour in row:
                raw += bytes(colour) + (b"\0" if colour == KEY else b"\xff")

        def chunk(kind, data):
            return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 6, 0, 0, 0)
        with open(path, "wb") as out:
            out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
                      + chunk(b"IEND", b""))

    def save(self, path):
        stride = (self.width * 3 + 3) // 4 * 4
        rows = bytearray()
        for y in range(self.height - 1, -1, -1):
            row = bytearray()
            for r, g, b in self.pixels[y]:
                row += bytes((b, g, r))
            row += b"\0" * (stride - len(row))
            rows += row
        header = struct.pack("<2sIHHI", b"BM", 54 + len(rows), 0, 0, 54)
        info = struct.pack("<IiiHHIIiiII", 40, self.width, self.height, 1, 24, 0, len(rows), 2835, 2835, 0, 0)
        with open(path, "wb") as out:
            out.write(header + info + rows)


def check_mark(c, left, top, colour):
    # A two-pixel-thick tick in a 16 x 16 cell: down to (6, 12), up to (13, 4).
    for i in range(4):
        c.rect(left + 3 + i, top + 8 + i, left + 5 + i, top + 10 + i, colour)
    for i in range(7):
        c.rect(left + 7 + i, top + 10 - i, left + 9 + i, top + 12 - i, colour)


def right_arrow(c, left, top, colour):
    # A shaft and a head pointing right in a 16 x 16 cell.
    c.rect(left + 2, top + 7, left + 9, top + 10, colour)
    for i in range(5):
        c.rect(left + 9 + i, top + 4 + i, left + 10 + i, top + 13 - i, colour)


def check_box(c, left, top, edge, face):
    # A 13 x 13 box centred in a 16 x 16 cell.
    c.rect(left + 1, top + 1, left + 14, top + 14, face)
    c.frame(left + 1, top + 1, left + 14, top + 14, edge)
