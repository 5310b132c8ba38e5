#!/usr/bin/env python3
"""Partition-table images for the block suite: whole-disk images the size of
a testblk disk, gzip-compressed (they are mostly zeroes), with tables made by
the build machine's sfdisk and sgdisk; the damaged variants are copies with
bytes changed at known places or boot records written sector by sector.

    block_tables.py OUTDIR DISK_MB
"""
import gzip
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ldm_image import write_ldm  # noqa: E402

MIB = 1 << 20


def run(cmd, stdin=None):
    subprocess.run(cmd, input=stdin, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   text=True)


def blank(path, size):
    with open(path, "wb") as f:
        f.truncate(size)


def save(path, out, name):
    with open(path, "rb") as f, gzip.open(os.path.join(out, name + ".img.gz"), "wb", 9) as g:
        shutil.copyfileobj(f, g)


def flip_crc(path, offset):
    """Changes one bit of the CRC field at offset."""
    with open(path, "r+b") as f:
        f.seek(offset)
        crc = struct.unpack("<I", f.read(4))[0]
        f.seek(offset)
        f.write(struct.pack("<I", crc ^ 1))


def mbr_entry(boot, typ, start, count):
    return struct.pack("<B3sB3sII", boot, b"\0\0\0", typ, b"\0\0\0", start, count)


def put_sector(path, lba, entries):
    """Writes a boot record with up to four entries at lba."""
    data = bytearray(512)
    for i, e in enumerate(entries):
        data[446 + 16 * i:446 + 16 * (i + 1)] = e
    data[510:512] = b"\x55\xaa"
    with open(path, "r+b") as f:
        f.seek(lba * 512)
        f.write(data)


def main():
    out, disk_mb = sys.argv[1], int(sys.argv[2])
    size = disk_mb * MIB
    sectors = size // 512
    os.makedirs(out, exist_ok=True)
    tmp = tempfile.mkdtemp()
    try:
        img = os.path.join(tmp, "disk")

        # DOS (the first partition big enough for 32 MiB of data): two primaries and an extended one holding three logical partitions.
        blank(img, size)
        run(["sfdisk", "--no-reread", "--no-tell-kernel", "-q", img], stdin="label: dos\n"
            "label-id: 0x1234abcd\n"
            "start=2048, size=34MiB, type=83\n"
            "size=8MiB, type=83\n"
            "type=5\n"
            "size=8MiB, type=83\n"
            "size=8MiB, type=83\n"
            "type=83\n")
        save(img, out, "msdos")

        # GUID: three named partitions.
        blank(img, size)
        run(["sgdisk", "-o", "-U", "11111111-2222-3333-4444-555555555555",
             "-n", "1:2048:+16M", "-c", "1:alpha", "-u", "1:aaaaaaaa-0000-0000-0000-000000000001",
             "-n", "2:0:+8M", "-c", "2:beta", "-t", "2:fd00",
             "-n", "3:0:0", "-c", "3:gamma", img])
        save(img, out, "gpt")
        # The alternate header (last block) with a wrong CRC: the primary stays good.
        flip_crc(img, size - 512 + 16)
        save(img, out, "gpt-badalt")
        flip_crc(img, size - 512 + 16)
        # The primary header with a wrong CRC: the alternate stays good.
        flip_crc(img, 512 + 16)
        save(img, out, "gpt-badprimary")

        # A table made for a disk half the size: its alternate header sits mid-disk.
        blank(img, size // 2)
        run(["sgdisk", "-o", "-n", "1:2048:+8M", "-c", "1:small", img])
        with open(img, "r+b") as f:
            f.truncate(size)
        save(img, out, "gpt-small")

        # Overlapping primaries: both are taken as they are.
        blank(img, size)
        put_sector(img, 0, [mbr_entry(0, 0x83, 2048, 8192), mbr_entry(0, 0x83, 4096, 8192)])
        save(img, out, "msdos-overlap")
        # Partition 2 starts beyond the disk (skipped), 3 runs past its end (cut at the end).
        blank(img, size)
        put_sector(img, 0, [mbr_entry(0, 0x83, 2048, 2048), mbr_entry(0, 0x83, sectors + 100, 2048),
                            mbr_entry(0, 0x83, sectors - 2048, 8192)])
        save(img, out, "msdos-beyond")
        # An extended chain whose link points back at itself, with a logical
        # partition in every record: it ends when the partition slots run out.
        blank(img, size)
        put_sector(img, 0, [mbr_entry(0, 0x83, 2048, 2048), mbr_entry(0, 0x05, 8192, 16384)])
        put_sector(img, 8192, [mbr_entry(0, 0x83, 64, 64), mbr_entry(0, 0x05, 0, 16384)])
        save(img, out, "msdos-loop")
        # Two empty records linking to each other: cut after its links run out.
        blank(img, size)
        put_sector(img, 0, [mbr_entry(0, 0x05, 8, 2000)])
        put_sector(img, 8, [mbr_entry(0, 0, 0, 0), mbr_entry(0, 0x05, 16, 8)])
        put_sector(img, 24, [mbr_entry(0, 0, 0, 0), mbr_entry(0, 0x05, 0, 8)])
        save(img, out, "msdos-emptyloop")
        # Dynamic disks: a good database, one with no valid table of contents
        # and one whose private headers disagree (refused: the DOS reader
        # then sees the type 0x42 entry as one partition).
        for name, damage in (("ldm", None), ("ldm-badtoc", "toc"), ("ldm-badprivhead", "privhead")):
            blank(img, size)
            write_ldm(img, sectors, damage)
            save(img, out, name)
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
