#!/usr/bin/env python3
"""Checks the committed client icons without the tools that make them:
marlix.ico holds exactly the six sizes, each stored as the PNG file of the
same size in icons/, and every PNG is a well-formed 8-bit RGBA image of its
size whose rounded corners are transparent and whose middle is opaque."""

import pathlib
import struct
import sys
import unittest
import xml.etree.ElementTree as ET
import zlib

RESOURCES = pathlib.Path(__file__).resolve().parent.parent / "client" / "resources"
SIZES = (16, 32, 48, 64, 128, 256)
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_chunks(data):
    """Yields (type, body) for each chunk, failing on a bad length or CRC."""
    if data[:8] != PNG_SIGNATURE:
        raise ValueError("no PNG signature")
    pos = 8
    while pos < len(data):
        if pos + 12 > len(data):
            raise ValueError(f"chunk header cut short at {pos}")
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if len(body) != length:
            raise ValueError(f"{kind!r} chunk cut short")
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        if crc != zlib.crc32(kind + body):
            raise ValueError(f"{kind!r} chunk has a bad CRC")
        yield kind, body
        pos += 12 + length


def decode_rgba(data):
    """Returns (width, height, rows) of a non-interlaced 8-bit RGBA PNG."""
    chunks = list(png_chunks(data))
    if chunks[0][0] != b"IHDR" or chunks[-1][0] != b"IEND":
        raise ValueError("IHDR must come first and IEND last")
    width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", chunks[0][1])
    if (depth, colour, interlace) != (8, 6, 0):
        raise ValueError(f"bit depth {depth}, colour type {colour}, interlace {interlace}; "
                         "want 8-bit RGBA (6), not interlaced")
    raw = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    stride = width * 4
    if len(raw) != height * (stride + 1):
        raise ValueError("image data does not match the header's size")
    rows, prev = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
            elif kind != 0:
                raise ValueError(f"unknown filter {kind} in row {y}")
        rows.append(line)
        prev = line
    return width, height, rows


def alpha(rows, x, y):
    return rows[y][x * 4 + 3]


class IconFileTest(unittest.TestCase):
    def test_directory_holds_the_six_sizes_as_png(self):
        data = (RESOURCES / "marlix.ico").read_bytes()
        reserved, kind, count = struct.unpack("<HHH", data[:6])
        self.assertEqual((reserved, kind, count), (0, 1, len(SIZES)), "ICONDIR: reserved, type 1 (icon), count")
        spans = []
        for index, size in enumerate(SIZES):
            with self.subTest(size=size):
                entry = data[6 + 16 * index:6 + 16 * (index + 1)]
                width, height, colours, zero, planes, bits, length, offset = struct.unpack("<BBBBHHII", entry)
                # The directory has one byte per side, so 256 is written as 0.
                self.assertEqual((width, height), (size % 256, size % 256))
                self.assertEqual((colours, zero, planes, bits), (0, 0, 1, 32))
                self.assertLessEqual(offset + length, len(data), "entry runs past the end of the file")
                self.assertGreaterEqual(offset, 6 + 16 * count, "entry overlaps the directory")
                image = data[offset:offset + length]
                self.assertEqual(image[:8], PNG_SIGNATURE, "entry is not stored as PNG")
                png = (RESOURCES / "icons" / f"marlix-{size}.png").read_bytes()
                self.assertEqual(image, png, f"entry differs from icons/marlix-{size}.png")
                spans.append((offset, offset + length))
        spans.sort()
        for (_, end), (start, _) in zip(spans, spans[1:]):
            self.assertLessEqual(end, start, "two entries share bytes")


class IconImagesTest(unittest.TestCase):
    def test_each_png_is_rgba_of_its_size_with_a_transparent_corner(self):
        for size in SIZES:
            with self.subTest(size=size):
                try:
                    width, height, rows = decode_rgba((RESOURCES / "icons" / f"marlix-{size}.png").read_bytes())
                except (ValueError, zlib.error) as error:
                    self.fail(f"icons/marlix-{size}.png: {error}")
                self.assertEqual((width, height), (size, size))
                # The tile has rounded corners: its corners must let the
                # desktop show through, and its middle must not.
                for x, y in ((0, 0), (size - 1, 0), (0, size - 1), (size - 1, size - 1)):
                    self.assertEqual(alpha(rows, x, y), 0, f"corner ({x}, {y}) is not transparent")
                self.assertEqual(alpha(rows, size // 2, size // 2), 255, "middle is not opaque")

    def test_source_svg_is_self_contained(self):
        root = ET.parse(RESOURCES / "marlix.svg").getroot()
        for element in root.iter():
            tag = element.tag.rsplit("}", 1)[-1]
            with self.subTest(element=tag):
                self.assertNotIn(tag, {"image", "text", "font", "style", "use", "foreignObject"})
                for name in element.attrib:
                    self.assertFalse(name.endswith("href"), f"{tag} refers to {element.attrib[name]}")


if __name__ == "__main__":
    sys.exit(unittest.main(verbosity=2))
