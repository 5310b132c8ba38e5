#!/usr/bin/env python3
"""Checks the notes Xen's domain builder reads from the kernel image.

The builder finds them through the note program headers (owner "Xen"); a
missing or malformed note, or an entry point that is not the PV entry,
makes the hypervisor refuse the image or jump into the wrong code.
"""
import struct
import subprocess
import sys

FEATURES = (b"!writable_page_tables|pae_pgdir_above_4gb|writable_descriptor_tables|"
            b"auto_translated_physmap|supervisor_mode_kernel")


def notes(elf):
    with open(elf, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != 2:
        sys.exit(f"{elf}: not a 64-bit ELF file")
    e_phoff, = struct.unpack_from("<Q", data, 0x20)
    e_phentsize, e_phnum = struct.unpack_from("<HH", data, 0x36)
    found = []
    for i in range(e_phnum):
        p_type, _flags, p_offset, _va, _pa, p_filesz = struct.unpack_from(
            "<IIQQQQ", data, e_phoff + i * e_phentsize)
        if p_type != 4:  # PT_NOTE
            continue
        off, end = p_offset, p_offset + p_filesz
        while off + 12 <= end:
            namesz, descsz, ntype = struct.unpack_from("<III", data, off)
            name = data[off + 12:off + 12 + namesz].rstrip(b"\0")
            doff = off + 12 + ((namesz + 3) & ~3)
            found.append((name, ntype, data[doff:doff + descsz]))
            off = doff + ((descsz + 3) & ~3)
    return found


def symbol(nm, elf, name):
    out = subprocess.run([nm, elf], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    sys.exit(f"{elf}: no symbol {name}")


def main():
    elf, nm = sys.argv[1], sys.argv[2]
    q = lambda v: struct.pack("<Q", v)
    l = lambda v: struct.pack("<I", v)
    want = {
        6: b"varno\0", 7: b"2.6\0", 5: b"xen-3.0\0",
        3: q(0xffffffff80000000), 15: q(0x8000000000),
        1: q(symbol(nm, elf, "startup_xen")), 2: q(symbol(nm, elf, "hypercall_page")),
        10: FEATURES + b"\0", 17: l(0x90d), 9: b"yes\0", 8: b"generic\0",
        13: q(1) + q(1), 14: l(1), 16: l(1), 12: q(0xffff800000000000), 4: q(0),
    }
    got = notes(elf)
    xen = {}
    failures = []
    for name, ntype, desc in got:
        if name != b"Xen":
            continue
        if ntype in xen:
            failures.append(f"note type {ntype} appears twice")
        xen[ntype] = desc
    for ntype, desc in want.items():
        if ntype not in xen:
            failures.append(f"note type {ntype} missing")
        elif xen[ntype] != desc:
            failures.append(f"note type {ntype}: {xen[ntype]!r}, want {desc!r}")
    for ntype in xen.keys() - want.keys():
        failures.append(f"unexpected note type {ntype}")
    if not any(name == b"GNU" and ntype == 3 for name, ntype, _ in got):
        failures.append("the build-ID note left the note segment")
    if symbol(nm, elf, "hypercall_page") & 0xfff:
        failures.append("hypercall_page is not page-aligned")
    for f in failures:
        print("FAIL:", f)
    if failures:
        sys.exit(1)
    print(f"{len(want)} Xen notes as expected")


main()
