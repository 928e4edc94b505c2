#!/usr/bin/env python3
"""Drives an X window as a user would, through XTest, and photographs it.

  xdrive.py type WINDOW TEXT     activates WINDOW, presses Alt+D, types TEXT, Enter
  xdrive.py keys WINDOW KEYS     activates WINDOW and taps the keys (X key names,
                                 separated by blanks)
  xdrive.py enter WINDOW TEXT    activates WINDOW, types TEXT where its focus is, Enter
  xdrive.py menu WINDOW X,Y KEYS right-clicks at (X, Y) of the window until a new
                                 window (its menu) shows, 60 s at most, then taps
                                 the keys into it
  xdrive.py click WINDOW X,Y     clicks at (X, Y) of the window and waits (30 s at
                                 most) until its pixels change or it is gone
  xdrive.py shot WINDOW FILE     writes the window's pixels as a PNG
  xdrive.py black WINDOW SIDE    fails when the window shows a square of pure
                                 black of SIDE pixels or more (pixels that
                                 nothing painted), printing where
  xdrive.py popup WINDOW X,Y     clicks at (X, Y) of the window until a new
                                 window (a menu) shows, 30 s at most, then
                                 closes it with Escape
  xdrive.py settle WINDOW T0 [DIR]
                                 waits until the window's view area has not
                                 changed for 2 s (at most 120 s) and prints
                                 the seconds from T0 (a time.time() value)
                                 to its first look read and to its last
                                 change; with DIR, also keeps
                                 each distinct look of the window there as
                                 <seconds from T0>.png

WINDOW is an X window id (as xwininfo prints it). Only libX11 and libXtst
through ctypes: the test needs no package beyond the ones the build uses.
"""
import ctypes
import ctypes.util
import struct
import sys
import time
import zlib

x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
xtst = ctypes.CDLL(ctypes.util.find_library("Xtst"))
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XStringToKeysym.restype = ctypes.c_ulong
x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
x11.XKeysymToKeycode.restype = ctypes.c_ubyte
x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x11.XGetImage.restype = ctypes.c_void_p
x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                          ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
x11.XGetInputFocus.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p, ctypes.c_void_p,
                           ctypes.c_void_p, ctypes.c_void_p]
x11.XFree.argtypes = [ctypes.c_void_p]
x11.XGrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                              ctypes.c_ulong]
x11.XUngrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
x11.XTranslateCoordinates.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                                      ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
# A window that goes away under a request is an answer, not a reason to end.
ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
x11.XSetErrorHandler(ERROR_HANDLER)


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
                ("visual", ctypes.c_void_p), ("root", ctypes.c_ulong), ("rest", ctypes.c_byte * 128)]


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5), ("pad", ctypes.c_byte * 96)]


def activate(d, window):
    # Through the window manager, as a click on the task bar would.
    event = ClientMessage()
    event.type = 33  # ClientMessage
    event.send_event = 1
    event.window = window
    event.message_type = x11.XInternAtom(d, b"_NET_ACTIVE_WINDOW", 0)
    event.format = 32
    event.data[0] = 2  # from a pager: honoured without a time stamp
    mask = (1 << 19) | (1 << 20)  # SubstructureNotify | SubstructureRedirect
    x11.XSendEvent(d, x11.XDefaultRootWindow(d), 0, mask, ctypes.byref(event))
    x11.XSync(d, 0)


def key(d, name, down):
    code = x11.XKeysymToKeycode(d, x11.XStringToKeysym(name.encode()))
    if not code:
        raise SystemExit(f"xdrive: no key for {name}")
    xtst.XTestFakeKeyEvent(d, code, 1 if down else 0, 0)
    x11.XSync(d, 0)


def tap(d, name, shift=False):
    if shift:
        key(d, "Shift_L", True)
    key(d, name, True)
    key(d, name, False)
    if shift:
        key(d, "Shift_L", False)


