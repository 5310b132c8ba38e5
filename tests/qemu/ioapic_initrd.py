#!/usr/bin/env python3
"""Writes an initial RAM disk (new-format cpio) whose table upgrade replaces
QEMU's MADT by one without the override of ISA IRQ0 to GSI 2. The firmware
then names IO-APIC pin 0 for the timer, where QEMU delivers nothing, and the
timer check must fall back to another route."""
import struct
import sys

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
from acpi_initrd import cpio, table  # noqa: E402


def madt_without_timer_override():
    body = struct.pack("<II", 0xFEE00000, 1)  # local APIC address, PC-AT compatible
    body += struct.pack("<BBBBI", 0, 8, 0, 0, 1)  # processor 0, APIC ID 0, enabled
    body += struct.pack("<BBBBII", 1, 12, 0, 0, 0xFEC00000, 0)  # IO-APIC 0, GSI base 0
    body += struct.pack("<BBBBIH", 2, 10, 0, 9, 9, 0x000D)  # the SCI: level, active high
    return table(b"APIC", b"BOCHS ", b"BXPC    ", 2, body, revision=3)


with open(sys.argv[1], "wb") as f:
    f.write(cpio([("kernel/firmware/acpi/apic.aml", madt_without_timer_override())]))
