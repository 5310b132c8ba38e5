#!/usr/bin/env python3
"""Writes an initial RAM disk (new-format cpio) with ACPI table upgrades:
a DSDT newer than QEMU's and an additional SSDT; with "bad" as the second
argument, broken tables instead: a bad checksum, a length field longer and
one shorter than the file, and a file shorter than a table header."""
import struct
import sys


def table(sig, oem_id, table_id, oem_rev, body=b"\0" * 4, revision=1):
    length = 36 + len(body)
    hdr = struct.pack("<4sIBB6s8sI4sI", sig, length, revision, 0, oem_id, table_id, oem_rev, b"VRNO", 1)
    t = bytearray(hdr + body)
    t[9] = (-sum(t)) & 0xFF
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


def bad_tables():
    dsdt = bytearray(table(b"DSDT", b"BOCHS ", b"BXPC    ", 3))
    dsdt[9] = (dsdt[9] + 1) & 0xFF
    long_len = bytearray(table(b"SSDT", b"VARNO ", b"LONGLEN ", 1))
    long_len[4:8] = (len(long_len) + 64).to_bytes(4, "little")
    short_len = bytearray(table(b"SSDT", b"VARNO ", b"SHORTLEN", 1))
    short_len[4:8] = (len(short_len) - 4).to_bytes(4, "little")
    return [
        ("kernel/firmware/acpi/dsdt_sum.aml", bytes(dsdt)),
        ("kernel/firmware/acpi/ssdt_long.aml", bytes(long_len)),
        ("kernel/firmware/acpi/ssdt_short.aml", bytes(short_len)),
        ("kernel/firmware/acpi/tiny.aml", b"SSDT\x10\0\0\0"),
    ]


if __name__ == "__main__" and len(sys.argv) > 2 and sys.argv[2] == "bad":
    with open(sys.argv[1], "wb") as f:
        f.write(cpio(bad_tables()))
elif __name__ == "__main__":
    files = [
        ("kernel/firmware/acpi/dsdt.aml", table(b"DSDT", b"BOCHS ", b"BXPC    ", 2)),
        ("kernel/firmware/acpi/ssdt.aml", table(b"SSDT", b"VARNO ", b"TESTSSDT", 1)),
    ]
    with open(sys.argv[1], "wb") as f:
        f.write(cpio(files))
