#!/usr/bin/env python3
"""Extracts the code page 437 8x8 and 8x16 fonts from a VGA BIOS image.

The kernel's built-in console fonts are the IBM VGA glyphs. They are not kept
in the tree: the build takes them from the VGA BIOS that the emulator's
firmware package installs and writes them out as C++ arrays.

A BIOS image holds its fonts as bare tables of 256 glyphs (one byte per
pixel row) with no header, so each font is found by its shape: the table must
start with an empty glyph, hold the smiling face at 1, the block graphics at
0xDB-0xDF, blank space and letters where ASCII puts them. Anything else in
the image (code, the 8x14 font, half-matching data) fails those checks; if
no table or two different tables pass, the build stops rather than guess.

usage: vga_bios_fonts.py BIOS_IMAGE OUTPUT.cpp
"""

import os
import sys

GLYPHS = 256
FONTS = (  # (height, array name)
    (8, "font_vga_8x8_data"),
    (16, "font_vga_8x16_data"),
)


class NotAFont(Exception):
    pass


def glyph(table, h, c):
    return table[c * h:(c + 1) * h]


def rows_used(g):
    """Indices of the non-empty rows of a glyph."""
    return [i for i, r in enumerate(g) if r]


def expect(cond, what):
    if not cond:
        raise NotAFont(what)


def check_smiley(g, h):
    # A face outline: closed at top and bottom by a 7e row, both sides
    # (leftmost and next-to-rightmost columns) set on every row in between,
    # two eyes on one row and a mouth below them.
    used = rows_used(g)
    expect(used, "glyph 1 empty")
    top, bottom = used[0], used[-1]
    expect(g[top] == 0x7E and g[bottom] == 0x7E, "glyph 1 not closed by 7e rows")
    expect(bottom - top + 1 >= h // 2, "glyph 1 too short for a face")
    inner = g[top + 1:bottom]
    expect(all(r & 0x81 == 0x81 for r in inner), "glyph 1 sides not closed")
    eyes = [i for i, r in enumerate(inner) if r == 0xA5]
    expect(eyes, "glyph 1 has no eyes")
    mouth = [i for i, r in enumerate(inner) if i > eyes[0] and r & 0x3C and r != 0xA5]
    expect(mouth, "glyph 1 has no mouth")


def check_font(table, h):
    expect(len(table) == GLYPHS * h, "short table")
    g = lambda c: glyph(table, h, c)
    half = h // 2
    # Empty glyphs: NUL, space and the non-breaking space at 0xFF.
    for c in (0x00, 0x20, 0xFF):
        expect(not any(g(c)), "glyph %#x not empty" % c)
    check_smiley(g(0x01), h)
    # The block graphics are fully determined by their names.
    expect(all(r == 0xFF for r in g(0xDB)), "0xdb not a full block")
    # The upper half block (0xDF) is full rows down to a split near the
    # middle (the 8x16 font splits at row 7), the lower one (0xDC) its
    # complement.
    upper = g(0xDF)
    split = sum(1 for r in upper if r == 0xFF)
    expect(abs(split - half) <= 1 and upper == bytes([0xFF] * split + [0] * (h - split)),
           "0xdf not an upper half block")
    expect(g(0xDC) == bytes(0xFF - r for r in upper), "0xdc not a lower half block")
    expect(all(r == 0xF0 for r in g(0xDD)), "0xdd not a left half block")
    expect(all(r == 0x0F for r in g(0xDE)), "0xde not a right half block")
    # Every printable ASCII character but the space draws something, and
    # digits and letters are all different.
    for c in range(0x21, 0x7F):
        expect(any(g(c)), "glyph %r empty" % chr(c))
    alnum = [bytes(g(c)) for c in range(0x30, 0x3A)] + \
            [bytes(g(c)) for c in range(0x41, 0x5B)] + \
            [bytes(g(c)) for c in range(0x61, 0x7B)]
    expect(len(set(alnum)) == len(alnum), "digits and letters not all distinct")
    # Letters in ASCII order: the short lower-case letters start below the
    # capitals' tops, the descenders reach below the capitals' baseline.
    cap_top = min(rows_used(g(c))[0] for c in range(0x41, 0x5B))
    cap_base = max(rows_used(g(c))[-1] for c in range(0x41, 0x5B))
    for c in "acemnorsuvwxz":
        expect(rows_used(g(ord(c)))[0] > cap_top, "%r not a short lower-case letter" % c)
    for c in "gpqy":
        expect(rows_used(g(ord(c)))[-1] > cap_base, "%r has no descender" % c)
    # Punctuation whose place is plain from its shape.
    expect(rows_used(g(ord("_")))[0] >= h - h // 4, "'_' not at the bottom")
    expect(rows_used(g(ord(".")))[0] > half, "'.' not in the lower half")
    expect(rows_used(g(ord("'")))[-1] < half, "''' not in the upper half")
    dash = rows_used(g(ord("-")))
    expect(dash[0] >= h // 4 and dash[-1] < h - h // 4, "'-' not in the middle")
    expect(len(set(r for r in g(ord("|")) if r)) == 1, "'|' not one straight stroke")


def find_font(image, h):
    size = GLYPHS * h
    found = {}
    for off in range(0, len(image) - size + 1):
        # Cheap pre-filter before the full check: empty glyph 0, full 0xDB.
        if any(image[off:off + h]):
            continue
        table = image[off:off + size]
        if table[0xDB * h:0xDC * h] != b"\xff" * h:
            continue
        try:
            check_font(table, h)
        except NotAFont:
            continue
        found.setdefault(bytes(table), off)
    if not found:
        raise SystemExit("vga_bios_fonts: no 8x%d code page 437 font found in the VGA BIOS "
                         "image (is it the seabios package's vgabios-stdvga.bin?)" % h)
    if len(found) > 1:
        raise SystemExit("vga_bios_fonts: %d different tables look like the 8x%d font "
                         "(at %s); refusing to guess" %
                         (len(found), h, ", ".join("%#x" % o for o in sorted(found.values()))))
    return next(iter(found))


def c_array(name, data, h):
    lines = ["extern \"C\" const unsigned char %s[%d] = {" % (name, len(data))]
    for c in range(GLYPHS):
        rows = ", ".join("0x%02x" % b for b in glyph(data, h, c))
        lines.append("\t/* %3d 0x%02x */ %s," % (c, c, rows))
    lines.append("};")
    return "\n".join(lines)


def main(argv):
    if len(argv) != 3:
        raise SystemExit(__doc__.strip().splitlines()[-1])
    bios, out = argv[1], argv[2]
    try:
        with open(bios, "rb") as f:
            image = f.read()
    except OSError as e:
        raise SystemExit("vga_bios_fonts: cannot read the VGA BIOS image %s (%s); install "
                         "the seabios package (scripts/install-deps.sh)" % (bios, e.strerror))
    parts = ["/* Generated by tools/vga_bios_fonts.py from %s: do not edit. */" % bios,
             "#include \"font_data.h\"", ""]
    for h, name in FONTS:
        parts.append(c_array(name, find_font(image, h), h))
        parts.append("")
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    with open(out, "w") as f:
        f.write("\n".join(parts))


if __name__ == "__main__":
    main(sys.argv)
