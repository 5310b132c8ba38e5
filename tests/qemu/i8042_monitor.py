#!/usr/bin/env python3
"""Type a key and move the mouse through QEMU's monitor; the kernel's suite checks what arrived.

Boots the test image with "ktest=i8042_monitor" and QEMU's human monitor on
a Unix socket. When the suite prints "i8042_monitor: keyboard ready" this
program sends "sendkey a"; at "i8042_monitor: mouse ready" it sends
"mouse_move 10 20", "mouse_button 1" and "mouse_button 0". The run passes
when every case of the suite passes and the kernel reports no fault.

  i8042_monitor.py --kernel KERNIMG-TEST --log LOG [--timeout S]
"""
import argparse
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from qemu_monitor import faults, run_answering  # noqa: E402

ANSWERS = [
    (b"i8042_monitor: keyboard ready", ["sendkey a"]),
    (b"i8042_monitor: mouse ready", ["mouse_move 10 20", "mouse_button 1", "mouse_button 0"]),
]
CASE = re.compile(rb"ktest: i8042_monitor\.(\S+) (PASS|FAIL|SKIP)")
END = b"ktest: suite i8042_monitor end"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--timeout", type=int, default=180)
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="varno-mon-")
    mon = os.path.join(tmp, "monitor.sock")
    cmd = ["qemu-system-x86_64", "-m", "256M", "-smp", "1", "-accel", "tcg", "-cpu", "max",
           "-display", "none", "-no-reboot", "-serial", "stdio",
           "-monitor", f"unix:{mon},server=on,wait=off",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-kernel", args.kernel,
           "-append", "earlyprintk=serial console=ttyS0 panic=-1 rdinit=/dev/console ktest=i8042_monitor"]
    buf, _ = run_answering(cmd, ANSWERS, END, args.timeout, args.log)

    failures = []
    if END not in buf:
        failures.append("the suite did not end in time")
    cases = CASE.findall(buf)
    if len(cases) != 2:
        failures.append(f"expected 2 case results, got {len(cases)}")
    failures += [f"case {c.decode()} {v.decode()}" for c, v in cases if v != b"PASS"]
    failures += faults(buf)
    for f in failures:
        print("FAIL:", f)
    print("log:", args.log)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
