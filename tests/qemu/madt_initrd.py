#!/usr/bin/env python3
"""Writes an initial RAM disk (new-format cpio) whose table upgrade is a MADT
with a wrong checksum: the upgrade must be refused and the firmware's MADT
kept."""
import struct
import sys

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
from acpi_initrd import cpio, table  # noqa: E402


def madt_with_bad_checksum():
    # Local APIC address and flags, one processor, one IO-APIC at a
    # different address than QEMU's, so using it would show.
    body = struct.pack("<II", 0xFEE00000, 1)
    body += struct.pack("<BBBBI", 0, 8, 0, 0, 1)
    body += struct.pack("<BBBBII", 1, 12, 0, 0, 0xFEC10000, 0)
    t = bytearray(table(b"APIC", b"BOCHS ", b"BXPC    ", 2, body, revision=3))
    t[9] = (t[9] + 1) & 0xFF  # one off: the sum is not zero
    return bytes(t)


with open(sys.argv[1], "wb") as f:
    f.write(cpio([("kernel/firmware/acpi/apic.aml", madt_with_bad_checksum())]))
