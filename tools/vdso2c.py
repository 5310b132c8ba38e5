#!/usr/bin/env python3
"""Turns a linked vDSO into a C++ source the kernel embeds.

  vdso2c.py NAME STRIPPED.so UNSTRIPPED.so OUT.cpp [SIZE]

The stripped file's bytes, padded to whole pages (at least SIZE bytes), become the image; the
unstripped file's symbol table gives the offsets of the vvar pages and of the
32-bit entry points, and its section headers the alternative-instruction
table. Fails when the image has dynamic relocations or more than one
loadable segment, or its segment does not start at offset 0.
"""
import struct
import sys

PAGE = 4096

# vdso_image member -> symbol in the image (absent symbols give 0).
SYMBOLS = [
    ("sym_vvar_start", "vvar_start"),
    ("sym_vvar_page", "vvar_page"),
    ("sym_hpet_page", "hpet_page"),
    ("sym_pvclock_page", "pvclock_page"),
    ("sym_VDSO32_NOTE_MASK", "VDSO32_NOTE_MASK"),
    ("sym___kernel_sigreturn", "__kernel_sigreturn"),
    ("sym___kernel_rt_sigreturn", "__kernel_rt_sigreturn"),
    ("sym___kernel_vsyscall", "__kernel_vsyscall"),
    ("sym_int80_landing_pad", "int80_landing_pad"),
]


class Elf:
    def __init__(self, data):
        if data[:4] != b"\x7fELF":
            sys.exit("vdso2c: not an ELF file")
        self.data = data
        self.is64 = data[4] == 2
        if data[5] != 1:
            sys.exit("vdso2c: not little-endian")
        if self.is64:
            (self.phoff, self.shoff) = struct.unpack_from("<QQ", data, 0x20)
            (self.phentsize, self.phnum, self.shentsize, self.shnum, self.shstrndx) = \
                struct.unpack_from("<HHHHH", data, 0x36)
        else:
            (self.phoff, self.shoff) = struct.unpack_from("<II", data, 0x1c)
            (self.phentsize, self.phnum, self.shentsize, self.shnum, self.shstrndx) = \
                struct.unpack_from("<HHHHH", data, 0x2a)
        self.sections = [self._section(i) for i in range(self.shnum)]
        names = self.sections[self.shstrndx]
        for s in self.sections:
            s["name"] = self._str(names["offset"], s["name_off"])

    def _section(self, i):
        off = self.shoff + i * self.shentsize
        if self.is64:
            name, typ, flags, addr, offset, size, link, info, align, entsize = \
                struct.unpack_from("<IIQQQQIIQQ", self.data, off)
        else:
            name, typ, flags, addr, offset, size, link, info, align, entsize = \
                struct.unpack_from("<IIIIIIIIII", self.data, off)
        return dict(name_off=name, type=typ, addr=addr, offset=offset, size=size, link=link,
                    entsize=entsize)

    def _str(self, table, off):
        end = self.data.index(b"\0", table + off)
        return self.data[table + off:end].decode()

    def segments(self):
        for i in range(self.phnum):
            off = self.phoff + i * self.phentsize
            if self.is64:
                typ, flags, offset, vaddr, paddr, filesz, memsz, align = \
                    struct.unpack_from("<IIQQQQQQ", self.data, off)
            else:
                typ, offset, vaddr, paddr, filesz, memsz, flags, align = \
                    struct.unpack_from("<IIIIIIII", self.data, off)
            yield dict(type=typ, offset=offset, vaddr=vaddr, filesz=filesz, memsz=memsz)

    def section(self, name):
        for s in self.sections:
            if s["name"] == name:
                return s
        return None

    def symbols(self):
        tab = self.section(".symtab")
        if tab is None:
            sys.exit("vdso2c: the unstripped image has no symbol table")
        strtab = self.sections[tab["link"]]
        size = 24 if self.is64 else 16
        out = {}
        for i in range(tab["size"] // size):
            off = tab["offset"] + i * size
            if self.is64:
                name, info, other, shndx, value, sz = struct.unpack_from("<IBBHQQ", self.data, off)
                if value >= 1 << 63:
                    value -= 1 << 64
            else:
                name, value, sz, info, other, shndx = struct.unpack_from("<IIIBBH", self.data, off)
                if value >= 1 << 31:
                    value -= 1 << 32
            if name:
                out[self._str(strtab["offset"], name)] = value
        return out


def main():
    if len(sys.argv) not in (5, 6):
        sys.exit(__doc__)
    name, stripped_path, full_path, out_path = sys.argv[1:5]
    min_size = int(sys.argv[5]) if len(sys.argv) == 6 else 0
    stripped = Elf(open(stripped_path, "rb").read())
    full = Elf(open(full_path, "rb").read())

    loads = [s for s in stripped.segments() if s["type"] == 1]
    if len(loads) != 1 or loads[0]["offset"] != 0 or loads[0]["vaddr"] != 0:
        sys.exit("vdso2c: %s needs one loadable segment at offset 0" % stripped_path)
    for s in stripped.sections:
        if s["type"] in (4, 9) and s["size"]:  # SHT_RELA, SHT_REL
            sys.exit("vdso2c: %s has relocations (%s)" % (stripped_path, s["name"]))

    image = stripped.data
    size = (max(len(image), min_size) + PAGE - 1) // PAGE * PAGE
    image = image + b"\0" * (size - len(image))

    alt = stripped.section(".altinstructions")
    alt_off, alt_len = (alt["offset"], alt["size"]) if alt else (0, 0)

    syms = full.symbols()
    lines = [
        "/* Generated by tools/vdso2c.py from %s: do not edit. */" % stripped_path.split("/")[-1],
        "#include <asm/vdso.h>",
        "",
        "alignas(4096) static unsigned char raw_data[%d] = {" % size,
    ]
    for i in range(0, size, 16):
        lines.append("\t" + ", ".join("0x%02x" % b for b in image[i:i + 16]) + ",")
    lines += [
        "};",
        "",
        "extern \"C\" constinit const struct vdso_image %s = {" % name,
        "\t.data = raw_data,",
        "\t.size = %d," % size,
        "\t.alt = %d," % alt_off,
        "\t.alt_len = %d," % alt_len,
    ]
    for member, sym in SYMBOLS:
        lines.append("\t.%s = %d," % (member, syms.get(sym, 0)))
    lines += ["};", ""]
    with open(out_path, "w") as f:
        f.write("\n".join(lines))


if __name__ == "__main__":
    main()
