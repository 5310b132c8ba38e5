#!/usr/bin/env python3
"""The font extractor on the installed VGA BIOS and on images made from it
that must be refused: no font, a font out of ASCII order, two different
candidates. usage: vga_bios_fonts_test.py TOOL BIOS_IMAGE"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

TOOL = BIOS = None


def run(image_bytes=None, image_path=None):
    """Runs the tool; returns (exit code, stderr, arrays {name: bytes})."""
    with tempfile.TemporaryDirectory() as d:
        if image_path is None:
            image_path = os.path.join(d, "bios.bin")
            with open(image_path, "wb") as f:
                f.write(image_bytes)
        out = os.path.join(d, "out", "fonts.cpp")
        p = subprocess.run([sys.executable, TOOL, image_path, out], capture_output=True, text=True)
        arrays = {}
        if p.returncode == 0:
            with open(out) as f:
                text = f.read()
            for m in re.finditer(r"(\w+)\[(\d+)\] = \{(.*?)\};", text, re.S):
                body = re.sub(r"/\*.*?\*/", "", m.group(3))
                data = bytes(int(x, 16) for x in re.findall(r"0x[0-9a-f]{2}", body))
                assert len(data) == int(m.group(2)), m.group(1)
                arrays[m.group(1)] = data
        return p.returncode, p.stderr, arrays


class Extractor(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(BIOS, "rb") as f:
            cls.image = f.read()
        rc, err, cls.fonts = run(image_bytes=cls.image)
        assert rc == 0, err
        cls.f8 = cls.fonts["font_vga_8x8_data"]
        cls.f16 = cls.fonts["font_vga_8x16_data"]

    def where(self, table):
        off = self.image.find(table)
        self.assertGreaterEqual(off, 0)
        return off

    def replaced(self, table, new):
        off = self.where(table)
        return self.image[:off] + new + self.image[off + len(table):]

    def test_both_fonts_whole(self):
        self.assertEqual(sorted(self.fonts), ["font_vga_8x16_data", "font_vga_8x8_data"])
        self.assertEqual(len(self.f8), 2048)
        self.assertEqual(len(self.f16), 4096)

    def test_refused(self):
        f16 = self.f16
        # Glyphs 0x41..0x7a moved up one place: '@' where 'A' belongs.
        shifted = f16[:0x41 * 16] + f16[0x40 * 16:0x7A * 16] + f16[0x7B * 16:]
        # 0xDC made a full block: the lower half block is gone.
        no_half = f16[:0xDC * 16] + b"\xff" * 16 + f16[0xDD * 16:]
        # The face's eyes closed.
        face = bytearray(f16)
        for r in range(16, 32):
            if face[r] == 0xA5:
                face[r] = 0x81
        cases = [
            ("8x16 table erased", self.replaced(f16, bytes(len(f16))), "no 8x16"),
            ("8x8 table erased", self.replaced(self.f8, bytes(len(self.f8))), "no 8x8"),
            ("letters shifted", self.replaced(f16, shifted), "no 8x16"),
            ("no lower half block", self.replaced(f16, no_half), "no 8x16"),
            ("face without eyes", self.replaced(f16, bytes(face)), "no 8x16"),
        ]
        for what, image, msg in cases:
            with self.subTest(what):
                rc, err, _ = run(image_bytes=image)
                self.assertNotEqual(rc, 0)
                self.assertIn(msg, err)

    def test_duplicates(self):
        # A second, identical copy is the same font; a second copy that
        # differs in one glyph leaves the choice open and is refused.
        rc, err, fonts = run(image_bytes=self.image + self.f16)
        self.assertEqual(rc, 0, err)
        self.assertEqual(fonts["font_vga_8x16_data"], self.f16)
        other = bytearray(self.f16)
        other[ord("A") * 16 + 2] ^= 0x01
        rc, err, _ = run(image_bytes=self.image + bytes(other))
        self.assertNotEqual(rc, 0)
        self.assertIn("refusing to guess", err)

    def test_missing_image(self):
        rc, err, _ = run(image_path="/nonexistent/vgabios.bin")
        self.assertNotEqual(rc, 0)
        self.assertIn("seabios", err)


if __name__ == "__main__":
    TOOL, BIOS = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
