#!/usr/bin/env python3
"""The early console hands the serial line over to the real console: boots
with an early console and the 8250 console on the same UART and checks that
no run of log lines appears twice on the line, that they are in order, and that the
hand-over happened (boot console enabled, real console enabled, boot console
disabled)."""
import argparse
import re
import subprocess
import sys
import tempfile


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--early", required=True, help="the early console option")
    ap.add_argument("--boot-name", required=True, help="the boot console's name and index")
    ap.add_argument("--timeout", type=int, default=90)
    args = ap.parse_args()

    with tempfile.NamedTemporaryFile(suffix=".serial") as out:
        cmd = ["qemu-system-x86_64", "-nographic", "-no-reboot", "-m", "256", "-smp", "1",
               "-display", "none", "-monitor", "none", "-kernel", args.kernel,
               "-serial", "file:" + out.name,
               "-append", args.early + " console=ttyS0 panic=-1 rdinit=/dev/console"]
        try:
            subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=args.timeout, check=False)
        except subprocess.TimeoutExpired:
            pass
        text = open(out.name, "rb").read().decode("utf-8", "replace")
    with open(args.log, "w") as f:
        f.write(text)

    lines = [l.rstrip("\r") for l in text.split("\n") if re.match(r"^\[ *[0-9]+\.[0-9]+\] ", l)]
    problems = []
    seen = {}
    # A replay repeats a run of lines; the kernel itself may print one text
    # twice (the early and the late aperture check say the same thing).
    for i, l in enumerate(lines):
        if l in seen:
            j = seen[l]
            if i + 1 >= len(lines) or lines[i + 1] == lines[j + 1]:
                problems.append(f"lines repeated (from lines {j + 1} and {i + 1}): {l!r}")
        else:
            seen[l] = i
    def index_of(pattern):
        for i, l in enumerate(lines):
            if re.search(pattern, l):
                return i
        problems.append(f"missing line: /{pattern}/")
        return -1
    bn = re.escape(args.boot_name)
    order = [index_of(r"Kernel command line: "),
             index_of(rf"bootconsole \[{bn}\] enabled"),
             index_of(r"console \[ttyS0\] enabled"),
             index_of(rf"bootconsole \[{bn}\] disabled"),
             index_of(r"Kernel panic - not syncing")]
    if -1 not in order and order[1:] != sorted(order[1:]):
        problems.append(f"hand-over out of order: {order}")
    # Timestamps never go backwards on one line: nothing was replayed.
    stamps = [float(re.match(r"^\[ *([0-9.]+)\]", l).group(1)) for l in lines]
    for i in range(1, len(stamps)):
        if stamps[i] < stamps[i - 1]:
            problems.append(f"time goes back at line {i + 1}: {lines[i]!r}")
            break
    for p in problems[:20]:
        print("FAIL: " + p)
    print(f"{len(lines)} log lines, {len(problems)} problems, log {args.log}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
