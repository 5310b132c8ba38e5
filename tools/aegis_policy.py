#!/usr/bin/env python3
"""Test compiler for Aegis policy streams.

Reads a tiny text form, one profile per block:

    profile /bin/prog complain {
        /etc/file r
        /tmp/out rw
    }
    profile /bin/prog//hat enforce hat {
        /etc/other r
    }

A line "namespace NAME" loads the profiles after it into that namespace.
(mode "enforce", "complain", "kill" or "unconfined", "hat" after the mode
makes the profile a hat, "rename=OLD" has it take the place of profile OLD,
"caps=HEX" grants only those of the capabilities 0-31 (all by default); permission letters r, w, a, m, l, k and an exec
rule ix (stay), px (the profile named by the path), ux (unconfined) on
literal paths; "o" allows change_profile onexec, whatever the owner, and
"\\0" in a path is a NUL byte, for rule pairs such as the onexec target
after the program's path) and writes the binary policy stream the kernel's ".load" and
".replace" files take: version 5 headers, the profile group, and the file
automaton as a big-endian DFA table set (one 256-slot row per state).
"""
import struct
import sys

PERM_BITS = {"w": 0x2, "r": 0x4, "a": 0x8, "l": 0x10, "k": 0x20, "m": 0x40, "o": 0x40000000}
# Accept-word bits that hold for owner and other alike.
SHARED_BITS = 0xC0000000
# Exec rules in the accept word's compact exec field (bits 7-13).
EXEC_MODES = {"ix": 0x1 | 0x200, "px": 0x1 | (2 << 10), "ux": 0x1 | (1 << 10)}


def perm_word(perms):
    word = 0
    for mode, bits in EXEC_MODES.items():
        if mode in perms:
            word |= bits
            perms = perms.replace(mode, "")
    return word | sum(PERM_BITS[c] for c in perms)
MODES = {"enforce": 0, "complain": 1, "kill": 2, "unconfined": 3}


def name(text):
    b = text.encode() + b"\0"
    return struct.pack("<BH", 4, len(b)) + b


def u32(value, tag=None):
    return (name(tag) if tag else b"") + struct.pack("<BI", 2, value)


def string(text, tag=None):
    b = text.encode() + b"\0"
    return (name(tag) if tag else b"") + struct.pack("<BH", 5, len(b)) + b


def struct_(tag):
    return name(tag) + b"\x07"


STRUCTEND = b"\x08"


def table(tid, width, values):
    fmt = {1: "B", 2: "H", 4: "I"}[width]
    data = struct.pack(">HHII", tid, width, 0, len(values)) + struct.pack(">%d%s" % (len(values), fmt), *values)
    return data + b"\0" * ((-len(data)) % 8)


def dfa(rules):
    """A trie DFA over literal paths; accept words carry owner and other permissions."""
    trans = [{}, {}]  # state 0 dead, 1 start
    accept = [0, 0]
    for path, perm in rules:
        s = 1
        for c in path.encode().replace(b"\\0", b"\0"):
            if c not in trans[s]:
                trans.append({})
                accept.append(0)
                trans[s][c] = len(trans) - 1
            s = trans[s][c]
        own = perm & ~SHARED_BITS
        accept[s] |= own | (own << 14) | (perm & SHARED_BITS)
    n = len(trans)
    base = [i * 256 for i in range(n)]
    nxt = [0] * (n * 256)
    chk = [0] * (n * 256)
    for s, t in enumerate(trans):
        for c, d in t.items():
            nxt[s * 256 + c] = d
            chk[s * 256 + c] = s
    header = struct.pack(">IIIH", 0x1B5E783D, 16, 0, 0) + b"\0\0"
    return (header + table(1, 4, accept) + table(2, 4, base) + table(3, 2, chk) + table(4, 2, [0] * n)
            + table(7, 4, [0] * n) + table(8, 2, nxt))


def blob_aligned(out_len, tag, data):
    """Blob "aadfa" whose table set starts 8-byte aligned in the stream."""
    prefix = name(tag) + b"\x06"
    start = out_len + len(prefix) + 4
    for pad in range(8):
        end = start + pad + len(data)
        s = start - (end % 8)
        if (8 - s % 8) % 8 == pad:
            return prefix + struct.pack("<I", pad + len(data)) + b"\0" * pad + data
    raise SystemExit("no alignment")


def profile(out_len, pname, mode, hat, rules, rename=None, caps=0xffffffff):
    body = struct_("profile") + string(pname)
    if rename:
        body += string(rename, "rename")
    body += struct_("flags") + u32(1 if hat else 0) + u32(MODES[mode]) + u32(0) + STRUCTEND
    body += u32(caps) + u32(0) + u32(0) + u32(0)
    body += struct_("caps64") + u32(0x3f) + u32(0) + u32(0) + u32(0) + STRUCTEND
    body += blob_aligned(out_len + len(body), "aadfa", dfa(rules))
    return body + STRUCTEND


def compile_text(text):
    out = b""
    ns = None
    lines = [l.split("#")[0].strip() for l in text.splitlines()]
    i = 0
    while i < len(lines):
        words = lines[i].split()
        i += 1
        if not words:
            continue
        if words[0] == "namespace" and len(words) == 2:
            ns = words[1]
            continue
        if words[0] != "profile" or words[-1] != "{":
            raise SystemExit("line %d: profile NAME MODE {" % i)
        rules = []
        while lines[i] != "}":
            path, perms = lines[i].split()
            rules.append((path, perm_word(perms)))
            i += 1
        i += 1
        out += u32(5, "version")
        if ns:
            out += string(ns, "namespace")
        renames = [w[len("rename="):] for w in words[3:-1] if w.startswith("rename=")]
        caps = [int(w[len("caps="):], 16) for w in words[3:-1] if w.startswith("caps=")]
        out += profile(len(out), words[1], words[2], "hat" in words[3:-1], rules,
                       renames[0] if renames else None, caps[0] if caps else 0xffffffff)
    return out


if __name__ == "__main__":
    with open(sys.argv[1]) as f:
        data = compile_text(f.read())
    with open(sys.argv[2], "wb") as f:
        f.write(data)
