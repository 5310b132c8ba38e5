#!/usr/bin/env python3
"""List the STAND-IN marks in the kernel sources, grouped by the subsystem
that will replace them.

A mark is a source line holding "STAND-IN"; its text is the rest of the
comment it sits in. The subsystem is read from that text by the keyword
table below (first match wins), so a new mark lands in the right group when
it says what it waits for ("STAND-IN until the block layer exists: ...").

    tools/standins.py              marks by subsystem, one line each
    tools/standins.py --markdown   the summary table of README.md's Guide
    tools/standins.py --count      the number of marks
"""
import argparse
import os
import re
import sys
from collections import OrderedDict

MARK = "STAND-IN"
SOURCE_SUFFIXES = (".c", ".cpp", ".h", ".S")

# (subsystem, pattern on the lower-cased mark text), most specific first.
SUBSYSTEMS = [
    ("Crash dumps and kexec", r"crash|kexec|vmcoreinfo"),
    ("EFI runtime services", r"\befi\b"),
    ("ACPI (interpreter, NUMA tables, sleep states)", r"acpi|\baml\b|interpreter kit"),
    ("PCI", r"\bpci\b|pci_direct|early fix-ups"),
    ("Paravirtual operations and entry code", r"paravirt|entry code provides|hypervisor|null-selector"),
    ("Signals", r"signal"),
    ("Terminals", r"terminal|\btty\b"),
    ("User mode and system calls", r"user mode|system calls?\b"),
    ("User address spaces", r"address.spaces?\b|init_mm|mm_struct|vsyscall|user-space time page|"
                            r"user pages|argument areas"),
    # Before the file systems: these marks mention sysfs only in passing.
    ("Device model, DMA and drivers", r"device model|dma-mapping"),
    ("File systems (VFS, /proc, sysfs, debugfs, pipes, sysctl)",
     r"file.system|/proc|sysfs|debugfs|pipes|mount|sysctl|file-descriptor|program loading|seq_file|"
     r"copy_files|copy_fs"),
    ("Block layer, page cache and swap", r"block layer|block device|page cache|\bswap\b|huge-page"),
    ("Control groups", r"cgroup|cpuset|control.group"),
    ("Memory management (reclaim, compaction, OOM, hotplug, policies)",
     r"reclaim|compaction|out-of-memory|tasks to kill|memory hot|memory.polic|zone lists|memory map|"
     r"altmap|memory-failure|\blru\b|early_memremap|notifier chains|memory report"),
    ("Security, credentials and namespaces",
     r"security|credential|capabilit|namespace|\buid\b|secure level|key service|ns_capable|"
     r"resource limits"),
    ("Tracing, profiling, symbols and stack walking",
     r"trac(e|ing|er)\b|profil|performance events|symbol|unwinder|stack walker|text-address|back.?traces?"),
    ("Time-keeping, tick and clocks",
     r"time-keeping|timekeeping|\btick\b|\btsc\b|\brtc\b|clock tree|delay calibration|calibrated delay|"
     r"frequency"),
    ("Power management (suspend, hibernation)", r"suspend|hibernat"),
    ("Interrupts and inter-processor calls",
     r"interrupt|\bapic\b|8259|inter-processor|many-cpu call|\btlb\b|softirq|machine.check|\bnmi\b|edac"),
    ("Tasks, kernel threads and the scheduler",
     r"task|thread|schedul|process.ids?\b|\bpids?\b|wait queue|freezer|migrat|work.queue|affinity|"
     r"rt_mutex|lock code|processor masks|processor-map"),
    ("Device model, DMA and drivers", r"device|\bdma\b|driver|braille"),  # (also above)
    ("Crypto and random numbers", r"crypto|entropy|random"),
    ("Module loader", r"module"),
    ("Platform and processor set-up", r"platform|processor|firmware|uts name|ptrace|statistics|"
                                      r"boot-memory|\bfpu\b|page-table isolation|real-mode|numa"),
    # Comments that introduce or point at a block of marks.
    ("(Overview comments of the blocks above)", r"^stand-ins\b|stand-in (definitions?|interfaces)|"
                                                 r"^stand-in: see "),
]
OTHER = "Other"


def source_files(root, skip):
    for top, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs
                         if not d.startswith(".") and not d.startswith("build")
                         and os.path.join(top, d) not in skip
                         and not os.path.exists(os.path.join(top, d, "CMakeCache.txt")))
        for f in sorted(files):
            if f.endswith(SOURCE_SUFFIXES):
                yield os.path.join(top, f)


def comment_text(lines, i):
    """The mark's text: from the mark to the end of its comment (at most 8 lines)."""
    first = lines[i]
    text = [first[first.index(MARK):]]
    if "*/" in text[0] or text[0].lstrip().startswith("//") or "/*" not in first and \
            not first.lstrip().startswith("*"):
        return " ".join(text)
    for line in lines[i + 1:i + 8]:
        if "*/" in line:
            text.append(line.split("*/")[0])
            break
        text.append(line.strip().lstrip("*").strip())
    return " ".join(t.strip() for t in text)


def classify(text, path=""):
    """The subsystem the text names; failing that, the one its file's path names."""
    for subject in (text, path):
        low = subject.lower()
        for name, pattern in SUBSYSTEMS:
            if re.search(pattern, low):
                return name
    return OTHER


def marks(root, skip=()):
    """(path relative to root, line number, text, subsystem) for every mark."""
    found = []
    skip = {os.path.abspath(s) for s in skip}
    for path in source_files(os.path.abspath(root), skip):
        try:
            lines = open(path, encoding="utf-8", errors="replace").read().split("\n")
        except OSError:
            continue
        for i, line in enumerate(lines):
            if MARK in line:
                text = comment_text(lines, i)
                rel = os.path.relpath(path, root)
                found.append((rel, i + 1, text, classify(text, rel)))
    return found


def by_subsystem(found):
    groups = OrderedDict((name, []) for name, _ in SUBSYSTEMS + [(OTHER, "")])
    for m in found:
        groups[m[3]].append(m)
    return OrderedDict((k, v) for k, v in groups.items() if v)


def markdown(found):
    out = ["| Replaced by | Marks | Where (marks per file) |", "|---|---:|---|"]
    for name, ms in sorted(by_subsystem(found).items(), key=lambda kv: -len(kv[1])):
        files = OrderedDict()
        for m in ms:
            files[m[0]] = files.get(m[0], 0) + 1
        where = ", ".join(f"`{f}`" + (f" ({n})" if n > 1 else "") for f, n in files.items())
        out.append(f"| {name} | {len(ms)} | {where} |")
    return "\n".join(out)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--src", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    mode = ap.add_mutually_exclusive_group()
    mode.add_argument("--markdown", action="store_true")
    mode.add_argument("--count", action="store_true")
    args = ap.parse_args()
    found = marks(args.src)
    if args.count:
        print(len(found))
    elif args.markdown:
        print(markdown(found))
    else:
        for name, ms in by_subsystem(found).items():
            print(f"== {name} ({len(ms)})")
            for path, line, text, _ in ms:
                print(f"  {path}:{line}: {text[:150]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
