#!/usr/bin/env python3
"""Unpacking a 16 MiB gzip initramfs: the kernel against the host's `gzip -d`.

Makes one gzip-compressed cpio archive of 16 MiB (busybox, its applet links,
an /init that ends the boot, and filler files cut from the busybox binary and
from text, so the data compresses like a real initramfs), then, in one run:

  host:   `gzip -d -c` of the archive to /dev/null, best of 5 runs;
  kernel: kernimg booted with the archive (QEMU, KVM when usable, else TCG)
          and "initcall_debug", best of 3 boots; the time is what the
          initcall that unpacks the initramfs reports ("returned 0 after N
          usecs"), found by its address in kernel.elf.

Both are printed as MB/s of uncompressed archive (1 MB = 10^6 bytes) and
side by side with their ratio. Under TCG the kernel runs emulated: compare
runs of the same accelerator only.

  unpack_bench.py [--build DIR] [--size MiB]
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


def make_archive(work, size):
    filler = os.path.join(work, "filler")
    os.makedirs(filler)
    busybox = open("/bin/busybox", "rb").read()
    text = open(os.path.join(SRC, "README.md"), "rb").read()
    files = []
    total, i = 0, 0
    # Busybox itself and the links come on top of the filler; stop a little short.
    target = size - len(busybox) - 64 * 1024
    while total < target:
        chunk = (busybox if i % 2 == 0 else text * (len(busybox) // len(text) + 1))[: min(256 * 1024, target - total)]
        path = os.path.join(filler, f"f{i:04d}")
        with open(path, "wb") as f:
            f.write(chunk)
        files += ["--file", f"{path}:/filler/f{i:04d}"]
        total += len(chunk)
        i += 1
    init = os.path.join(work, "init")
    with open(init, "w") as f:
        f.write("#!/bin/sh\necho 'E2E: end'\nwhile :; do sleep 1000; done\n")
    plain = os.path.join(work, "bench.cpio")
    subprocess.run([sys.executable, os.path.join(SRC, "tests/e2e/mkinitramfs.py"), "--out", plain,
                    "--init", init] + files, check=True)
    gz = plain + ".gz"
    with open(gz, "wb") as out:
        subprocess.run(["gzip", "-n", "-9", "-c", plain], stdout=out, check=True)
    return plain, gz


def host_seconds(gz):
    best = None
    for _ in range(5):
        t = time.perf_counter()
        subprocess.run(["gzip", "-d", "-c", gz], stdout=subprocess.DEVNULL, check=True)
        dt = time.perf_counter() - t
        best = dt if best is None else min(best, dt)
    return best


def accel_args():
    try:
        fd = os.open("/dev/kvm", os.O_RDWR)
        os.close(fd)
        if re.search(r"^flags\s*:.*\b(vmx|svm)\b", open("/proc/cpuinfo").read(), re.M):
            return ["-accel", "kvm", "-cpu", "host,-arch-capabilities"], "kvm"
    except OSError:
        pass
    return ["-accel", "tcg", "-cpu", "max"], "tcg"


def kernel_seconds(build, gz):
    nm = subprocess.run(["nm", os.path.join(build, "kernel.elf")], capture_output=True, text=True,
                        check=True).stdout
    m = re.search(r"^([0-9a-f]+) t populate_rootfs$", nm, re.M) or \
        re.search(r"^([0-9a-f]+) [tT] .*populate_rootfs.*$", nm, re.M)
    if not m:
        raise SystemExit("populate_rootfs not found in kernel.elf")
    addr = int(m.group(1), 16)
    accel, name = accel_args()
    done = re.compile(r"initcall (?:\S*populate_rootfs\S*|0x%x\S*) returned 0 after (\d+) usecs" % addr)
    best = None
    for _ in range(3):
        proc = subprocess.Popen(
            ["qemu-system-x86_64", "-m", "512M", "-smp", "1", *accel, "-kernel",
             os.path.join(build, "kernimg"), "-initrd", gz, "-append",
             "earlyprintk=serial console=ttyS0 panic=-1 initcall_debug loglevel=8",
             "-display", "none", "-monitor", "none", "-serial", "stdio", "-no-reboot"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        usecs = None
        deadline = time.monotonic() + 300
        for raw in proc.stdout:
            line = raw.decode(errors="replace")
            mm = done.search(line)
            if mm:
                usecs = int(mm.group(1))
            if "E2E: end" in line or "Kernel panic" in line or time.monotonic() > deadline:
                break
        proc.kill()
        proc.wait()
        if usecs is None:
            raise SystemExit("the boot did not report the unpacking initcall's time")
        best = usecs / 1e6 if best is None else min(best, usecs / 1e6)
    return best, name


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(SRC, "build"))
    ap.add_argument("--size", type=int, default=16, help="uncompressed MiB")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="unpack_bench.") as work:
        plain, gz = make_archive(work, args.size << 20)
        size = os.path.getsize(plain)
        host = host_seconds(gz)
        kern, accel = kernel_seconds(args.build, gz)
    mbs = lambda s: size / s / 1e6
    print(f"initramfs: {size} bytes uncompressed, gzip -9")
    print(f"{'host gzip -d':<28}{mbs(host):10.1f} MB/s  ({host * 1e3:.1f} ms)")
    print(f"{'kernel unpack (' + accel + ')':<28}{mbs(kern):10.1f} MB/s  ({kern * 1e3:.1f} ms)")
    print(f"{'kernel / host':<28}{kern / host:10.2f} x the time")
    return 0


if __name__ == "__main__":
    sys.exit(main())
