#!/usr/bin/env python3
"""Looks at an X window's picture the way the approval test needs it.

Usage: x11_look.py WINDOW_ID [PNG_FILE]   (DISPLAY names the server)

Prints one line: the mean brightness (0 to 255) of a grid of points over the window, then the
centre x and y (window coordinates) and the count of the bright primary-blue pixels in the
window's middle column, where a centred dialog keeps its confirming button; "-1 -1 0" when there
are none. The dialog's overlay dims every other control, so while it is open the only bright
primary control is its own. With PNG_FILE the picture is also written there (the artefacts).
Only libX11 through ctypes: the machine has no screenshot tool of X.
"""
import ctypes
import ctypes.util
import struct
import sys
import zlib


class XImage(ctypes.Structure):
    _fields_ = [
        ("width", ctypes.c_int),
        ("height", ctypes.c_int),
        ("xoffset", ctypes.c_int),
        ("format", ctypes.c_int),
        ("data", ctypes.POINTER(ctypes.c_ubyte)),
        ("byte_order", ctypes.c_int),
        ("bitmap_unit", ctypes.c_int),
        ("bitmap_bit_order", ctypes.c_int),
        ("bitmap_pad", ctypes.c_int),
        ("depth", ctypes.c_int),
        ("bytes_per_line", ctypes.c_int),
        ("bits_per_pixel", ctypes.c_int),
    ]


class XWindowAttributes(ctypes.Structure):
    # Only the leading members are read; the rest of the structure is padding here.
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("rest", ctypes.c_char * 256)]


def write_png(img: XImage, file: str) -> None:
    rows = bytearray()
    for y in range(img.height):
        rows.append(0)
        line = ctypes.string_at(ctypes.addressof(img.data.contents) + y * img.bytes_per_line, img.width * 4)
        for x in range(img.width):
            rows += bytes((line[4 * x + 2], line[4 * x + 1], line[4 * x]))

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", img.width, img.height, 8, 2, 0, 0, 0)
    with open(file, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 6)) +
                chunk(b"IEND", b""))


def main() -> int:
    window = int(sys.argv[1], 0)
    x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]
    x11.XGetImage.restype = ctypes.POINTER(XImage)
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        print("no display", file=sys.stderr)
        return 2
    attributes = XWindowAttributes()
    if not x11.XGetWindowAttributes(display, window, ctypes.byref(attributes)):
        print("no such window", file=sys.stderr)
        return 2
    z_pixmap = 2
    image = x11.XGetImage(display, window, 0, 0, attributes.width, attributes.height, 0xFFFFFFFF, z_pixmap)
    if not image or image.contents.bits_per_pixel != 32:
        print("no picture of the window", file=sys.stderr)
        return 2
    img = image.contents
    total = 0
    count = 0
    for row in range(1, 20):
        for column in range(1, 30):
            x = img.width * column // 30
            y = img.height * row // 20
            at = y * img.bytes_per_line + x * 4
            blue, green, red = img.data[at], img.data[at + 1], img.data[at + 2]
            total += (red * 299 + green * 587 + blue * 114) // 1000
            count += 1
    sum_x = sum_y = found = 0
    for y in range(img.height):
        line = ctypes.string_at(ctypes.addressof(img.data.contents) + y * img.bytes_per_line, img.width * 4)
        for x in range(max(0, img.width // 2 - 240), min(img.width, img.width // 2 + 240)):
            blue, green, red = line[4 * x], line[4 * x + 1], line[4 * x + 2]
            if blue >= 220 and red <= 130 and 120 <= green <= 200:
                sum_x += x
                sum_y += y
                found += 1
    if found:
        print(total // count, sum_x // found, sum_y // found, found)
    else:
        print(total // count, -1, -1, 0)
    if len(sys.argv) > 2:
        write_png(img, sys.argv[2])
    x11.XCloseDisplay(display)
    return 0


if __name__ == "__main__":
    sys.exit(main())
