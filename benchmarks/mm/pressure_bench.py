#!/usr/bin/env python3
"""Memory under pressure: out-of-memory kill and recovery, and page migration between nodes.

Boots kernimg on a two-node machine of 1 GiB (512 MiB a node) with an
initramfs of busybox and three test programs (tests/user/), and prints:

  migration:  `numa_move bench`: 64 MiB of a process moved with move_pages
              to node 1 and back, as MB/s (1 MB = 10^6 bytes) and time per
              4 KiB page (guest instructions per page under icount);
  OOM:        `oom_bench`: a hog touches memory until the out-of-memory
              killer kills it; the time from its start to its death and to
              MemFree being back within 16 MiB of the start.

Each figure comes from plain TCG at -smp 2 (a processor on each node) and,
unless --no-icount, from `-icount shift=0,sleep=off` at -smp 1 (node 1 has
memory only), where a nanosecond is one guest instruction: the icount
figures are path lengths, comparable between runs of the same image; the
TCG ones vary with the host's load.

  pressure_bench.py [--build DIR] [--no-icount]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
PAGES_64M = (64 << 20) // 4096

INIT = """#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sys /sys
echo "BENCH: start"
/bin/numa_move bench
/bin/oom_bench /bin/oom_hog
echo "E2E: end"
while :; do sleep 1000; done
"""


def make_image(build, work):
    init = os.path.join(work, "init")
    with open(init, "w") as f:
        f.write(INIT)
    files = []
    for prog in ("numa_move", "oom_hog", "oom_bench"):
        path = os.path.join(build, "tests", "user", prog)
        if not os.path.exists(path):
            raise SystemExit(f"{path} missing: build the user programs first")
        files += ["--file", f"{path}:/bin/{prog}:755"]
    out = os.path.join(work, "bench.cpio")
    subprocess.run([sys.executable, os.path.join(SRC, "tests/e2e/mkinitramfs.py"), "--out", out, "--init", init]
                   + files, check=True)
    return out


def boot(build, image, icount):
    mem = ["-m", "1G", "-object", "memory-backend-ram,id=m0,size=512M",
           "-object", "memory-backend-ram,id=m1,size=512M"]
    if icount:
        machine = ["-smp", "1", "-icount", "shift=0,sleep=off", "-numa", "node,nodeid=0,cpus=0,memdev=m0",
                   "-numa", "node,nodeid=1,memdev=m1"]
    else:
        machine = ["-smp", "2,sockets=2,cores=1,threads=1", "-numa", "node,nodeid=0,cpus=0,memdev=m0",
                   "-numa", "node,nodeid=1,cpus=1,memdev=m1"]
    # Under icount the host's random numbers (RDRAND, RDSEED) are hidden: the run repeats exactly.
    cpu = "max,-rdrand,-rdseed" if icount else "max"
    cmd = ["qemu-system-x86_64", "-accel", "tcg", "-cpu", cpu, *mem, *machine, "-numa",
           "dist,src=0,dst=1,val=21", "-kernel", os.path.join(build, "kernimg"), "-initrd", image,
           "-append", "console=ttyS0 panic=-1 loglevel=3", "-display", "none", "-monitor", "none",
           "-serial", "stdio", "-no-reboot"]
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    lines = []
    deadline = time.monotonic() + 1800
    for raw in proc.stdout:
        line = raw.decode(errors="replace").rstrip()
        lines.append(line)
        if "E2E: end" in line or "Kernel panic" in line or time.monotonic() > deadline:
            break
    proc.kill()
    proc.wait()
    out = "\n".join(lines)
    moves = [(int(n), float(s)) for n, s in re.findall(r"numa_move: 64 MiB to node (\d) in ([\d.]+) s", out)]
    oom = re.search(r"oom_bench: killed after ([\d.]+) s, memory back after ([\d.]+) s", out)
    if len(moves) != 2 or not oom or "FAIL" in out:
        sys.stderr.write(out[-4000:] + "\n")
        raise SystemExit("the benchmark boot did not report its figures")
    return moves, float(oom.group(1)), float(oom.group(2))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(SRC, "build"))
    ap.add_argument("--no-icount", action="store_true")
    args = ap.parse_args()
    runs = [("tcg -smp 2", False)] + ([] if args.no_icount else [("icount -smp 1", True)])
    with tempfile.TemporaryDirectory(prefix="pressure_bench.") as work:
        image = make_image(args.build, work)
        for name, icount in runs:
            moves, killed, back = boot(args.build, image, icount)
            for node, secs in moves:
                if icount:
                    print(f"migrate 64 MiB to node {node} ({name}): {secs * 1e9 / PAGES_64M:8.0f} guest instructions"
                          " per page")
                else:
                    print(f"migrate 64 MiB to node {node} ({name}): {64 * 1048576 / secs / 1e6:8.1f} MB/s, "
                          f"{secs * 1e6 / PAGES_64M:6.1f} us per page")
            if icount:
                print(f"OOM kill, 1 GiB ({name}): hog killed after {killed:.2f}e9 guest instructions, "
                      f"memory back after {back:.2f}e9")
            else:
                print(f"OOM kill, 1 GiB ({name}): hog killed after {killed:.2f} s, memory back after {back:.2f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
