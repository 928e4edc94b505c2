#!/usr/bin/env python3
"""Draws the view's built-in pictures into <folder>/images and
<folder>/backgrounds: the search status bar, its tab and box, the server
line icons, the mode and navigation buttons, the scrollbar's arrows, the
tiles' pull-out button, the stream view's logo, the time navigator's OK
and Cancel buttons, the document thumbnails by kind (<folder>/thumbnails),
the glyphs by kind (<folder>/glance) and the view background; and writes
the hidden mode's sound, images/qnugtohs.wav, of exactly 35,354 bytes.

Pictures are RGBA PNG files. The background keeps the name the skin's
fallback asks for; its content is PNG, which the picture loader tells by
its signature.
"""
import os
import struct
import sys
import zlib


class Canvas:
    def __init__(self, width, height, fill=(0, 0, 0, 0)):
        self.width, self.height = width, height
        self.pixels = [[fill] * width for _ in range(height)]

    def rect(self, left, top, right, bottom, colour):
        for y in range(max(top, 0), min(bottom, self.height)):
            row = self.pixels[y]
            for x in range(max(left, 0), min(right, self.width)):
                row[x] = colour

    def frame(self, left, top, right, bottom, colour):
        self.rect(left, top, right, top + 1, colour)
        self.rect(left, bottom - 1, right, bottom, colour)
        self.rect(left, top, left + 1, bottom, colour)
        self.rect(right - 1, top, right, bottom, colour)

    def save(self, path):
        raw = bytearray()
        for row in self.pixels:
            raw.append(0)
            for r, g, b, a in row:
                raw += bytes((r, g, b, a))

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        header = struct.pack(">IIBBBBB", self.width, self.height, 8, 6, 0, 0, 0)
        with open(path, "wb") as out:
            out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                      chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


BAR = (58, 84, 128, 255)
TAB = (74, 104, 152, 255)
EDGE = (30, 40, 60, 255)
WHITE = (255, 255, 255, 255)


