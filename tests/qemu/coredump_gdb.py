#!/usr/bin/env python3
"""Rebuilds the core file the coredump suite printed to the console
("coredump-begin NAME SIZE", "coredump-data OFFSET HEX" lines of its
non-zero bytes, "coredump-end NAME") and has gdb read it with the program:
the registers at the crash and the memory pattern must be what
tests/user/core_crash.c put there."""
import argparse
import os
import re
import subprocess
import sys
import tempfile

REGS = {
    "r12": 0x1212121234343434,
    "r13": 0x1313131356565656,
    "r14": 0x1414141478787878,
    "r15": 0x151515159A9A9A9A,
    "rbx": 0x0B0B0B0BCDCDCDCD,
}
PATTERN_BASE = 0x5061747465726E00


def rebuild(log, name):
    """The core file's bytes from the log, or None."""
    size = None
    data = None
    for line in log.splitlines():
        m = re.search(r"coredump-begin (\S+) (\d+)$", line)
        if m and m.group(1) == name:
            size = int(m.group(2))
            data = bytearray(size)
            continue
        if data is None:
            continue
        m = re.search(r"coredump-data ([0-9a-f]+) ([0-9a-f]+)$", line)
        if m:
            off = int(m.group(1), 16)
            chunk = bytes.fromhex(m.group(2))
            data[off:off + len(chunk)] = chunk
            continue
        if re.search(r"coredump-end (\S+)$", line):
            return bytes(data)
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--program", required=True)
    ap.add_argument("--name", default="core_crash")
    args = ap.parse_args()

    with open(args.log, errors="replace") as f:
        core = rebuild(f.read(), args.name)
    if core is None:
        print(f"FAIL: no complete core dump named {args.name} in {args.log}")
        return 1

    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "core")
        with open(path, "wb") as f:
            f.write(core)
        cmd = ["gdb", "-batch", "-nx", "-ex", "info registers " + " ".join(REGS),
               "-ex", "x/4gx &pattern", args.program, path]
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    text = out.stdout + out.stderr
    print(text)

    failures = []
    for reg, want in REGS.items():
        m = re.search(rf"^{reg}\s+0x([0-9a-f]+)", text, re.M)
        if not m or int(m.group(1), 16) != want:
            failures.append(f"{reg}: want {want:#x}, got {m.group(1) if m else 'nothing'}")
    m = re.search(r"<pattern>:\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s*\n.*<pattern\+16>:\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)",
                  text)
    if not m:
        failures.append("memory: gdb printed no pattern words")
    else:
        words = [int(g, 16) for g in m.groups()]
        want = [PATTERN_BASE + i for i in range(4)]
        if words != want:
            failures.append(f"memory: want {[hex(w) for w in want]}, got {[hex(w) for w in words]}")
    if "Program terminated with signal SIGILL" not in text:
        failures.append("gdb did not report SIGILL as the signal")

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
