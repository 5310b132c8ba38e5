#!/usr/bin/env python3
"""Machine checks injected through QEMU's monitor.

Boots kernimg (TCG, -cpu max: 10 banks, software error recovery, an AMD
family 15 processor) with the image whose /init is init/mce-monitor.sh and
answers its markers with QEMU's "mce CPU BANK STATUS MCGSTATUS ADDR MISC":
  "mce: ready corrected"  a corrected error in bank 1 with a usable address;
  "mce: spinning"         an uncorrected signalled error without a restart
                          IP while a program spins in user mode;
  "mce: ready fatal"      a processor-context-corrupt error.
Passes when every "E2E: ... ok" line came, no "E2E FAIL" did, and the boot
ended in the machine-check panic with the record printed, and in no other
fault before it.

With --case broadcast it boots 4 processors with an Intel vendor string and
the boot option "mce=1,10000000" (a ten-second rendezvous) and answers
"mce: ready broadcast" with "mce -b": an action-optional memory-scrub error
on processor 0 (its address beyond memory, so that recovery finds no page),
the plain broadcast record on the others; every processor takes the
exception, the rendezvous completes, one record is logged and nothing
panics.

  mce_monitor.py [--case local|broadcast] --kernel KERNIMG --initrd IMAGE --log LOG [--timeout S]
"""
import argparse
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qemu_monitor import faults, run_answering, without_kernel_lines  # noqa: E402
from shell_session import report  # noqa: E402

ANSWERS = [
    (b"mce: ready corrected", ["mce 0 1 0x9c0000000000009f 0 0x1234000 0x86"]),
    (b"mce: spinning", ["mce 0 1 0xb100000000000000 0x6 0 0"]),
    (b"mce: ready fatal", ["mce 0 1 0xb300000000000000 0x5 0 0"]),
]
OKS = ["device node", "default interval", "tolerant", "bank files", "bank1 control", "trigger",
       "corrected record", "one record", "polls counted", "notice", "log emptied", "sigbus",
       "uncorrected record", "exception counted"]
PANIC = b"Kernel panic - not syncing: Machine check from unknown source"
BROADCAST = [(b"mce: ready broadcast", ["mce -b 0 1 0xbd000000000000c0 0x7 0x7f0000000 0x86"])]
BROADCAST_OKS = ["monarch timeout", "four devices", "action-optional record", "one record",
                 "every processor took it"]


def broadcast(args, mon):
    cmd = ["qemu-system-x86_64", "-m", "512M", "-smp", "4", "-accel", "tcg", "-cpu", "max,vendor=GenuineIntel",
           "-display", "none", "-no-reboot", "-serial", "stdio",
           "-monitor", f"unix:{mon},server=on,wait=off",
           "-kernel", args.kernel, "-initrd", args.initrd,
           "-append", "earlyprintk=serial console=ttyS0 panic=-1 mce=1,10000000"]
    buf, answered = run_answering(cmd, BROADCAST, b"E2E: end", args.timeout, args.log)
    failures = [] if 0 in answered else ["the marker never came"]
    said = without_kernel_lines(buf)
    failures += [f"no \"E2E: {name} ok\"" for name in BROADCAST_OKS if f"E2E: {name} ok".encode() not in said]
    failures += [line.decode(errors="replace") for line in re.findall(rb"E2E FAIL[^\r\n]*", buf)]
    failures += faults(buf)
    return buf, failures
RECORD = rb"mce: \[Hardware Error\]: CPU 0: Machine Check Exception: 5 Bank 1: b300000000000000"
KERNEL_HIT = rb"Machine Check Exception: 6 Bank 1: b100000000000000\r?\n[^\r\n]*RIP (?:!INEXACT! )?10:"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--initrd", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--timeout", type=int, default=240)
    ap.add_argument("--case", choices=["local", "broadcast"], default="local")
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="varno-mce-")
    mon = os.path.join(tmp, "monitor.sock")
    if args.case == "broadcast":
        buf, failures = broadcast(args, mon)
        for line in re.findall(rb"mce: record [^\r\n]*", buf):
            print(line.decode())
        return report(failures, args.log)

    cmd = ["qemu-system-x86_64", "-m", "512M", "-smp", "1", "-accel", "tcg", "-cpu", "max",
           "-display", "none", "-no-reboot", "-serial", "stdio",
           "-monitor", f"unix:{mon},server=on,wait=off",
           "-kernel", args.kernel, "-initrd", args.initrd,
           "-append", "earlyprintk=serial console=ttyS0 panic=-1"]
    # The uncorrected error is meant for the spinning program, but QEMU may
    # deliver it just after the program entered the kernel (a timer
    # interrupt): the kernel then panics, as it must. Such a boot proves
    # nothing about the program's SIGBUS: boot again, at most eight times
    # (on a loaded host three kernel hits in a row were seen).
    for attempt in range(1, 9):
        buf, answered = run_answering(cmd, ANSWERS, PANIC, args.timeout, args.log)
        if not re.search(KERNEL_HIT, buf):
            break
        print(f"attempt {attempt}: the uncorrected error hit the kernel, not the spinning program")

    failures = [f"marker {ANSWERS[i][0].decode()!r} never came" for i in range(len(ANSWERS))
                if i not in answered]
    failures += [f"no \"E2E: {name} ok\"" for name in OKS if f"E2E: {name} ok".encode() not in buf]
    failures += [line.decode(errors="replace") for line in re.findall(rb"E2E FAIL[^\r\n]*", buf)]
    before, sep, after = buf.partition(b"E2E: before fatal")
    if not sep:
        failures.append("the boot did not reach the fatal step")
    failures += [f"before the fatal error: {f}" for f in faults(before)]
    if PANIC not in after:
        failures.append("no machine-check panic after the fatal error")
    if not re.search(RECORD, after):
        failures.append("the panic did not print the fatal record")
    for line in re.findall(rb"mce: record [^\r\n]*", buf):
        print(line.decode())
    return report(failures, args.log)


if __name__ == "__main__":
    sys.exit(main())