def parent(d, window):
    root, up, children = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
    count = ctypes.c_uint()
    if not x11.XQueryTree(d, window, ctypes.byref(root), ctypes.byref(up), ctypes.byref(children),
                          ctypes.byref(count)):
        return 0
    if children:
        x11.XFree(children)
    return 0 if up.value == root.value else up.value


def has_focus(d, window):
    focus, revert = ctypes.c_ulong(), ctypes.c_int()
    x11.XGetInputFocus(d, ctypes.byref(focus), ctypes.byref(revert))
    w = focus.value
    while w > 1:
        if w == window:
            return True
        w = parent(d, w)
    return False


def focus(d, window):
    # The window manager acts on the request in its own time: asked again
    # every two seconds until the focus is in the window, for 30 s at most.
    deadline = time.monotonic() + 30
    while not has_focus(d, window):
        if time.monotonic() > deadline:
            raise SystemExit("xdrive: the window never got the focus")
        activate(d, window)
        asked = time.monotonic()
        while not has_focus(d, window) and time.monotonic() - asked < 2:
            time.sleep(0.05)


def type_text(d, window, text):
    focus(d, window)
    # The frame handles its keys in order: the box has the focus before the
    # first typed key arrives.
    key(d, "Alt_L", True)
    tap(d, "d")
    key(d, "Alt_L", False)
    type_only(d, text)
    tap(d, "Return")


def type_only(d, text):
    for ch in text:
        if ch.isalnum() and ch.isascii():
            tap(d, ch.lower(), shift=ch.isupper())
        elif ch == " ":
            tap(d, "space")
        else:
            raise SystemExit(f"xdrive: cannot type {ch!r}")


def png(path, width, height, rgb_rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)
    raw = b"".join(b"\0" + row for row in rgb_rows)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        f.write(chunk(b"IEND", b""))


def shot(d, window, path):
    attributes = XWindowAttributes()
    x11.XGetWindowAttributes(d, ctypes.c_ulong(window), ctypes.byref(attributes))
    w, h = attributes.width, attributes.height
    image = ctypes.cast(x11.XGetImage(d, window, 0, 0, w, h, 0xFFFFFFFF, 2), ctypes.POINTER(XImage))
    if not image:
        raise SystemExit("xdrive: the window's pixels cannot be read")
    im = image.contents
    if im.bits_per_pixel != 32:
        raise SystemExit(f"xdrive: {im.bits_per_pixel} bits per pixel")
    data = ctypes.string_at(im.data, im.bytes_per_line * h)
    rows = []
    for y in range(h):
        line = data[y * im.bytes_per_line:y * im.bytes_per_line + 4 * w]
        row = bytearray(3 * w)
        row[0::3] = line[2::4]
        row[1::3] = line[1::4]
        row[2::3] = line[0::4]
        rows.append(bytes(row))
    png(path, w, h, rows)


def rgb_rows(d, window):
    attributes = XWindowAttributes()
    x11.XGetWindowAttributes(d, ctypes.c_ulong(window), ctypes.byref(attributes))
    w, h = attributes.width, attributes.height
    image = ctypes.cast(x11.XGetImage(d, window, 0, 0, w, h, 0xFFFFFFFF, 2), ctypes.POINTER(XImage))
    if not image:
        raise SystemExit("xdrive: the window's pixels cannot be read")
    im = image.contents
    data = ctypes.string_at(im.data, im.bytes_per_line * h)
    rows = [data[y * im.bytes_per_line:y * im.bytes_per_line + 4 * w] for y in range(h)]
    x11.XFree(im.data)
    x11.XFree(image)
    return w, rows


def black(d, window, side):
    # The side of the largest all-black square ending at each pixel, row by row.
    w, rows = rgb_rows(d, window)
    above = [0] * (w + 1)
    for y, row in enumerate(rows):
        here = [0] * (w + 1)
        for x in range(w):
            if row[4 * x] == 0 and row[4 * x + 1] == 0 and row[4 * x + 2] == 0:
                here[x + 1] = min(above[x], above[x + 1], here[x]) + 1
                if here[x + 1] >= side:
                    raise SystemExit(f"xdrive: a black square of {side} pixels ends at {x},{y}")
        above = here


