#!/usr/bin/env python3
"""Plug a memory module into QEMU through its monitor; the guest probes it,
puts it on line, fills it and takes it off line.

Boots kernimg with -m 1G,slots=4,maxmem=4G and the image whose /init is
init/mem_hotplug.sh. When it prints "hotplug: ready" this driver adds a
128 MiB RAM back end and a pc-dimm on it (QEMU places it at 4 GiB); the
script checks each step and prints "E2E: <step> ok". The run passes when
every step is ok, none failed and the kernel reported no fault.

  mem_hotplug.py --kernel KERNIMG --initrd IMAGE --log LOG [--smp N] [--timeout S]
                 [--qemu-arg ARG]... [--dimm-node N] [--steps STEP,...]

--qemu-arg adds to QEMU's command line (e.g. the NUMA layout), --dimm-node
puts the module on that QEMU node, --steps names the steps the script
must report instead of those of init/mem_hotplug.sh.
"""
import argparse
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qemu_monitor import faults, run_answering, without_kernel_lines  # noqa: E402
from shell_session import report  # noqa: E402

READY = b"hotplug: ready"
END = b"E2E: end"
COMMANDS = ["object_add memory-backend-ram,id=m1,size=128M", "device_add pc-dimm,id=d1,memdev=m1"]
STEPS = ["misaligned probe refused", "probe", "second probe refused", "added offline", "online",
         "memtotal grew", "pages in the block", "offline", "contents kept", "memtotal back", "again"]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--initrd", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--smp", type=int, default=1)
    ap.add_argument("--timeout", type=int, default=300)
    ap.add_argument("--qemu-arg", action="append", default=[])
    ap.add_argument("--dimm-node", type=int)
    ap.add_argument("--steps", help="comma-separated")
    args = ap.parse_args()
    steps = args.steps.split(",") if args.steps else STEPS
    commands = list(COMMANDS)
    if args.dimm_node is not None:
        commands[-1] += f",node={args.dimm_node}"

    tmp = tempfile.mkdtemp(prefix="varno-hotplug-")
    mon = os.path.join(tmp, "monitor.sock")
    cmd = ["qemu-system-x86_64", "-m", "1G,slots=4,maxmem=4G", "-smp", str(args.smp), "-accel", "tcg",
           "-cpu", "max", "-display", "none", "-no-reboot", "-serial", "stdio",
           "-monitor", f"unix:{mon},server=on,wait=off", *[w for a in args.qemu_arg for w in a.split()],
           "-kernel", args.kernel, "-initrd", args.initrd,
           "-append", "earlyprintk=serial console=ttyS0 panic=-1"]
    buf, answered = run_answering(cmd, [(READY, commands)], END, args.timeout, args.log)

    failures = []
    if 0 not in answered:
        failures.append("the guest never got ready")
    if END not in buf:
        failures.append("the script did not finish")
    said = without_kernel_lines(buf)
    for step in steps:
        if f"E2E: {step} ok".encode() not in said:
            failures.append(f"step '{step}' not ok")
    failures += [m.decode() for m in re.findall(rb"E2E FAIL: [^\r\n]*", buf)]
    for line in re.findall(rb"hotplug: [^\r\n]*", buf):
        print(line.decode())
    failures += faults(buf)
    return report(failures, args.log)


if __name__ == "__main__":
    sys.exit(main())
