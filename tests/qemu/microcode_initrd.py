#!/usr/bin/env python3
"""Crafted initial RAM disks for the microcode boot tests: an uncompressed
newc cpio holding kernel/x86/microcode/{GenuineIntel,AuthenticAMD}.bin."""
import struct
import sys


def cpio(files):
    out = bytearray()

    def add(name, data, mode):
        nb = name.encode() + b"\0"
        out.extend(("070701" + "".join("%08X" % v for v in (
            1, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(nb), 0))).encode())
        out.extend(nb)
        while len(out) % 4:
            out.append(0)
        out.extend(data)
        while len(out) % 4:
            out.append(0)

    for name, data in files:
        add(name, data, 0o100644)
    add("TRAILER!!!", b"", 0)
    return bytes(out)


def amd_container(table, patches):
    eq = b"".join(struct.pack("<IIIHH", sig, 0, 0, equiv, 0) for sig, equiv in table)
    eq += bytes(16)
    out = struct.pack("<III", 0x00414D44, 0, len(eq)) + eq
    for equiv, patch_id, nb_dev in patches:
        hdr = struct.pack("<IIHBBIIIHBBB3x32x", 0, patch_id, 0, 0, 0, 0, nb_dev, 0, equiv, 0, 0, 0)
        body = hdr + bytes(96 - len(hdr))
        out += struct.pack("<II", 1, len(body)) + body
    return out


def intel_bad():
    # A header claiming more data than the file holds, and a wrong checksum.
    return struct.pack("<12I", 1, 0x99, 0x01012020, 0x000306C3, 0x1234, 1, 1, 4096, 4144, 0, 0, 0)


def intel_good(sig, rev):
    data = bytes(range(16))
    hdr = [1, rev, 0x01012020, sig, 0, 1, 0xFF, len(data), 48 + len(data), 0, 0, 0]
    words = hdr + list(struct.unpack("<4I", data))
    hdr[4] = (-sum(words)) & 0xFFFFFFFF
    return struct.pack("<12I", *hdr) + data


def main():
    kind, path = sys.argv[1], sys.argv[2]
    if kind == "intel_bad":
        files = [("kernel/x86/microcode/GenuineIntel.bin", intel_bad())]
    elif kind == "amd_chipset":
        # The emulated EPYC (family 0x17, model 1, stepping 2) and a chipset-specific
        # patch; levels below the running one, so nothing is applied early.
        files = [("kernel/x86/microcode/AuthenticAMD.bin",
                  amd_container([(0x00800F12, 0x8012)],
                                [(0x8012, 0x01000010, 0x1022), (0x8012, 0x01000011, 0)]))]
    elif kind == "intel_apply":
        # Newer than the running revision for every stepping of the emulated Haswell.
        files = [("kernel/x86/microcode/GenuineIntel.bin",
                  b"".join(intel_good(0x000306C0 | s, 0x7F) for s in range(16)))]
    elif kind == "amd_apply":
        files = [("kernel/x86/microcode/AuthenticAMD.bin",
                  amd_container([(0x00800F12, 0x8012)], [(0x8012, 0x08001299, 0)]))]
    elif kind == "amd_bad":
        files = [("kernel/x86/microcode/AuthenticAMD.bin", b"DMA?" + bytes(60))]
    else:
        sys.exit("unknown initrd kind " + kind)
    with open(path, "wb") as f:
        f.write(cpio(files))


if __name__ == "__main__":
    main()
