#!/usr/bin/env python3
"""Writes an initial RAM disk (new-format cpio) whose table upgrade adds a
DMAR table of 40 bytes: the ACPI header, a host address width of 39 bits
and two more bytes, shorter than the table's 48-byte fixed part."""
import struct
import sys

sys.dont_write_bytecode = True  # keep the source tree free of __pycache__
from acpi_initrd import cpio, table  # noqa: E402

body = struct.pack("<BBBB", 38, 0, 0, 0)
with open(sys.argv[1], "wb") as f:
    f.write(cpio([("kernel/firmware/acpi/dmar.aml", table(b"DMAR", b"VARNO ", b"SHORTDMR", 1, body))]))
