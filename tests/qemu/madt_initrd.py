#!/usr/bin/env python3
"""Writes an initial RAM disk (new-format cpio) whose table upgrade is a MADT
with a wrong checksum: the upgrade must be refused and the firmware's MADT
kept."""
import struct
import sys


def madt_with_bad_checksum():
    # Local APIC address and flags, one processor, one IO-APIC at a
    # different address than QEMU's, so using it would show.
    body = struct.pack("<II", 0xFEE00000, 1)
    body += struct.pack("<BBBBI", 0, 8, 0, 0, 1)
    body += struct.pack("<BBBBII", 1, 12, 0, 0, 0xFEC10000, 0)
    length = 36 + len(body)
    hdr = struct.pack("<4sIBB6s8sI4sI", b"APIC", length, 3, 0, b"BOCHS ", b"BXPC    ", 2, b"VRNO", 1)
    t = bytearray(hdr + body)
    t[9] = ((-sum(t)) + 1) & 0xFF  # one off: the sum is not zero
    return bytes(t)


def cpio(files):
    out = bytearray()

    def pad():
        while len(out) % 4:
            out.append(0)

    def add(name, data, ino):
        n = name.encode() + b"\0"
        fields = [ino, 0o100644, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(n), 0]
        out.extend(b"070701" + b"".join(b"%08X" % f for f in fields))
        out.extend(n)
        pad()
        out.extend(data)
        pad()

    for i, (name, data) in enumerate(files, 1):
        add(name, data, i)
    add("TRAILER!!!", b"", 0)
    return bytes(out)


with open(sys.argv[1], "wb") as f:
    f.write(cpio([("kernel/firmware/acpi/apic.aml", madt_with_bad_checksum())]))
