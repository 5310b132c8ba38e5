#!/usr/bin/env python3
"""tools/gen_syscall_tables.py on a made-up object and tables: defined
handlers fill their slots, handlers the list of unbuilt ones names answer
-ENOSYS, and a handler that is neither (a typo, a missing 32-bit form) fails,
as does a line of the list that is built by now or in no table.
usage: gen_syscall_tables_test.py GENERATOR CC NM"""

import os
import re
import subprocess
import sys
import tempfile
import unittest

GEN = CC = NM = None

# The made-up kernel: what "objects" define.
SOURCE = """
long sys_ni_syscall(void) { return -38; }
long sys_read(void) { return 0; }
long compat_sys_read32(void) { return 0; }
"""


class Generator(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        src = os.path.join(cls.dir.name, "k.c")
        with open(src, "w") as f:
            f.write(SOURCE)
        cls.obj = os.path.join(cls.dir.name, "k.o")
        subprocess.run([CC, "-c", "-o", cls.obj, src], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def run_gen(self, t64, t32, unbuilt):
        d = tempfile.mkdtemp(dir=self.dir.name)
        paths = {}
        for name, text in (("t64", t64), ("t32", t32), ("unbuilt", unbuilt)):
            paths[name] = os.path.join(d, name)
            with open(paths[name], "w") as f:
                f.write(text)
        out = os.path.join(d, "tables.S")
        p = subprocess.run([sys.executable, GEN, "--nm", NM, "--out", out, "--table64", paths["t64"],
                            "--table32", paths["t32"], "--unbuilt", paths["unbuilt"], self.obj],
                           capture_output=True, text=True)
        tables = {}
        if p.returncode == 0:
            with open(out) as f:
                current = None
                for line in f:
                    m = re.match(r"^(\w+):$", line)
                    if m:
                        current = tables.setdefault(m.group(1), [])
                    elif current is not None and line.startswith("\t.quad "):
                        current.append(line.split()[1])
        return p, tables

    def test_fills_built_and_excused_slots(self):
        p, tables = self.run_gen("0 common sys_read\n1 common sys_socket\n",
                                 "3 i386 sys_read\n4 i386 compat_sys_read32\n102 i386 compat_sys_socketcall\n",
                                 "sys_socket networking\ncompat_sys_socketcall networking\n")
        self.assertEqual(p.returncode, 0, p.stderr)
        t64, t32 = tables["sys_call_table"], tables["ia32_sys_call_table"]
        self.assertEqual((len(t64), len(t32)), (548, 383))
        self.assertEqual(t64[:3], ["sys_read", "sys_ni_syscall", "sys_ni_syscall"])
        self.assertEqual(t32[3:5], ["sys_read", "compat_sys_read32"])
        self.assertEqual(t32[102], "sys_ni_syscall")
        self.assertEqual(set(t64[2:]) | set(t32[:3]) | set(t32[5:102]) | set(t32[103:]), {"sys_ni_syscall"})
        self.assertIn("sys_call_table: 1 of 2 listed entries answer -ENOSYS", p.stdout)
        self.assertIn("ia32_sys_call_table: 1 of 3 listed entries answer -ENOSYS", p.stdout)

    def test_refusals(self):
        cases = [
            # (what, 64-bit table, 32-bit table, list of unbuilt handlers, message)
            ("a misspelt handler", "0 common sys_raed\n", "", "",
             r"t64:1: sys_call_table\[0\]: no object defines sys_raed"),
            ("a missing 32-bit form", "0 common sys_read\n", "5 i386 compat_sys_open\n", "",
             r"t32:1: ia32_sys_call_table\[5\]: no object defines compat_sys_open"),
            ("a listed handler that is built", "0 common sys_read\n", "", "sys_read block layer\n",
             r"unbuilt:1: sys_read is built now"),
            ("a listed handler in no table", "0 common sys_read\n", "", "sys_bpf BPF\n",
             r"unbuilt:1: sys_bpf is in no table"),
            ("a line without its subsystem", "0 common sys_bpf\n", "", "sys_bpf\n",
             r"unbuilt:1: want <handler> <subsystem"),
        ]
        for what, t64, t32, unbuilt, message in cases:
            with self.subTest(what):
                p, _ = self.run_gen(t64, t32, unbuilt)
                self.assertNotEqual(p.returncode, 0)
                self.assertRegex(p.stderr, message)


if __name__ == "__main__":
    GEN, CC, NM = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main()
