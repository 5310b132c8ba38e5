#!/usr/bin/env python3
"""Broken copies of a module file for the loader's refusals (e2e suite modules).

    modules_bad.py MODULE.ko OUTDIR

short.ko: cut inside the section-header table; badmagic.ko: the ELF magic
broken; overlong.ko: the last section with data claims one byte more than
the file holds.
"""
import os
import struct
import sys

src, out = sys.argv[1], sys.argv[2]
os.makedirs(out, exist_ok=True)
data = bytearray(open(src, "rb").read())
open(os.path.join(out, "short.ko"), "wb").write(data[:len(data) - 100])
bad = bytearray(data)
bad[1] = ord("X")
open(os.path.join(out, "badmagic.ko"), "wb").write(bad)
shoff, = struct.unpack_from("<Q", data, 0x28)
shnum, = struct.unpack_from("<H", data, 0x3C)
last = None
for i in range(1, shnum):
    off = shoff + i * 64
    stype, = struct.unpack_from("<I", data, off + 4)
    soff, ssize = struct.unpack_from("<QQ", data, off + 24)
    if stype != 8 and (last is None or soff > last[1]):
        last = (off, soff)
over = bytearray(data)
struct.pack_into("<Q", over, last[0] + 32, len(data) - last[1] + 1)
open(os.path.join(out, "overlong.ko"), "wb").write(over)
