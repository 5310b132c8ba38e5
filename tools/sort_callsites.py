#!/usr/bin/env python3
"""Sorts the function-entry call-site table of a linked kernel image in place.

    sort_callsites.py --nm NM IMAGE

The table is the array of 64-bit site addresses between __start_mcount_loc
and __stop_mcount_loc. The image is linked without relocations, so the
addresses are final: sorted here, the boot only has to check the order. An
image without the table is left as it is.
"""
import argparse
import struct
import subprocess
import sys

START, STOP = "__start_mcount_loc", "__stop_mcount_loc"
PT_LOAD = 1


def table_bounds(nm, image):
    out = subprocess.run([nm, image], check=True, capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] in (START, STOP):
            found[parts[2]] = int(parts[0], 16)
    if len(found) != 2:
        return None
    return found[START], found[STOP]


def file_offset(data, vaddr, size):
    """The file offset of [vaddr, vaddr + size) from the loadable segments."""
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise ValueError("not a little-endian 64-bit ELF file")
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    for i in range(phnum):
        typ, _, offset, pvaddr, _, filesz, _, _ = struct.unpack_from("<IIQQQQQQ", data, phoff + i * phentsize)
        if typ == PT_LOAD and pvaddr <= vaddr and vaddr + size <= pvaddr + filesz:
            return offset + (vaddr - pvaddr)
    raise ValueError("the call-site table lies in no loadable segment")


def sort_callsites(nm, image):
    """Sorts the table; returns the number of sites, or None without a table."""
    bounds = table_bounds(nm, image)
    if bounds is None:
        return None
    start, stop = bounds
    size = stop - start
    if size < 0 or size % 8:
        raise ValueError("call-site table of %d bytes" % size)
    with open(image, "r+b") as f:
        data = f.read()
        off = file_offset(data, start, size)
        count = size // 8
        sites = struct.unpack_from("<%dQ" % count, data, off)
        ordered = sorted(sites)
        if list(sites) != ordered:
            f.seek(off)
            f.write(struct.pack("<%dQ" % count, *ordered))
    return count


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nm", required=True)
    ap.add_argument("image")
    args = ap.parse_args()
    try:
        sort_callsites(args.nm, args.image)
    except (OSError, ValueError, subprocess.CalledProcessError) as e:
        sys.exit("sort_callsites: %s: %s" % (args.image, e))


if __name__ == "__main__":
    main()
