#!/usr/bin/env python3
"""Host seconds from QEMU's start to the kernel's hand-over to /init under
plain TCG, as ./run.sh boots kernimg (no fast-strings bit, the shell's
initramfs): the time from starting QEMU to the serial line the kernel prints
just before it runs /init ("Freeing unused kernel memory"). Boots the image
ROUNDS times at each processor count and prints one line per count:

  smp=N secs=S1 S2 ...

  tools/startup_wall.py KERNEL INITRD [--smp 1,8] [--rounds 3]
"""
import argparse
import os
import selectors
import subprocess
import sys
import time

HAND_OVER = b"Freeing unused kernel memory"


def boot_seconds(kernel, initrd, smp, limit=60.0):
    cmd = ["qemu-system-x86_64", "-accel", "tcg", "-cpu", "max,-erms,-fsrm", "-m", "512M", "-smp", str(smp),
           "-kernel", kernel, "-initrd", initrd, "-append", "console=ttyS0", "-display", "none",
           "-monitor", "none", "-serial", "stdio", "-no-reboot"]
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    os.set_blocking(proc.stdout.fileno(), False)
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    seen = b""
    secs = None
    try:
        while secs is None and time.monotonic() - start < limit:
            if not sel.select(timeout=0.5):
                if proc.poll() is not None:
                    break
                continue
            chunk = proc.stdout.read()
            if not chunk:
                if proc.poll() is not None:
                    break
                continue
            # Keep only a tail long enough to hold the line across reads.
            seen = seen[-len(HAND_OVER):] + chunk
            if HAND_OVER in seen:
                secs = time.monotonic() - start
    finally:
        proc.kill()
        proc.wait()
    return secs


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("kernel")
    ap.add_argument("initrd")
    ap.add_argument("--smp", default="1,8")
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    for smp in args.smp.split(","):
        secs = [boot_seconds(args.kernel, args.initrd, int(smp)) for _ in range(args.rounds)]
        print(f"smp={smp} secs=" + " ".join("-" if s is None else f"{s:.2f}" for s in secs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
