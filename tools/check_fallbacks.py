#!/usr/bin/env python3
"""Check the weak fallbacks left in kernel.elf and count the STAND-IN marks.

A weak fallback is a weak definition we wrote (__weak, [[gnu::weak]], .weak)
for a service whose subsystem is not built yet. The compiler's own weak
definitions (inline functions, template instances: COMDAT group members)
are not fallbacks and are told apart by their section group in the objects.

The build fails when
  - a weak fallback in the image is missing from tools/weak-allowed.txt
    (each entry names the subsystem that will replace it);
  - a weak fallback is overridden by a real definition but still in the
    sources (its subsystem has landed; delete the stand-in), unless its
    allow-list entry says "replaced:" (deletion pending) or "by design:"
    (an override point, not a stand-in: not counted either);
  - the number of weak fallbacks or of STAND-IN marks exceeds its ceiling in
    tools/fallback-ceilings.txt. The counts may only go down: a change that
    lowers one lowers its ceiling too.

    check_fallbacks.py --elf kernel.elf --src <root> [--build <dir>] <objects...>
"""
import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import standins  # noqa: E402

TOOLS = os.path.dirname(os.path.abspath(__file__))
ALLOW = os.path.join(TOOLS, "weak-allowed.txt")
CEILINGS = os.path.join(TOOLS, "fallback-ceilings.txt")
REPLACED = "replaced:"
BY_DESIGN = "by design:"


def weak_definitions(readelf, objects):
    """{symbol: [object]} for the weak definitions outside COMDAT groups."""
    found = {}
    for start in range(0, len(objects), 200):
        batch = objects[start:start + 200]
        out = subprocess.run([readelf, "-W", "-g", "-s"] + batch, check=True,
                             capture_output=True, text=True).stdout
        cur, grouped = batch[0], set()
        for line in out.splitlines():
            if line.startswith("File: "):
                cur, grouped = line[6:], set()
                continue
            m = re.match(r"\s+\[\s*(\d+)\]\s+\S", line)
            if m:
                grouped.add(m.group(1))
                continue
            f = line.split()
            if len(f) >= 8 and f[0].endswith(":") and f[4] == "WEAK" and f[6] != "UND" \
                    and f[6] not in grouped:
                found.setdefault(f[7], []).append(cur)
    return found


def image_symbols(nm, elf):
    types = {}
    out = subprocess.run([nm, elf], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            types[parts[2]] = parts[1]
    return types


def read_table(path):
    table = {}
    for line in open(path, encoding="utf-8"):
        line = line.split("#", 1)[0].strip()
        if line:
            key, _, value = line.partition(" ")
            table[key] = value.strip()
    return table


def short(obj, build):
    obj = os.path.relpath(obj, build) if build else obj
    return re.sub(r"^CMakeFiles/[^/]+\.dir/", "", obj).removesuffix(".o")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--elf", required=True)
    ap.add_argument("--nm", default="nm")
    ap.add_argument("--readelf", default="readelf")
    ap.add_argument("--src", required=True)
    ap.add_argument("--build", default="")
    ap.add_argument("objects", nargs="+")
    args = ap.parse_args()

    name = os.path.basename(args.elf)
    weak = weak_definitions(args.readelf, [o for o in args.objects if o.endswith(".o")])
    types = image_symbols(args.nm, args.elf)
    allowed = read_table(ALLOW)
    errors, notes = [], []

    fallbacks = sorted(s for s in weak if types.get(s) in ("W", "V")
                       and not allowed.get(s, "").startswith(BY_DESIGN))
    for s in fallbacks:
        if s not in allowed:
            errors.append(f"weak fallback {s} ({short(weak[s][0], args.build)}) is not in "
                          f"tools/weak-allowed.txt: add it with the subsystem that will replace it")
    overridden = sorted(s for s in weak if types.get(s, "W") not in ("W", "V"))
    for s in overridden:
        if not allowed.get(s, "").startswith((REPLACED, BY_DESIGN)):
            errors.append(f"weak fallback {s} ({short(weak[s][0], args.build)}) is overridden by the "
                          f"real definition: delete the stand-in")
    stale = sorted(s for s in allowed if s not in weak)
    if stale:
        notes.append("no longer weak definitions, remove from tools/weak-allowed.txt: " + " ".join(stale))

    skip = [args.build] if args.build else []
    nr_marks = len(standins.marks(args.src, skip))
    ceilings = read_table(CEILINGS)
    for key, count, what in (("weak-fallbacks", len(fallbacks), "weak fallbacks"),
                             ("stand-in-marks", nr_marks, "STAND-IN marks")):
        ceiling = int(ceilings.get(key, "0"))
        if count > ceiling:
            errors.append(f"{count} {what}, more than the ceiling of {ceiling} "
                          f"(tools/fallback-ceilings.txt): the count may only go down")
        elif count < ceiling:
            notes.append(f"{count} {what}, below the ceiling of {ceiling}: "
                         f"lower it in tools/fallback-ceilings.txt")

    print(f"{name}: {len(fallbacks)} weak fallbacks, {nr_marks} STAND-IN marks")
    for n in notes:
        print(f"{name}: note: {n}")
    for e in errors:
        print(f"{name}: error: {e}", file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
