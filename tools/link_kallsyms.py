#!/usr/bin/env python3
"""Links a kernel image with its symbol table.

    link_kallsyms.py --out kernel.elf --gen varno_kallsyms --cc CC --nm NM -- LINK-COMMAND...

The link command is given without "-o". The image is first linked with empty
tables and without debug information (the addresses are the same, the link
is faster); the tables are generated from that link (tools/kallsyms.cpp,
which also places its own symbols where the full tables will put them), and
the image is linked with them. The tables generated from that link must be
the ones it was linked with: otherwise an address moved (the tables pushed
the data to the next 2 MiB boundary), and the image is linked again with the
new ones, at most five times. The final image's call-site table is then
sorted in place (tools/sort_callsites.py).
"""
import argparse
import filecmp
import os
import subprocess
import sys
import time

from sort_callsites import sort_callsites

MAX_LINKS = 5


def run(cmd):
    r = subprocess.run(cmd)
    if r.returncode != 0:
        sys.exit(r.returncode)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--gen", required=True)
    ap.add_argument("--cc", required=True)
    ap.add_argument("--nm", required=True)
    ap.add_argument("link", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    link = args.link[1:] if args.link and args.link[0] == "--" else args.link
    if not link:
        ap.error("no link command")

    work = args.out + ".kallsyms"
    os.makedirs(work, exist_ok=True)
    start = time.monotonic()

    def assemble(src):
        obj = src[:-2] + ".o"
        run([args.cc, "-c", "-o", obj, src])
        return obj

    def generate(elf, n):
        out = os.path.join(work, "pass%d.S" % n)
        run([args.gen, "--nm", args.nm, "--elf", elf, "--out", out])
        return out

    empty = os.path.join(work, "pass0.S")
    run([args.gen, "--empty", "--out", empty])
    first = os.path.join(work, "first")
    run(link + ["-Wl,--strip-debug", "-o", first, assemble(empty)])
    src = generate(first, 1)
    elf = os.path.join(work, "image")
    linked = 1
    while True:
        run(link + ["-o", elf, assemble(src)])
        linked += 1
        nxt = generate(elf, linked)
        if filecmp.cmp(src, nxt, shallow=False):
            break
        if linked >= MAX_LINKS:
            sys.exit("%s: symbol table addresses still moving after %d links" % (args.out, linked))
        src = nxt
    try:
        sort_callsites(args.nm, elf)
    except (OSError, ValueError, subprocess.CalledProcessError) as e:
        sys.exit("%s: call-site table: %s" % (args.out, e))
    os.replace(elf, args.out)
    with open(src) as f:
        lines = f.read().split("\n")
    count = int(lines[lines.index("kallsyms_num_syms:") + 1].split()[1])
    print("%s: %d symbols, %d links with the symbol table (%.1f s)"
          % (os.path.basename(args.out), count, linked, time.monotonic() - start))


if __name__ == "__main__":
    main()
