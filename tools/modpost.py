#!/usr/bin/env python3
"""Post-processing of loadable modules (the module build, cmake/modules.cmake).

    modpost.py symvers --out FILE OBJ...
        Collects the interface checksums of the exports in the kernel's
        objects (the "___kcrctab+<name>" sections EXPORT_SYMBOL makes) into a
        symbol-version file: one "0x<crc> <name> <owner>" line per export.

    modpost.py module --name NAME --object NAME.o --symvers FILE... \
                      --out-cpp NAME.mod.cpp --out-symvers NAME.symvers
                      [--corrupt-crc SYMBOL] [--no-retpoline]
        Writes the module's generated source: the module record in
        ".gnu.linkonce.this_module" (name, init and exit), the ".modinfo"
        version magic, and the "__versions" entries (the checksum of
        "module_layout" first, then one per imported symbol, as the exporters
        were built). Writes the module's own exports to NAME.symvers, so that
        other modules can be built against it. --corrupt-crc records a wrong
        checksum for one symbol, --vermagic another version magic than the
        kernel's (both for the loader's tests). The ".modinfo" key
        "retpoline=Y" says the module was compiled with the indirect-branch
        thunks; --no-retpoline leaves it out (a module built without them).

    modpost.py depmod --out-dir DIR KO...
        Writes DIR/modules.dep (each module file with the module files whose
        exports it imports, found through the NAME.symvers beside each) and
        DIR/modules.alias (each "alias=" of a module's ".modinfo"), the two
        lists modprobe reads.

    modpost.py fixup FILE.ko
        Rewrites the assembler's PLT-relative call relocations into the
        PC-relative ones they are equivalent to in non-PIC kernel code (the
        loader applies only absolute and PC-relative types). In a live patch,
        the undefined symbols named ".klp.sym.OBJ.NAME,POS" (asm names of the
        patch's references to symbols of the object it patches that nobody
        exports) become live-patch symbols, and the relocations against them
        move into allocated live-patch relocation sections
        ".klp.rela.OBJ.SECTION", which the patch applies itself whenever OBJ
        is loaded.
"""
import argparse
import os
import struct
import sys

SHT_SYMTAB = 2
SHT_RELA = 4
SHN_UNDEF = 0
SHN_LIVEPATCH = 0xFF20
SHF_ALLOC = 0x2
SHF_INFO_LINK = 0x40
SHF_RELA_LIVEPATCH = 0x100000
KLP_SYM = ".klp.sym."
STB_LOCAL = 0
R_X86_64_PC32 = 2
R_X86_64_PLT32 = 4
CRC_PREFIXES = ("___kcrctab+", "___kcrctab_gpl+")


