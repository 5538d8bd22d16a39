"""Draws the program's icon: icons/icon.ico (the window icon, one 256 x 256 picture in
16 colours, every pixel opaque) and the desktop's icons under icons/hicolor."""
import math
import struct

SIZE = 256
BACKGROUND = (0x07, 0x17, 0x25)
RING = (0xE6, 0xF0, 0xFA)
DOT = (0xE5, 0x39, 0x35)


def mix(a, b, t):
    return tuple(round(a[i] + (b[i] - a[i]) * t) for i in range(3))


# Background, five shades towards the ring, five towards the dot, and five
# between ring and dot: enough for smooth edges.
PALETTE = [BACKGROUND]
PALETTE += [mix(BACKGROUND, RING, k / 5) for k in range(1, 6)]
PALETTE += [mix(BACKGROUND, DOT, k / 5) for k in range(1, 6)]
PALETTE += [mix(RING, DOT, k / 5) for k in range(1, 5)]
PALETTE.append((0x0E, 0x2A, 0x40))  # unused slot
assert len(PALETTE) == 16


def coverage(d, inner, outer):
    """Share of a pixel at distance d inside the band [inner, outer]."""
    return max(0.0, min(1.0, outer - d + 0.5)) * max(0.0, min(1.0, d - inner + 0.5))


def nearest(colour):
    return min(range(16), key=lambda i: sum((PALETTE[i][c] - colour[c]) ** 2 for c in range(3)))


def pixel(x, y):
    cx = cy = (SIZE - 1) / 2
    d = math.hypot(x - cx, y - cy)
    colour = mix(BACKGROUND, RING, coverage(d, 92, 108))
    colour = mix(colour, DOT, coverage(d, -1, 60))
    return nearest(colour)


rows = []
for y in range(SIZE - 1, -1, -1):  # bottom row first
    row = bytearray()
    for x in range(0, SIZE, 2):
        row.append((pixel(x, y) << 4) | pixel(x + 1, y))
    rows.append(bytes(row))
xor = b"".join(rows)
mask = bytes(SIZE // 8 * SIZE)
palette = b"".join(bytes((b, g, r, 0)) for (r, g, b) in PALETTE)
header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 4, 0, len(xor) + len(mask), 0, 0, 16, 0)
image = header + palette + xor + mask
icondir = struct.pack("<HHH", 0, 1, 1)
entry = struct.pack("<BBBBHHII", 0, 0, 16, 0, 1, 4, len(image), 6 + 16)
with open("icon.ico", "wb") as f:
    f.write(icondir + entry + image)


# The desktop's icons: the same picture at each size a menu or dock asks for,
# in full colour (sampled 4 x 4 per pixel), and as a scalable drawing.
def png(size):
    import zlib

    def at(x, y):
        c = size / 2
        d = math.hypot(x - c, y - c) * SIZE / size
        colour = BACKGROUND
        if 92 <= d <= 108:
            colour = RING
        if d <= 60:
            colour = DOT
        return colour

    rows = b""
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            samples = [at(x + (i + 0.5) / 4, y + (j + 0.5) / 4) for i in range(4) for j in range(4)]
            row += bytes(round(sum(s[k] for s in samples) / 16) for k in range(3))
        rows += bytes(row)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9))
            + chunk(b"IEND", b""))


NAME = "br.com.trelvanix.desktop"
SVG = """<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
  <rect width="256" height="256" fill="#%02x%02x%02x"/>
  <circle cx="128" cy="128" r="100" fill="none" stroke="#%02x%02x%02x" stroke-width="16"/>
  <circle cx="128" cy="128" r="60" fill="#%02x%02x%02x"/>
</svg>
""" % (BACKGROUND + RING + DOT)

import os

for size in (16, 22, 24, 32, 48, 64, 128, 256, 512):
    folder = os.path.join("hicolor", "%dx%d" % (size, size), "apps")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, NAME + ".png"), "wb") as f:
        f.write(png(size))
os.makedirs(os.path.join("hicolor", "scalable", "apps"), exist_ok=True)
with open(os.path.join("hicolor", "scalable", "apps", NAME + ".svg"), "w") as f:
    f.write(SVG)
