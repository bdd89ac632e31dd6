#!/usr/bin/python3
"""Converts an X window dump (xwd, TrueColor ZPixmap) to PNG, optionally cropped to what is not
background (the windows on an otherwise empty virtual screen).

usage: xwd2png.py IN.xwd OUT.png [--crop]
"""

import struct
import sys
import zlib

HEADER_FIELDS = 25


def read_xwd(data):
    if len(data) < HEADER_FIELDS * 4:
        raise ValueError("too short for an xwd header")
    fields = struct.unpack(">25I", data[:100])
    (header_size, version, pixmap_format, depth, width, height, _xoffset, byte_order,
     _unit, _bit_order, _pad, bits_per_pixel, bytes_per_line, visual_class, red_mask,
     green_mask, blue_mask, _bits_rgb, _cmap_entries, ncolors) = fields[:20]
    if version != 7 or pixmap_format != 2:
        raise ValueError("only version 7 ZPixmap dumps are supported")
    if bits_per_pixel not in (24, 32) or visual_class not in (4, 5):
        raise ValueError("only TrueColor 24/32-bit dumps are supported (depth %d)" % depth)
    if width == 0 or height == 0 or width > 16384 or height > 16384:
        raise ValueError("bad size %dx%d" % (width, height))
    offset = header_size + ncolors * 12
    if len(data) < offset + bytes_per_line * height:
        raise ValueError("image data cut short")
    step = bits_per_pixel // 8
    order = "<" if byte_order == 0 else ">"
    fmt = order + ("I" if step == 4 else "")

    def shift(mask):
        return (mask & -mask).bit_length() - 1

    shifts = [(m, shift(m)) for m in (red_mask, green_mask, blue_mask)]
    rows = []
    for y in range(height):
        line = data[offset + y * bytes_per_line:offset + y * bytes_per_line + width * step]
        row = bytearray(width * 3)
        for x in range(width):
            if step == 4:
                (pixel,) = struct.unpack_from(fmt, line, x * 4)
            else:
                b = line[x * 3:x * 3 + 3]
                pixel = int.from_bytes(b, "little" if byte_order == 0 else "big")
            for c, (mask, s) in enumerate(shifts):
                row[x * 3 + c] = (pixel & mask) >> s
        rows.append(bytes(row))
    return width, height, rows


def crop(width, height, rows):
    background = rows[0][0:3]
    top, bottom, left, right = height, -1, width, -1
    for y, row in enumerate(rows):
        xs = [x for x in range(width) if row[x * 3:x * 3 + 3] != background]
        if xs:
            top, bottom = min(top, y), y
            left, right = min(left, xs[0]), max(right, xs[-1])
    if bottom < 0:
        return width, height, rows
    return (right - left + 1, bottom - top + 1,
            [row[left * 3:(right + 1) * 3] for row in rows[top:bottom + 1]])


def write_png(path, width, height, rows):
    def chunk(kind, payload):
        body = kind + payload
        return struct.pack(">I", len(payload)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + row for row in rows)
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))
    with open(path, "wb") as out:
        out.write(png)


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], "rb") as f:
        data = f.read()
    try:
        width, height, rows = read_xwd(data)
    except ValueError as err:
        print("xwd2png: %s: %s" % (argv[1], err), file=sys.stderr)
        return 1
    if "--crop" in argv[3:]:
        width, height, rows = crop(width, height, rows)
    write_png(argv[2], width, height, rows)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
