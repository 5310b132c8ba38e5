#!/usr/bin/env python3
"""Fold the per-block counts of the insn_profile QEMU plugin into functions.

    tools/insn_profile.py build/kernel-test.elf PROFILE [--top N]

prints the total and the functions that ran the most guest instructions
(a block is charged to the function holding its first instruction)."""
import argparse
import bisect
import collections
import subprocess


def symbols(elf):
    out = subprocess.run(["nm", "-n", "-C", elf], capture_output=True, text=True, check=True).stdout
    addrs, names = [], []
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in "tTwW":
            addrs.append(int(parts[0], 16))
            names.append(parts[2])
    return addrs, names


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("elf")
    ap.add_argument("profile")
    ap.add_argument("--top", type=int, default=40)
    args = ap.parse_args()
    addrs, names = symbols(args.elf)
    per_fn = collections.Counter()
    with open(args.profile) as f:
        head = f.readline().split()
        total = int(head[1])
        for line in f:
            vaddr, insns, runs = line.split()
            v = int(vaddr, 16)
            i = bisect.bisect_right(addrs, v) - 1
            name = names[i] if i >= 0 and v < 0xffffffffffff0000 and v >= 0xffffffff80000000 else "(other: %#x)" % (v & ~0xfff)
            per_fn[name] += int(insns) * int(runs)
    print(f"total {total:,} guest instructions")
    for name, n in per_fn.most_common(args.top):
        print(f"{n:14,} {100.0 * n / max(total, 1):5.1f}%  {name}")


if __name__ == "__main__":
    main()
