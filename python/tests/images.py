"""Tiny image files written from scratch, for fixtures."""

import random
import struct
import zlib


def pixels(width, height, seed=1, alpha=False, noise=24):
    """Rows of RGB(A) bytes: a smooth gradient with some noise, so every
    encoder has something to do (noise=0: a plain gradient that PNG packs
    well)."""
    rng = random.Random(seed)
    rows = []
    for y in range(height):
        row = bytearray()
        for x in range(width):
            r = (x * 255 // max(width - 1, 1) + rng.randrange(noise + 1)) & 255
            g = (y * 255 // max(height - 1, 1) + rng.randrange(noise + 1)) & 255
            b = (rng.randrange(10 * noise + 1) + seed * 40) & 255
            row += bytes((r, g, b))
            if alpha:
                row.append(0 if (x + y) % 3 == 0 else 255)
        rows.append(bytes(row))
    return rows


def png_bytes(width, height, seed=1, alpha=False, noise=24):
    rows = pixels(width, height, seed, alpha, noise)
    raw = b"".join(b"\0" + r for r in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    ihdr = struct.pack(">IIBBBBB", width, height, 8, 6 if alpha else 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def bmp_bytes(width, height, seed=1):
    rows = pixels(width, height, seed)
    stride = (width * 3 + 3) & ~3
    body = bytearray()
    for r in reversed(rows):  # bottom-up, BGR
        line = bytearray()
        for x in range(width):
            red, green, blue = r[3 * x : 3 * x + 3]
            line += bytes((blue, green, red))
        body += line + b"\0" * (stride - len(line))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(body), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, len(body), 2835, 2835, 0, 0)
    return header + info + bytes(body)


def write_png(path, width, height, seed=1, alpha=False, noise=24):
    with open(path, "wb") as f:
        f.write(png_bytes(width, height, seed, alpha, noise))
    return path


def write_bmp(path, width, height, seed=1):
    with open(path, "wb") as f:
        f.write(bmp_bytes(width, height, seed))
    return path


def png_size(path):
    """(width, height) from a PNG file's header."""
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", head[:8]
    return struct.unpack(">II", head[16:24])


def kind(path):
    """The format a file's leading bytes say: 'png', 'jpeg', 'bmp' or None."""
    with open(path, "rb") as f:
        head = f.read(8)
    if head.startswith(b"\x89PNG"):
        return "png"
    if head.startswith(b"\xff\xd8\xff"):
        return "jpeg"
    if head.startswith(b"BM"):
        return "bmp"
    return None