def popup(d, window, at):
    x, y = (int(v) for v in at.split(","))
    focus(d, window)
    deadline = time.monotonic() + 30
    while True:
        before = shown_windows(d)
        rx, ry, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
        x11.XTranslateCoordinates(d, window, x11.XDefaultRootWindow(d), x, y, ctypes.byref(rx),
                                  ctypes.byref(ry), ctypes.byref(child))
        xtst.XTestFakeMotionEvent(d, -1, rx.value, ry.value, 0)
        xtst.XTestFakeButtonEvent(d, 1, 1, 0)
        xtst.XTestFakeButtonEvent(d, 1, 0, 0)
        x11.XSync(d, 0)
        asked = time.monotonic()
        while time.monotonic() - asked < 3:
            if shown_windows(d) - before and keyboard_grabbed(d):
                tap(d, "Escape")
                return
            time.sleep(0.05)
        if time.monotonic() > deadline:
            raise SystemExit("xdrive: no menu came up on a click")


def pixels(d, window):
    attributes = XWindowAttributes()
    x11.XGetWindowAttributes(d, ctypes.c_ulong(window), ctypes.byref(attributes))
    w, h = attributes.width, attributes.height
    # Below the bars, above the status bar: the caret and the spinner never count.
    top, bottom = h * 3 // 10, max(h * 3 // 10 + 1, h - 40)
    image = ctypes.cast(x11.XGetImage(d, window, 0, top, w, bottom - top, 0xFFFFFFFF, 2),
                        ctypes.POINTER(XImage))
    if not image:
        return None
    im = image.contents
    data = ctypes.string_at(im.data, im.bytes_per_line * im.height)
    # What XDestroyImage (a macro) does for an image of XGetImage.
    x11.XFree(im.data)
    x11.XFree(image)
    return zlib.crc32(data)


def settle(d, window, t0, frames=None):
    def keep(at):
        if frames:
            shot(d, window, f"{frames}/{at - t0:07.3f}.png")
    last, changed = pixels(d, window), time.time()
    first = changed
    keep(changed)
    deadline = time.time() + 120
    while time.time() - changed < 2:
        if time.time() > deadline:
            raise SystemExit("xdrive: the window never settled")
        time.sleep(0.05)
        now = pixels(d, window)
        if now != last:
            last, changed = now, time.time()
            keep(changed)
    print(f"{first - t0:.3f} {changed - t0:.3f}")


def window_crc(d, window):
    attributes = XWindowAttributes()
    if not x11.XGetWindowAttributes(d, ctypes.c_ulong(window), ctypes.byref(attributes)):
        return None
    image = ctypes.cast(x11.XGetImage(d, window, 0, 0, attributes.width, attributes.height,
                                      0xFFFFFFFF, 2), ctypes.POINTER(XImage))
    if not image:
        return None
    im = image.contents
    crc = zlib.crc32(ctypes.string_at(im.data, im.bytes_per_line * im.height))
    x11.XFree(im.data)
    x11.XFree(image)
    return crc


def click(d, window, at):
    x, y = (int(v) for v in at.split(","))
    focus(d, window)
    before = window_crc(d, window)
    rx, ry, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
    x11.XTranslateCoordinates(d, window, x11.XDefaultRootWindow(d), x, y, ctypes.byref(rx),
                              ctypes.byref(ry), ctypes.byref(child))
    xtst.XTestFakeMotionEvent(d, -1, rx.value, ry.value, 0)
    xtst.XTestFakeButtonEvent(d, 1, 1, 0)
    xtst.XTestFakeButtonEvent(d, 1, 0, 0)
    x11.XSync(d, 0)
    deadline = time.monotonic() + 30
    while True:
        now = window_crc(d, window)
        if now is None or now != before:
            return
        if time.monotonic() > deadline:
            raise SystemExit("xdrive: the click changed nothing")
        time.sleep(0.05)


class FullWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
                ("visual", ctypes.c_void_p), ("root", ctypes.c_ulong), ("class_", ctypes.c_int),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


def shown_windows(d):
    root, up, children = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.POINTER(ctypes.c_ulong)()
    count = ctypes.c_uint()
    if not x11.XQueryTree(d, x11.XDefaultRootWindow(d), ctypes.byref(root), ctypes.byref(up),
                          ctypes.byref(children), ctypes.byref(count)):
        return set()
    shown = set()
    for i in range(count.value):
        attributes = FullWindowAttributes()
        if x11.XGetWindowAttributes(d, ctypes.c_ulong(children[i]), ctypes.byref(attributes)) and \
                attributes.map_state == 2:  # IsViewable
            shown.add(children[i])
    if children:
        x11.XFree(children)
    return shown


def keyboard_grabbed(d):
    # Another client's grab makes ours fail with AlreadyGrabbed.
    if x11.XGrabKeyboard(d, x11.XDefaultRootWindow(d), 0, 1, 1, 0) == 0:
        x11.XUngrabKeyboard(d, 0)
        x11.XSync(d, 0)
        return False
    return True


def menu(d, window, at, keys):
    x, y = (int(v) for v in at.split(","))
    focus(d, window)
    deadline = time.monotonic() + 60
    while True:
        before = shown_windows(d)
        rx, ry, child = ctypes.c_int(), ctypes.c_int(), ctypes.c_ulong()
        x11.XTranslateCoordinates(d, window, x11.XDefaultRootWindow(d), x, y, ctypes.byref(rx),
                                  ctypes.byref(ry), ctypes.byref(child))
        xtst.XTestFakeMotionEvent(d, -1, rx.value, ry.value, 0)
        xtst.XTestFakeButtonEvent(d, 3, 1, 0)
        xtst.XTestFakeButtonEvent(d, 3, 0, 0)
        x11.XSync(d, 0)
        # The window may have nothing under the point yet: asked again.
        asked = time.monotonic()
        while time.monotonic() - asked < 3:
            if shown_windows(d) - before and keyboard_grabbed(d):
                # The menu takes the keys: it holds the keyboard.
                for name in keys.split():
                    tap(d, name)
                return
            time.sleep(0.05)
        if time.monotonic() > deadline:
            raise SystemExit("xdrive: no menu came up")


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "menu":
        d = x11.XOpenDisplay(None)
        if not d:
            raise SystemExit("xdrive: no display")
        menu(d, int(sys.argv[2], 0), sys.argv[3], sys.argv[4])
        return
    if len(sys.argv) == 5 and sys.argv[1] == "settle":
        d = x11.XOpenDisplay(None)
        if not d:
            raise SystemExit("xdrive: no display")
        settle(d, int(sys.argv[2], 0), float(sys.argv[3]), sys.argv[4])
        return
    if len(sys.argv) != 4 or sys.argv[1] not in ("type", "keys", "enter", "click", "shot", "settle", "black",
                                                  "popup"):
        raise SystemExit(__doc__)
    d = x11.XOpenDisplay(None)
    if not d:
        raise SystemExit("xdrive: no display")
    window = int(sys.argv[2], 0)
    if sys.argv[1] == "type":
        type_text(d, window, sys.argv[3])
    elif sys.argv[1] == "enter":
        focus(d, window)
        type_only(d, sys.argv[3])
        tap(d, "Return")
    elif sys.argv[1] == "keys":
        focus(d, window)
        for name in sys.argv[3].split():
            tap(d, name)
    elif sys.argv[1] == "click":
        click(d, window, sys.argv[3])
    elif sys.argv[1] == "settle":
        settle(d, window, float(sys.argv[3]))
    elif sys.argv[1] == "black":
        black(d, window, int(sys.argv[3]))
    elif sys.argv[1] == "popup":
        popup(d, window, sys.argv[3])
    else:
        shot(d, window, sys.argv[3])


if __name__ == "__main__":
    main()
