#!/usr/bin/env python3
"""tests/e2e/mkinitramfs.py packs what it is asked for, not busybox's applet
of the same name: a host program (--program /usr/bin/find) and a file
(--file X:/usr/bin/sort) end up as themselves in the archive, busybox stays
whole, and the other applets stay links.
usage: mkinitramfs_test.py MKINITRAMFS BUSYBOX"""

import os
import stat
import subprocess
import sys
import tempfile
import unittest

TOOL = BUSYBOX = None


def newc_members(data):
    """{name: (mode, bytes)} of a plain "070701" cpio archive."""
    members = {}
    at = 0
    while True:
        assert data[at:at + 6] == b"070701", f"no member header at {at}"
        fields = [int(data[at + 6 + 8 * i:at + 14 + 8 * i], 16) for i in range(13)]
        mode, filesize, namesize = fields[1], fields[6], fields[11]
        name_at = at + 110
        name = data[name_at:name_at + namesize - 1].decode()
        body_at = (name_at + namesize + 3) & ~3
        if name == "TRAILER!!!":
            return members
        members[name] = (mode, data[body_at:body_at + filesize])
        at = (body_at + filesize + 3) & ~3


class Packing(unittest.TestCase):
    def test_requested_paths_replace_applet_links(self):
        script = b"#!/bin/sh\necho not busybox sort\n"

        def content(path):
            with open(path, "rb") as f:
                return f.read()

        with tempfile.TemporaryDirectory() as d:
            script_path = os.path.join(d, "sort.sh")
            with open(script_path, "wb") as f:
                f.write(script)
            out = os.path.join(d, "image.cpio")
            subprocess.run([sys.executable, TOOL, "--out", out, "--busybox", BUSYBOX,
                            "--program", "/usr/bin/find", "--file", f"{script_path}:/usr/bin/sort:755"],
                           check=True)
            members = newc_members(content(out))

        expected = [
            # (archive path, what it must hold, its permission bits or None)
            ("usr/bin/find", content(os.path.realpath("/usr/bin/find")), None),
            ("usr/bin/sort", script, 0o755),
            ("bin/busybox", content(BUSYBOX), 0o755),
        ]
        for name, body, perm in expected:
            with self.subTest(name):
                self.assertIn(name, members)
                mode, packed = members[name]
                self.assertTrue(stat.S_ISREG(mode), f"{name}: mode {mode:o}, not a regular file")
                self.assertTrue(packed == body, f"{name} does not hold what was asked for")
                if perm is not None:
                    self.assertEqual(stat.S_IMODE(mode), perm)
        # Any other applet is still busybox's link.
        mode, target = members["usr/bin/head"]
        self.assertTrue(stat.S_ISLNK(mode))
        self.assertEqual(target, b"../../bin/busybox")

if __name__ == "__main__":
    TOOL, BUSYBOX = sys.argv[1:3]
    del sys.argv[1:3]
    unittest.main()
