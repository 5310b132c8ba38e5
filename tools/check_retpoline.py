#!/usr/bin/env python3
"""Checks that an image is built with full retpolines.

    check_retpoline.py --objdump OBJDUMP IMAGE.elf [--module-dir DIR [--without NAME]...]

Every indirect call or jump (call *..., jmp *...) of the image's executable
sections must be one of:
  - a replacement sequence of a patch site that lies in one of the
    __x86_indirect_thunk_<reg> thunks (the thunks' plain and fenced forms);
  - inside a paravirtual patch site (".parainstructions"): start-up patching
    rewrites those into inline instructions or direct calls on bare hardware;
  - in one of the few functions listed in ALLOWED below, each with its reason.
The thunks' own unpatched bodies must have none: they run before patching.
Also checks that all fifteen thunks exist, each with its three patch records,
and that the compiled code does call them.

With --module-dir, every module file DIR/*.ko must carry the "retpoline=Y"
key and have no indirect branch outside its paravirtual sites; the modules
named with --without are built without the thunks on purpose and must be
found out (no key, an indirect branch), which shows the check sees them.
"""
import argparse
import bisect
import glob
import os
import re
import struct
import subprocess
import sys

THUNK_REGS = ["rax", "rbx", "rcx", "rdx", "rsi", "rdi", "rbp",
              "r8", "r9", "r10", "r11", "r12", "r13", "r14", "r15"]
THUNK_PREFIX = "__x86_indirect_thunk_"

# Indirect branches that must stay, by function.
ALLOWED = {
    # Start-up: leaves the identity mapping for the kernel's own addresses;
    # it runs at its physical address, from where the thunks are out of reach.
    "secondary_startup_64": "runs identity-mapped, before the kernel's addresses are in use",
    # Hibernation: runs from a copy on a safe page while the image is copied
    # back over the kernel text, so no kernel text may be reached.
    "core_restore_code": "runs from a copy while the kernel text is overwritten",
}

SHT_SYMTAB = 2
SHT_RELA = 4
STT_FUNC = 2