def status_bar(images):
    bar = Canvas(400, 22, BAR)
    bar.rect(0, 0, 400, 1, (120, 150, 200, 255))
    bar.frame(0, 0, 400, 22, EDGE)
    bar.save(os.path.join(images, "sbar.png"))
    for name, fill in (("sbartab_normal.png", TAB), ("sbartab_hover.png", (96, 128, 180, 255)),
                       ("sbartab_clicked.png", (48, 70, 110, 255))):
        tab = Canvas(18, 22, fill)
        tab.frame(0, 0, 18, 22, EDGE)
        for i in range(5):
            tab.rect(7 + i // 2, 8 + i, 8 + i // 2, 9 + i, WHITE)
            tab.rect(7 + i // 2, 16 - i, 8 + i // 2, 17 - i, WHITE)
        tab.save(os.path.join(images, name))
    box = Canvas(16, 16, (246, 246, 250, 255))
    box.save(os.path.join(images, "searchstatusbox.png"))
    check = Canvas(12, 12)
    for i in range(4):
        check.rect(1 + i, 5 + i, 3 + i, 7 + i, (20, 140, 40, 255))
    for i in range(6):
        check.rect(5 + i, 8 - i, 7 + i, 10 - i, (20, 140, 40, 255))
    check.save(os.path.join(images, "serv_check.png"))
    alert = Canvas(12, 12)
    alert.rect(5, 1, 7, 8, (200, 30, 30, 255))
    alert.rect(5, 9, 7, 11, (200, 30, 30, 255))
    alert.save(os.path.join(images, "serv_alert.png"))


def mode_buttons(images):
    fills = {"": (224, 228, 236, 255), "_hover": (236, 240, 250, 255), "_pressed": (190, 198, 214, 255)}
    for view in ("stream", "thumbnail", "list"):
        for state, fill in fills.items():
            button = Canvas(40, 36, fill)
            button.frame(0, 0, 40, 36, EDGE)
            if view == "stream":
                for i in range(3):
                    button.frame(8 + 4 * i, 8 + 3 * i, 26 + 4 * i, 26 + 3 * i, EDGE)
            elif view == "thumbnail":
                for row in range(2):
                    for col in range(2):
                        button.rect(9 + 12 * col, 7 + 12 * row, 19 + 12 * col, 17 + 12 * row, EDGE)
            else:
                for row in range(4):
                    button.rect(8, 8 + 6 * row, 32, 11 + 6 * row, EDGE)
            button.save(os.path.join(images, view + state + ".png"))


def navigation_buttons(images):
    fills = {"": (224, 228, 236, 255), "_highlight": (236, 240, 250, 255), "_pressed": (190, 198, 214, 255)}
    for name, direction, bar in (("leftnav", -1, False), ("rightnav", 1, False), ("leftpagenav", -1, True),
                                 ("rightpagenav", 1, True), ("homenav", -1, True), ("endnav", 1, True)):
        for state, fill in fills.items():
            button = Canvas(32, 24, fill)
            button.frame(0, 0, 32, 24, EDGE)
            for i in range(7):
                x = 12 + i if direction > 0 else 19 - i
                button.rect(x, 5 + i, x + 1, 19 - i, EDGE)
            if bar:
                x = 21 if direction > 0 else 9
                button.rect(x, 5, x + 2, 19, EDGE)
            button.save(os.path.join(images, name + state + ".png"))


def scrollbar_arrows(images):
    for name, down in (("scrollbar_uparrow", False), ("scrollbar_downarrow", True)):
        for state, fill in (("", (224, 228, 236, 255)), ("_pressed", (190, 198, 214, 255))):
            arrow = Canvas(16, 16, fill)
            arrow.frame(0, 0, 16, 16, EDGE)
            for i in range(4):
                y = 10 - i if not down else 5 + i
                arrow.rect(4 + i, y, 12 - i, y + 1, EDGE)
            arrow.save(os.path.join(images, name + state + ".png"))


def pullout_button(images):
    for state, fill in (("", TAB), ("_highlight", (96, 128, 180, 255)), ("_pressed", (48, 70, 110, 255))):
        button = Canvas(12, 40, fill)
        button.frame(0, 0, 12, 40, EDGE)
        button.save(os.path.join(images, "tn_metadata_button" + state + ".png"))


def shot(images):
    picture = Canvas(24, 24)
    for i in range(24):
        picture.rect(i, 11, i + 1, 13, (40, 40, 40, 200))
        picture.rect(11, i, 13, i + 1, (40, 40, 40, 200))
    picture.rect(8, 8, 16, 16, (20, 20, 20, 230))
    picture.save(os.path.join(images, "sshot.png"))


def logo(images):
    picture = Canvas(96, 28, (0, 0, 0, 0))
    picture.rect(1, 0, 95, 28, (46, 78, 140, 235))
    picture.rect(0, 1, 96, 27, (46, 78, 140, 235))
    # A stack of three receding cards.
    for i, shade in enumerate((150, 190, 240)):
        left, top = 8 + 6 * i, 5 + 3 * i
        picture.rect(left, top, left + 16, top + 14 - 3 * i, (shade, shade, 255, 255))
        picture.frame(left, top, left + 16, top + 14 - 3 * i, EDGE)
    for i in range(5):
        picture.rect(40 + 10 * i, 9, 47 + 10 * i, 19, WHITE)
    picture.save(os.path.join(images, "lumoraQOR.png"))


def navigator_buttons(images):
    fills = {"": (224, 228, 236, 255), "_hover": (236, 240, 250, 255), "_pressed": (190, 198, 214, 255)}
    for name in ("tn_ok", "tn_cancel"):
        for state, fill in fills.items():
            button = Canvas(64, 22, fill)
            button.frame(0, 0, 64, 22, EDGE)
            for i in range(8):
                if name == "tn_ok":
                    button.rect(24 + i, 10 + (i if i < 3 else 6 - i), 26 + i, 12 + (i if i < 3 else 6 - i), EDGE)
                else:
                    button.rect(28 + i, 7 + i, 30 + i, 9 + i, EDGE)
                    button.rect(35 - i, 7 + i, 37 - i, 9 + i, EDGE)
            button.save(os.path.join(images, name + state + ".png"))


def generic_thumbnail(thumbnails):
    page = Canvas(48, 64, (250, 250, 250, 255))
    page.frame(0, 0, 48, 64, (120, 120, 120, 255))
    for y in range(12, 56, 6):
        page.rect(8, y, 40 if y % 24 else 30, y + 2, (170, 176, 190, 255))
    page.save(os.path.join(thumbnails, "generic-tn.png"))


# A kind's colour and mark, shared by its glyph and its thumbnail.
KINDS = {
    "audio": ((200, 120, 40), "wave"), "email": ((60, 110, 190), "letter"), "generic": ((170, 176, 190), "lines"),
    "html": ((40, 140, 160), "globe"), "image": ((60, 150, 80), "hill"), "memo": ((210, 180, 60), "lines"),
    "message": ((60, 110, 190), "letter"), "pdf": ((190, 50, 50), "lines"), "photoshop": ((40, 80, 160), "hill"),
    "qzs": ((120, 80, 170), "stack"), "text": ((120, 120, 120), "lines"), "video": ((90, 60, 140), "frame"),
    "archive": ((150, 110, 60), "stack"), "contact": ((70, 130, 200), "person"), "event": ((200, 70, 70), "grid"),
    "feed": ((230, 130, 30), "wave"), "note": ((220, 200, 80), "lines"), "task": ((60, 160, 90), "tick"),
    "web": ((40, 140, 160), "globe"), "xml": ((110, 110, 170), "lines"), "ocrdoc": ((120, 120, 120), "lines"),
    "distriblist": ((70, 130, 200), "person"), "lnote": ((220, 200, 80), "lines"), "excel": ((40, 130, 70), "grid"),
    "framemaker": ((120, 80, 170), "lines"), "ie": ((40, 140, 160), "globe"), "ppt": ((200, 90, 40), "frame"),
    "winzip": ((150, 110, 60), "stack"), "word": ((40, 80, 160), "lines"), "wordperfect": ((40, 80, 160), "lines"),
    "document": ((170, 176, 190), "lines"), "doc": ((170, 176, 190), "lines"),
}

# The thumbnails the precache loads and the ones the MIME table names.
THUMBNAILS = ["audio-tn.png", "email-tn.png", "html-tn.gif", "image-tn.png", "memo.gif", "message-sent.gif",
              "pdf-tn.png", "photoshop-tn.gif", "qzs-tn.gif", "text-tn.png", "texturl.gif", "video-tn.png",
              "archive-tn.png", "contact-tn.png", "distriblist-tn.gif", "event-tn.png", "feed-tn.png",
              "message-tn.gif", "note-tn.png", "ocrdoc-tn.gif", "qzs-tn.png", "task-tn.png", "html-tn.png",
              "lnote-tn.png", "web-tn.png", "xml-tn.png"]

# The glyphs of the document kinds and the MIME table, with the mail four.
GLYPHS = ["document.gif", "doc.gif", "audio-gf.png", "contact.gif", "distriblist.gif", "event.gif", "excel.gif",
          "framemaker.gif", "generic-gf.png", "ie.gif", "image-gf.png", "mailIn.gif", "ocrdoc.gif", "pdf-gf.png",
          "photoshop.gif", "ppt.gif", "qzs.gif", "task.gif", "text-gf.png", "text-tn.png", "text.gif",
          "video-gf.png", "winzip.gif", "word.gif", "wordperfect.gif"]


def kind_of(name):
    stem = name.rsplit(".", 1)[0]
    for suffix in ("-tn", "-gf", "-sent"):
        stem = stem.replace(suffix, "")
    if stem.startswith("mail"):
        return "email"
    if stem == "texturl":
        return "html"
    return stem if stem in KINDS else "generic"


def mark(canvas, kind, left, top, size, colour):
    shape = KINDS[kind][1]
    right, bottom = left + size, top + size
    if shape == "lines":
        for y in range(top + 1, bottom - 1, max(2, size // 5)):
            canvas.rect(left, y, right, y + max(1, size // 10), colour)
    elif shape == "letter":
        canvas.frame(left, top + size // 5, right, bottom - size // 5, colour)
        for i in range(size // 2):
            canvas.rect(left + i, top + size // 5 + i // 2, left + i + 1, top + size // 5 + i // 2 + 1, colour)
            canvas.rect(right - 1 - i, top + size // 5 + i // 2, right - i, top + size // 5 + i // 2 + 1, colour)
    elif shape == "hill":
        for i in range(size):
            height = size // 2 - abs(i - size // 2) // 2
            canvas.rect(left + i, bottom - height, left + i + 1, bottom, colour)
    elif shape == "globe":
        canvas.frame(left, top, right, bottom, colour)
        canvas.rect(left, top + size // 2, right, top + size // 2 + 1, colour)
        canvas.rect(left + size // 2, top, left + size // 2 + 1, bottom, colour)
    elif shape == "wave":
        for i in range(size):
            y = top + size // 2 + ((i * 7) % 5 - 2) * size // 10
            canvas.rect(left + i, y, left + i + 1, y + max(1, size // 8), colour)
    elif shape == "frame":
        canvas.frame(left, top + size // 6, right, bottom - size // 6, colour)
        canvas.rect(left + size // 3, top + size // 3, left + 2 * size // 3, bottom - size // 3, colour)
    elif shape == "stack":
        for i in range(3):
            canvas.frame(left + i * size // 6, top + i * size // 6, right - (2 - i) * size // 6,
                         bottom - (2 - i) * size // 6, colour)
    elif shape == "person":
        canvas.rect(left + size // 3, top, right - size // 3, top + size // 3, colour)
        canvas.rect(left + size // 6, top + size // 2, right - size // 6, bottom, colour)
    elif shape == "grid":
        for i in range(0, size, max(2, size // 4)):
            canvas.rect(left + i, top, left + i + 1, bottom, colour)
            canvas.rect(left, top + i, right, top + i + 1, colour)
    elif shape == "tick":
        for i in range(size // 3):
            canvas.rect(left + i, top + size // 2 + i, left + i + 2, top + size // 2 + i + 2, colour)
        for i in range(2 * size // 3):
            canvas.rect(left + size // 3 + i, bottom - size // 6 - i, left + size // 3 + i + 2,
                        bottom - size // 6 - i + 2, colour)


def kind_thumbnails(thumbnails):
    for name in THUMBNAILS:
        kind = kind_of(name)
        r, g, b = KINDS[kind][0]
        page = Canvas(48, 64, (250, 250, 250, 255))
        page.frame(0, 0, 48, 64, (120, 120, 120, 255))
        page.rect(1, 1, 47, 10, (r, g, b, 255))
        mark(page, kind, 10, 20, 28, (r, g, b, 255))
        if name == "message-sent.gif":
            for i in range(6):
                page.rect(36 + i // 2, 50 + i, 37 + i // 2, 51 + i, EDGE)
                page.rect(36 + i // 2, 61 - i, 37 + i // 2, 62 - i, EDGE)
        page.save(os.path.join(thumbnails, name))


def glyphs(glance):
    names = GLYPHS + ["mailIn.png", "mailInAttach.png", "mailOut.png", "mailOutAttach.png"]
    for name in names:
        kind = kind_of(name)
        r, g, b = KINDS[kind][0]
        icon = Canvas(16, 16)
        icon.rect(2, 1, 14, 15, (250, 250, 250, 255))
        icon.frame(2, 1, 14, 15, (r // 2, g // 2, b // 2, 255))
        mark(icon, kind, 4, 4, 8, (r, g, b, 255))
        if name.startswith("mailOut"):
            icon.rect(10, 12, 15, 13, EDGE)
            icon.rect(13, 11, 14, 14, EDGE)
        if "Attach" in name:
            icon.frame(0, 9, 4, 16, EDGE)
        icon.save(os.path.join(glance, name))


def shot_sound(images):
    """An 8-bit mono 22,050 Hz sound of 35,310 sample bytes: a decaying
    noise burst over a low thump, the same bytes on every build."""
    count = 35354 - 44
    rate = 22050
    samples = bytearray(count)
    seed = 12345
    for i in range(count):
        seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
        noise = ((seed >> 16) & 0xFF) - 128
        decay = 0.999 ** i
        thump = 60 * (0.9995 ** i) * (1 if (i * 80 // rate) % 2 == 0 else -1)
        value = 128 + int(noise * decay * 0.8 + thump)
        samples[i] = max(0, min(255, value))
    header = (b"RIFF" + struct.pack("<I", 36 + count) + b"WAVE" + b"fmt " +
              struct.pack("<IHHIIHH", 16, 1, 1, rate, rate, 1, 8) + b"data" + struct.pack("<I", count))
    with open(os.path.join(images, "qnugtohs.wav"), "wb") as out:
        out.write(header + bytes(samples))


def background(backgrounds):
    picture = Canvas(64, 64)
    for y in range(64):
        shade = 210 - y // 2
        picture.rect(0, y, 64, y + 1, (shade - 30, shade - 10, shade + 20, 255))
    picture.save(os.path.join(backgrounds, "background.jpg"))


def main():
    folder = sys.argv[1]
    images = os.path.join(folder, "images")
    backgrounds = os.path.join(folder, "backgrounds")
    os.makedirs(images, exist_ok=True)
    os.makedirs(backgrounds, exist_ok=True)
    thumbnails = os.path.join(folder, "thumbnails")
    os.makedirs(thumbnails, exist_ok=True)
    generic_thumbnail(thumbnails)
    kind_thumbnails(thumbnails)
    glance = os.path.join(folder, "glance")
    os.makedirs(glance, exist_ok=True)
    glyphs(glance)
    shot_sound(images)
    status_bar(images)
    mode_buttons(images)
    navigation_buttons(images)
    scrollbar_arrows(images)
    pullout_button(images)
    shot(images)
    logo(images)
    navigator_buttons(images)
    background(backgrounds)


if __name__ == "__main__":
    main()
