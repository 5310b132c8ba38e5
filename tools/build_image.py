#!/usr/bin/env python3
"""Assemble kernimg from the set-up sectors and the boot stage.

The set-up part is padded to whole 512-byte sectors; the header fields that
depend on the sizes (setup_sects, syssize, init_size) are written in place.

  build_image.py SETUP STAGE KERNEL_BIN KERNEL_ELF NM OUT [--large]

--large pads the image with zeros until it ends halfway into the kernel's
destination, as an image of a kernel over 15 MiB would: what a boot loader
puts right after the image it loaded (QEMU's setup_data) then lies where the
kernel is moved to. For tests of the boot stage.
"""
import struct
import subprocess
import sys

KERNEL_LOAD_ADDR = 0x1000000
STAGE_LOAD_ADDR = 0x100000


def symbol(nm, elf, name):
    out = subprocess.run([nm, elf], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    sys.exit(f"build_image: symbol {name} not found in {elf}")


def main():
    setup_bin, stage_bin, kernel_bin, kernel_elf, nm, out = sys.argv[1:7]
    large = sys.argv[7:] == ["--large"]
    if sys.argv[7:] and not large:
        sys.exit(f"build_image: unknown options {sys.argv[7:]}")
    setup = bytearray(open(setup_bin, "rb").read())
    stage = open(stage_bin, "rb").read()
    payload_len = len(open(kernel_bin, "rb").read())

    if len(setup) > 0x6000 - 512:
        sys.exit("build_image: set-up code overlaps the zero page")
    sects = max(4, (len(setup) + 511) // 512 - 1)
    setup += b"\0" * ((sects + 1) * 512 - len(setup))
    if setup[0x1fe:0x200] != b"\x55\xaa" or setup[0x202:0x206] != b"HdrS":
        sys.exit("build_image: set-up header missing")
    # The stage's code comes before the kernel it carries and must end below
    # the kernel's load address; the kernel itself may be of any size, since
    # the stage copies it top-down to its higher destination.
    if STAGE_LOAD_ADDR + len(stage) - payload_len > KERNEL_LOAD_ADDR:
        sys.exit("build_image: the boot stage reaches the kernel's load address")

    span = symbol(nm, kernel_elf, "_end") - symbol(nm, kernel_elf, "_text")
    init_size = KERNEL_LOAD_ADDR - STAGE_LOAD_ADDR + span
    if large:
        stage += b"\0" * (KERNEL_LOAD_ADDR + span // 2 - STAGE_LOAD_ADDR - len(stage))

    setup[0x1f1] = sects
    struct.pack_into("<I", setup, 0x1f4, (len(stage) + 15) // 16)
    struct.pack_into("<I", setup, 0x260, init_size)
    with open(out, "wb") as f:
        f.write(setup)
        f.write(stage)


if __name__ == "__main__":
    main()