class Elf:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:4] != b"\x7fELF" or d[4] != 2:
            raise SystemExit(f"{path}: not a 64-bit ELF file")
        shoff, = struct.unpack_from("<Q", d, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", d, 0x3A)
        self.sections = []
        for i in range(shnum):
            name, typ, flags, addr, off, size, link, info, align, entsize = struct.unpack_from(
                "<IIQQQQIIQQ", d, shoff + i * shentsize)
            self.sections.append(dict(name_off=name, type=typ, addr=addr, off=off, size=size, link=link,
                                      info=info, entsize=entsize))
        strtab = self.sections[shstrndx]
        for s in self.sections:
            s["name"] = self._str(strtab, s["name_off"])

    def _str(self, strtab, off):
        start = strtab["off"] + off
        return self.data[start:self.data.index(b"\0", start)].decode()

    def section(self, name):
        for s in self.sections:
            if s["name"] == name:
                return s
        return None

    def contents(self, s):
        return self.data[s["off"]:s["off"] + s["size"]]

    def symbols(self):
        """(value, size, type, name) of every symbol."""
        for s in self.sections:
            if s["type"] != SHT_SYMTAB:
                continue
            strtab = self.sections[s["link"]]
            for i in range(s["size"] // 24):
                name, info, other, shndx, value, size = struct.unpack_from("<IBBHQQ", self.data,
                                                                           s["off"] + i * 24)
                yield value, size, info & 0xF, self._str(strtab, name)

    def raw_symbols(self):
        """(value, section index) of every symbol, by symbol index."""
        for s in self.sections:
            if s["type"] == SHT_SYMTAB:
                return [struct.unpack_from("<IBBHQQ", self.data, s["off"] + i * 24)[4:2:-1]
                        for i in range(s["size"] // 24)]
        return []

    def functions(self):
        """(start, end, name) of every function symbol with a size."""
        return [(v, v + n, name) for v, n, t, name in self.symbols() if t == STT_FUNC and n]

    def read(self, addr, size):
        """size bytes of the loaded image at address addr."""
        for s in self.sections:
            if s["addr"] and s["addr"] <= addr and addr + size <= s["addr"] + s["size"]:
                start = s["off"] + addr - s["addr"]
                return self.data[start:start + size]
        raise SystemExit(f"{addr:#x}: not in any section of the image")

    def table(self, start_sym, end_sym):
        """(address, bytes) of a table the linker script brackets with two symbols."""
        syms = {name: v for v, n, t, name in self.symbols() if name in (start_sym, end_sym)}
        if start_sym not in syms or end_sym not in syms:
            raise SystemExit(f"no {start_sym}/{end_sym} in the image")
        start, end = syms[start_sym], syms[end_sym]
        return start, (self.read(start, end - start) if end > start else b"")


def alt_records(elf):
    """(site, site_len, replacement, replacement_len, cpuid) of each patch record."""
    start, data = elf.table("__alt_instructions", "__alt_instructions_end")
    out = []
    for off in range(0, len(data) - len(data) % 13, 13):
        instr, repl, cpuid, ilen, rlen, _pad = struct.unpack_from("<iiHBBB", data, off)
        base = start + off
        out.append((base + instr, ilen, base + 4 + repl, rlen, cpuid))
    return out


def para_sites(elf):
    """(start, end) of each paravirtual patch site."""
    _start, data = elf.table("__parainstructions", "__parainstructions_end")
    out = []
    for off in range(0, len(data) - len(data) % 16, 16):
        instr, _typ, length = struct.unpack_from("<QBB", data, off)
        out.append((instr, instr + length))
    return out


def module_para_sites(elf):
    """{section name: [(start, end)]} of a module's paravirtual sites, found
    through the relocations of its (not yet linked) site table."""
    para = elf.section(".parainstructions")
    if not para:
        return {}
    index = elf.sections.index(para)
    data = elf.contents(para)
    syms = elf.raw_symbols()
    out = {}
    for s in elf.sections:
        if s["type"] != SHT_RELA or s["info"] != index:
            continue
        for i in range(s["size"] // 24):
            off, info, addend = struct.unpack_from("<QQq", elf.data, s["off"] + i * 24)
            if off % 16:
                continue
            value, shndx = syms[info >> 32]
            start = value + addend
            out.setdefault(elf.sections[shndx]["name"], []).append((start, start + data[off + 9]))
    return out


def indirect_branches(objdump, path):
    """(section, address, nearest label, text) of each indirect branch, the number of
    instructions and the number of calls and jumps to the thunks."""
    proc = subprocess.run([objdump, "-d", "-w", "--no-show-raw-insn", path],
                          stdout=subprocess.PIPE, universal_newlines=True, check=True)
    section = label = None
    found, insns, thunk_calls = [], 0, 0
    for line in proc.stdout.splitlines():
        m = SECTION.match(line)
        if m:
            section, label = m.group(1), None
            continue
        m = LABEL.match(line)
        if m:
            label = (int(m.group(1), 16), m.group(2))
            continue
        m = INSN.match(line)
        if not m:
            continue
        insns += 1
        text = m.group(2).strip()
        if THUNK_PREFIX in text and re.match(r"(call|jmp)", text):
            thunk_calls += 1
        if INDIRECT.match(text):
            found.append((section, int(m.group(1), 16), label, text))
    return found, insns, thunk_calls


def check_module(objdump, path):
    """The module's problems: a missing key, indirect branches outside paravirtual sites."""
    elf = Elf(path)
    problems = []
    modinfo = elf.section(".modinfo")
    if not modinfo or b"retpoline=Y" not in elf.contents(modinfo).split(b"\0"):
        problems.append(f"{path}: no \"retpoline=Y\" key")
    paras = module_para_sites(elf)
    found, _, _ = indirect_branches(objdump, path)
    for section, addr, label, text in found:
        if containing(paras.get(section, []), addr):
            continue
        where = f"{label[1]}+{addr - label[0]:#x}" if label else f"{addr:#x}"
        problems.append(f"{path}: {where} ({section}): {text}")
    return problems


def containing(ranges, addr):
    for r in ranges:
        if r[0] <= addr < r[1]:
            return r
    return None


INSN = re.compile(r"^\s*([0-9a-f]+):\s+(.*)$")
INDIRECT = re.compile(r"^(?:notrack\s+|bnd\s+|rex\.?\w*\s+)*(call|jmp)q?\s+\*")
LABEL = re.compile(r"^([0-9a-f]+) <([^>]+)>:$")
SECTION = re.compile(r"^Disassembly of section (\S+):")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--objdump", default="objdump")
    ap.add_argument("--module-dir")
    ap.add_argument("--without", action="append", default=[])
    ap.add_argument("elf")
    args = ap.parse_args()

    elf = Elf(args.elf)
    funcs = elf.functions()
    by_name = {name: (start, end) for start, end, name in funcs}
    alts = alt_records(elf)
    paras = para_sites(elf)
    problems = []

    thunks = {}
    for reg in THUNK_REGS:
        r = by_name.get(THUNK_PREFIX + reg)
        if not r:
            problems.append(f"missing thunk {THUNK_PREFIX}{reg}")
            continue
        thunks[reg] = r
        records = [a for a in alts if a[0] == r[0]]
        if len(records) != 3 or any(a[1] != r[1] - r[0] for a in records):
            problems.append(f"{THUNK_PREFIX}{reg}: {len(records)} patch records covering the body, not 3")
    thunk_ranges = list(thunks.values())
    # Replacement bytes of the thunks' sites, as (start, end).
    thunk_repls = [(a[2], a[2] + a[3]) for a in alts if containing(thunk_ranges, a[0])]
    all_repls = [(a[2], a[2] + a[3]) for a in alts if a[3]]

    funcs.sort()
    starts = [f[0] for f in funcs]

    def function_at(addr):
        i = bisect.bisect_right(starts, addr) - 1
        while i >= 0 and funcs[i][0] <= addr:
            if addr < funcs[i][1]:
                return funcs[i]
            i -= 1
        return None

    found, insns, thunk_calls = indirect_branches(args.objdump, args.elf)
    para_branches = 0
    allowed_seen = set()
    for section, addr, label, text in found:
        # Replacement bytes are linked among the init text, not as a section of their own.
        if containing(thunk_repls, addr):
            continue
        if containing(all_repls, addr):
            problems.append(f"{addr:x} ({section}): {text}: replacement of a patch site outside the thunks")
            continue
        if containing(paras, addr):
            para_branches += 1
            continue
        # By the nearest label before it: entry code has labels, not sized functions.
        if label and label[1] in ALLOWED:
            allowed_seen.add(label[1])
            continue
        f = function_at(addr) or label
        where = f"{f[-1]}+{addr - f[0]:#x}" if f else "(no symbol)"
        problems.append(f"{addr:x} {where} ({section}): {text}")

    if insns < 1000:
        problems.append(f"only {insns} instructions disassembled: the check saw nothing")
    if thunk_calls < 100:
        problems.append(f"only {thunk_calls} calls and jumps to the thunks: not compiled with them")
    for name in sorted(set(ALLOWED) - allowed_seen):
        print(f"note: allowed site {name} has no indirect branch (any more)")
    summary = (f"{args.elf}: {insns} instructions, {thunk_calls} branches through the thunks, "
               f"{para_branches} in paravirtual sites, {len(allowed_seen)} allowed")

    if args.module_dir:
        kos = sorted(glob.glob(os.path.join(args.module_dir, "*.ko")))
        names = {os.path.basename(k)[:-3] for k in kos}
        for name in args.without:
            if name not in names:
                problems.append(f"{name}.ko: not in {args.module_dir}")
        if len(kos) < 2:
            problems.append(f"{args.module_dir}: no modules to check")
        for ko in kos:
            found = check_module(args.objdump, ko)
            if os.path.basename(ko)[:-3] in args.without:
                if len(found) < 2:
                    problems.append(f"{ko}: built without the thunks, yet passes the check: {found}")
            else:
                problems += found
        summary += f"; {len(kos)} modules"

    if problems:
        for p in problems:
            print(p, file=sys.stderr)
        print(f"{args.elf}: {len(problems)} indirect branches or thunk problems", file=sys.stderr)
        return 1
    print(summary + ", no other indirect branch")
    return 0


if __name__ == "__main__":
    sys.exit(main())
