#!/usr/bin/env python3
"""Writes a raw memory image for QEMU's generic loader: an MP floating
pointer at 0x9ffe0 (in the last KiB of base memory, scanned before the
firmware's own pointer in the BIOS area) naming a configuration table at
0x9ff80 whose checksum is off by one. The kernel must refuse the table."""
import struct
import sys

BASE, TABLE, POINTER = 0x9FF80, 0x9FF80, 0x9FFE0


def fix(b, idx):
    b[idx] = (-sum(b)) & 0xFF


def main(path):
    cpu = struct.pack("<BBBBII8x", 0, 0, 0x14, 3, 0x600, 0)
    table = bytearray(struct.pack("<4sHBB8s12sIHHII", b"PCMP", 44 + len(cpu), 4, 0, b"VARNOTST",
                                  b"BADSUM      ", 0, 0, 1, 0xFEE00000, 0) + cpu)
    fix(table, 7)
    table[7] = (table[7] + 1) & 0xFF  # one off: the sum is not zero
    pointer = bytearray(struct.pack("<4sIBBBB4x", b"_MP_", TABLE, 1, 4, 0, 0))
    fix(pointer, 10)
    blob = bytearray(POINTER + 16 - BASE)
    blob[TABLE - BASE:TABLE - BASE + len(table)] = table
    blob[POINTER - BASE:POINTER - BASE + 16] = pointer
    with open(path, "wb") as f:
        f.write(blob)


if __name__ == "__main__":
    main(sys.argv[1])
