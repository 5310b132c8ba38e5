#!/usr/bin/env python3
"""Move and click QEMU's mouse through its monitor; a program reads the mouse device's nodes.

Boots kernimg with the image whose /init runs "mice_read wait" and QEMU's
human monitor on a Unix socket. When the program prints "mice: ready" this
driver sends "mouse_move 10 20", "mouse_button 1" and "mouse_button 0";
the program reads /dev/input/mice and /dev/input/mouse0 and prints what
each showed. Then, with mouse-button emulation switched on, at "mice: button
ready" it types the right Control key, which the mixer must show as the
middle button. The run passes on "E2E: mice ok" and "E2E: emulated button
ok" with no kernel fault.

  mice_monitor.py --kernel KERNIMG --initrd IMAGE --log LOG [--timeout S]
"""
import argparse
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qemu_monitor import faults, run_answering  # noqa: E402
from shell_session import report  # noqa: E402

READY = b"mice: ready"
BUTTON_READY = b"mice: button ready"
END = b"E2E: end"
COMMANDS = ["mouse_move 10 20", "mouse_button 1", "mouse_button 0"]
BUTTON_COMMANDS = ["sendkey ctrl_r"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--initrd", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--timeout", type=int, default=180)
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="varno-mice-")
    mon = os.path.join(tmp, "monitor.sock")
    cmd = ["qemu-system-x86_64", "-m", "512M", "-smp", "1", "-accel", "tcg", "-cpu", "max",
           "-display", "none", "-no-reboot", "-serial", "stdio",
           "-monitor", f"unix:{mon},server=on,wait=off",
           "-kernel", args.kernel, "-initrd", args.initrd,
           "-append", "earlyprintk=serial console=ttyS0 panic=-1"]
    buf, answered = run_answering(cmd, [(READY, COMMANDS), (BUTTON_READY, BUTTON_COMMANDS)],
                                  END, args.timeout, args.log)

    failures = []
    if 0 not in answered:
        failures.append("the program never got ready")
    if b"E2E: mice ok" not in buf:
        failures.append("the nodes did not show the motion and the click")
    if b"E2E: emulated button ok" not in buf:
        failures.append("the right Control key did not read as the middle button")
    for line in re.findall(rb"mice: (?:mice|mouse|button) [^\r\n]*", buf):
        print(line.decode())
    failures += faults(buf)
    return report(failures, args.log)


if __name__ == "__main__":
    sys.exit(main())