class Elf:
    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.data = bytearray(f.read())
        d = self.data
        if d[:4] != b"\x7fELF" or d[4] != 2 or d[5] != 1:
            raise SystemExit(f"{path}: not a 64-bit little-endian ELF file")
        (self.e_shoff,) = struct.unpack_from("<Q", d, 0x28)
        self.e_shentsize, self.e_shnum, self.e_shstrndx = struct.unpack_from("<HHH", d, 0x3A)
        self.sections = []
        for i in range(self.e_shnum):
            off = self.e_shoff + i * self.e_shentsize
            (name, type_, flags, addr, offset, size, link, info, align, entsize) = struct.unpack_from(
                "<IIQQQQIIQQ", d, off)
            self.sections.append(dict(name=name, type=type_, flags=flags, offset=offset, size=size,
                                      link=link, info=info, hdr=off))
        shstr = self.sections[self.e_shstrndx]
        for s in self.sections:
            s["sname"] = self.cstr(shstr["offset"] + s["name"])

    def cstr(self, off):
        end = self.data.index(b"\0", off)
        return self.data[off:end].decode()

    def symbols(self):
        for s in self.sections:
            if s["type"] != SHT_SYMTAB:
                continue
            strtab = self.sections[s["link"]]
            for i in range(s["size"] // 24):
                name, info, other, shndx, value, size = struct.unpack_from(
                    "<IBBHQQ", self.data, s["offset"] + i * 24)
                yield dict(name=self.cstr(strtab["offset"] + name), bind=info >> 4, shndx=shndx)

    def section(self, name):
        for s in self.sections:
            if s["sname"] == name:
                return bytes(self.data[s["offset"]:s["offset"] + s["size"]])
        return None

    def export_crcs(self):
        for s in self.sections:
            for p in CRC_PREFIXES:
                if s["sname"].startswith(p) and s["size"] >= 8:
                    (crc,) = struct.unpack_from("<Q", self.data, s["offset"])
                    yield s["sname"][len(p):], crc & 0xFFFFFFFF


def read_symvers(paths):
    crcs = {}
    for path in paths:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2:
                    crcs[parts[1]] = int(parts[0], 16)
    return crcs


def cmd_symvers(args):
    out = {}
    for obj in args.objects:
        for name, crc in Elf(obj).export_crcs():
            out[name] = crc
    with open(args.out, "w") as f:
        for name in sorted(out):
            f.write(f"0x{out[name]:08x}\t{name}\t{args.owner}\n")


def c_string(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def cmd_module(args):
    elf = Elf(args.object)
    defined, undefined = set(), set()
    for sym in elf.symbols():
        if not sym["name"] or sym["bind"] == STB_LOCAL:
            continue
        if sym["shndx"] == SHN_UNDEF:
            undefined.add(sym["name"])
        else:
            defined.add(sym["name"])
    undefined -= defined

    crcs = read_symvers(args.symvers)
    if "module_layout" not in crcs:
        raise SystemExit(f"{args.name}: the symbol versions name no module_layout")
    corrupt = set(args.corrupt_crc or [])
    versions = [("module_layout", crcs["module_layout"])]
    for name in sorted(undefined):
        if name in crcs:
            versions.append((name, crcs[name]))
        else:
            print(f"modpost: {args.name}: {name} undefined!", file=sys.stderr)
    versions = [(n, (c ^ 0x5A5A5A5A) if n in corrupt else c) for n, c in versions]

    init = "init_module" if "init_module" in defined else "nullptr"
    exit_ = "cleanup_module" if "cleanup_module" in defined else "nullptr"
    lines = [
        "/* Generated by tools/modpost.py. */",
        "#define MODULE",
        "#include <varno/module.h>",
        "#include <varno/vermagic.h>",
        "",
        f"MODULE_INFO(vermagic, {c_string(args.vermagic) if args.vermagic else 'VERMAGIC_STRING'});",
        f"MODULE_INFO(name, {c_string(args.name)});",
        'MODULE_INFO(intree, "Y");',
    ]
    # Every module is compiled with the indirect-branch thunks unless its
    # build says otherwise (a test module built without them).
    if not args.no_retpoline:
        lines.append('MODULE_INFO(retpoline, "Y");')
    lines.append("")
    if init != "nullptr":
        lines.append('extern "C" int init_module(void);')
    if exit_ != "nullptr":
        lines.append('extern "C" void cleanup_module(void);')
    lines += [
        'extern "C" {',
        '[[gnu::used, gnu::section(".gnu.linkonce.this_module")]]',
        'struct module __this_module = {',
        f"\t.name = {c_string(args.name)},",
        f"\t.init = {init},",
        f"\t.exit = {exit_},",
        "};",
        "}",
        "",
        '[[gnu::used, gnu::section("__versions"), gnu::aligned(8)]]',
        "static const struct modversion_info ____versions[] = {",
    ]
    for name, crc in versions:
        lines.append(f"\t{{ 0x{crc:08x}, {c_string(name)} }},")
    lines.append("};")
    with open(args.out_cpp, "w") as f:
        f.write("\n".join(lines) + "\n")

    with open(args.out_symvers, "w") as f:
        for name, crc in sorted(elf.export_crcs()):
            f.write(f"0x{crc:08x}\t{name}\t{args.name}\n")


def cmd_depmod(args):

    mods = []
    for ko in args.kos:
        name = os.path.basename(ko)[:-3]
        elf = Elf(ko)
        defined, undefined = set(), set()
        for sym in elf.symbols():
            if not sym["name"] or sym["bind"] == STB_LOCAL:
                continue
            (undefined if sym["shndx"] == SHN_UNDEF else defined).add(sym["name"])
        exports = set(read_symvers([ko[:-3] + ".symvers"]))
        info = elf.section(".modinfo") or b""
        aliases = [e[6:].decode() for e in info.split(b"\0") if e.startswith(b"alias=")]
        mods.append(dict(name=name, file=os.path.basename(ko), needs=undefined - defined,
                         exports=exports, aliases=aliases))
    with open(os.path.join(args.out_dir, "modules.dep"), "w") as f:
        for m in mods:
            deps = [o["file"] for o in mods if o is not m and o["exports"] & m["needs"]]
            f.write(f"{m['file']}:{''.join(' ' + d for d in deps)}\n")
    with open(os.path.join(args.out_dir, "modules.alias"), "w") as f:
        for m in mods:
            for a in m["aliases"]:
                f.write(f"alias {a} {m['name']}\n")


def klp_split(elf):
    """Marks the live-patch symbols and moves their relocations; the new file's bytes, or None."""
    symtab = next((s for s in elf.sections if s["type"] == SHT_SYMTAB), None)
    if symtab is None:
        return None
    strtab = elf.sections[symtab["link"]]
    klp = {}
    for i in range(symtab["size"] // 24):
        off = symtab["offset"] + i * 24
        name, _, _, shndx = struct.unpack_from("<IBBH", elf.data, off)
        n = elf.cstr(strtab["offset"] + name)
        if n.startswith(KLP_SYM) and shndx == SHN_UNDEF:
            klp[i] = n[len(KLP_SYM):].split(".", 1)[0]
            struct.pack_into("<H", elf.data, off + 6, SHN_LIVEPATCH)
    if not klp:
        return None
    new = []
    for s in elf.sections:
        if s["type"] != SHT_RELA:
            continue
        keep, moved = [], {}
        for i in range(s["size"] // 24):
            ent = bytes(elf.data[s["offset"] + i * 24:s["offset"] + (i + 1) * 24])
            (r_info,) = struct.unpack_from("<Q", ent, 8)
            obj = klp.get(r_info >> 32)
            if obj is None:
                keep.append(ent)
            else:
                moved.setdefault(obj, []).append(ent)
        if not moved:
            continue
        blob = b"".join(keep)
        elf.data[s["offset"]:s["offset"] + len(blob)] = blob
        struct.pack_into("<Q", elf.data, s["hdr"] + 0x20, len(blob))
        target = elf.sections[s["info"]]["sname"]
        for obj, ents in moved.items():
            new.append((f".klp.rela.{obj}.{target}", b"".join(ents), s["link"], s["info"]))

    # The new sections, a longer copy of the section names and a longer header table go at the end.
    out = bytearray(elf.data)
    shstr = elf.sections[elf.e_shstrndx]
    names = bytearray(elf.data[shstr["offset"]:shstr["offset"] + shstr["size"]])
    headers = bytearray(elf.data[elf.e_shoff:elf.e_shoff + elf.e_shnum * elf.e_shentsize])
    for name, data, link, info in new:
        while len(out) % 8:
            out.append(0)
        off = len(out)
        out += data
        headers += struct.pack("<IIQQQQIIQQ", len(names), SHT_RELA, SHF_ALLOC | SHF_INFO_LINK | SHF_RELA_LIVEPATCH,
                               0, off, len(data), link, info, 8, 24)
        names += name.encode() + b"\0"
    names_off = len(out)
    out += names
    struct.pack_into("<QQ", headers, elf.e_shstrndx * elf.e_shentsize + 0x18, names_off, len(names))
    while len(out) % 8:
        out.append(0)
    struct.pack_into("<Q", out, 0x28, len(out))
    struct.pack_into("<H", out, 0x3C, elf.e_shnum + len(new))
    out += headers
    return out


def cmd_fixup(args):
    elf = Elf(args.ko)
    changed = 0
    for s in elf.sections:
        if s["type"] != SHT_RELA:
            continue
        for i in range(s["size"] // 24):
            off = s["offset"] + i * 24 + 8
            (r_info,) = struct.unpack_from("<Q", elf.data, off)
            if r_info & 0xFFFFFFFF == R_X86_64_PLT32:
                struct.pack_into("<Q", elf.data, off, (r_info & ~0xFFFFFFFF) | R_X86_64_PC32)
                changed += 1
    out = klp_split(elf)
    if out is not None:
        with open(args.ko, "wb") as f:
            f.write(out)
    elif changed:
        with open(args.ko, "wb") as f:
            f.write(elf.data)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    p = sub.add_parser("symvers")
    p.add_argument("--out", required=True)
    p.add_argument("--owner", default="kernel")
    p.add_argument("objects", nargs="*")
    p = sub.add_parser("module")
    p.add_argument("--name", required=True)
    p.add_argument("--object", required=True)
    p.add_argument("--symvers", action="append", required=True)
    p.add_argument("--out-cpp", required=True)
    p.add_argument("--out-symvers", required=True)
    p.add_argument("--corrupt-crc", action="append")
    p.add_argument("--vermagic")
    p.add_argument("--no-retpoline", action="store_true")
    p = sub.add_parser("depmod")
    p.add_argument("--out-dir", required=True)
    p.add_argument("kos", nargs="+")
    p = sub.add_parser("fixup")
    p.add_argument("ko")
    args = ap.parse_args()
    {"symvers": cmd_symvers, "module": cmd_module, "depmod": cmd_depmod, "fixup": cmd_fixup}[args.cmd](args)


if __name__ == "__main__":
    main()
