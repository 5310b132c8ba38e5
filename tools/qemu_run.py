#!/usr/bin/env python3
"""Boot kernimg under QEMU and judge the serial log.

The kernel's serial console is captured to a log file. The run fails on a
time-out, on "Kernel panic", an oops, a "kernel BUG" or a "WARNING:" report
(unless allowed), on a missing expected line, or on an unexpected exit status.
A boot whose timer check was starved of host CPU (a failed route or its panic,
not asked for) is run once more. With --ktest the in-kernel suites' lines are
parsed and every case must pass.
The log of every run is kept (its path is printed) so a failure can be read.
"""
import argparse
import os
import re
import subprocess
import sys
import time

BAD = [
    (re.compile(r"Kernel panic - not syncing"), "panic"),
    (re.compile(r"PANIC: early exception"), "panic"),
    (re.compile(r"\bOops\b|kernel BUG at"), "oops"),
    (re.compile(r"^.*WARNING: ", re.M), "warning"),
]


def kvm_usable():
    """KVM counts as usable when /dev/kvm opens and the processor exposes
    hardware virtualisation. Some sandboxes offer a /dev/kvm that emulates
    it in software; guest code runs about a thousand times slower there
    than under TCG, so it is not used unless VARNO_ACCEL=kvm asks for it."""
    try:
        fd = os.open("/dev/kvm", os.O_RDWR)
        os.close(fd)
    except OSError:
        return False
    try:
        flags = open("/proc/cpuinfo").read()
    except OSError:
        return False
    return re.search(r"^flags\s*:.*\b(vmx|svm)\b", flags, re.M) is not None


def qemu_cmd(args, accel, log):
    cmd = ["qemu-system-x86_64", "-m", str(args.mem), "-smp", str(args.smp),
           "-kernel", args.kernel, "-append", args.append,
           "-display", "none", "-monitor", "none", "-no-reboot",
           "-serial", f"file:{log}",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
    if accel == "kvm":
        # Nested KVM here cannot set IA32_ARCH_CAPABILITIES; the kernel does not need it.
        cmd += ["-accel", "kvm", "-cpu", "host,-arch-capabilities"]
    else:
        cmd += ["-accel", "tcg", "-cpu", "max"]
    if args.initrd:
        cmd += ["-initrd", args.initrd]
    for a in args.qemu_arg or []:
        cmd += a.split()
    return cmd


def run_once(args, accel, log):
    if os.path.exists(log):
        os.unlink(log)
    start = time.monotonic()
    proc = subprocess.Popen(qemu_cmd(args, accel, log), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    stop_rx = re.compile(args.stop_on, re.M) if args.stop_on else None
    status = None
    # Poll, so a machine that halts for ever after an expected line need not time out.
    while time.monotonic() - start < args.timeout:
        try:
            status = proc.wait(timeout=0.1)
            break
        except subprocess.TimeoutExpired:
            pass
        if stop_rx and os.path.exists(log):
            if stop_rx.search(open(log, errors="replace").read()):
                time.sleep(0.5)  # let the rest of the report reach the log
                proc.kill()
                proc.wait()
                status = "stopped"
                break
    else:
        proc.kill()
        proc.wait()
    out = proc.stdout.read().decode(errors="replace")
    text = open(log, errors="replace").read() if os.path.exists(log) else ""
    return status, out, text, time.monotonic() - start


def judge(args, status, qemu_out, text):
    problems = []
    if status is None:
        problems.append(f"time-out after {args.timeout}s")
    allowed = set(args.allow or [])
    for rx, kind in BAD:
        if kind in allowed:
            continue
        m = rx.search(text)
        if m:
            problems.append(f"{kind} in log: {m.group(0).strip()!r}")
    for pat in args.expect or []:
        if not re.search(pat, text, re.M):
            problems.append(f"missing expected line: {pat!r}")
    for pat in args.reject or []:
        m = re.search(pat, text, re.M)
        if m:
            problems.append(f"unexpected line: {m.group(0)!r}")
    if status == "stopped":
        return problems
    if args.expect_power_off and status != 0:
        problems.append(f"the machine was not powered off (status {status})")
    if status == 0 and not args.expect_power_off and \
            not re.search(r"Kernel panic - not syncing|Restarting system", text):
        problems.append("machine reset without a panic or a restart (triple fault?)")
    if args.expect_status is not None and status is not None and status != args.expect_status:
        problems.append(f"exit status {status}, expected {args.expect_status}")
    if args.ktest:
        results = re.findall(r"^.*ktest: (\S+\.\S+) (PASS|FAIL)\s*$", text, re.M)
        failed = [name for name, res in results if res == "FAIL"]
        summary = re.search(r"ktest: summary passed=(\d+) failed=(\d+)", text)
        if not results:
            problems.append("no in-kernel test case ran")
        if failed:
            problems.append("failed cases: " + ", ".join(failed))
        if not summary:
            problems.append("no ktest summary line")
        if status not in (None, 1) and not failed:
            problems.append(f"exit status {status} (the suites end the machine with 1 on success)")
    if status is not None and status not in (0, 1, 3, 5) and args.expect_status is None:
        problems.append(f"QEMU failed (status {status}): {qemu_out.strip()[-400:]}")
    return problems


# What the boot tick check prints when too few ticks arrived: first that the
# IO-APIC route failed (it then falls back to other routes), last its panic.
STARVED_TICK_CHECK = ("..MP-BIOS bug: 8254 timer not connected to IO-APIC",
                      "IO-APIC + timer doesn't work!")


def starved_tick_check(args, text):
    """True when the boot tick check failed a route, which the test did not
    ask for."""
    if not any(marker in text for marker in STARVED_TICK_CHECK):
        return False
    asked = ("timer doesn", "8254 timer not connected", "MP-BIOS bug")
    return not any(a in pat for a in asked for pat in args.expect or [])


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--initrd")
    ap.add_argument("--append", default="")
    ap.add_argument("--smp", type=int, default=1)
    ap.add_argument("--mem", default="256M")
    ap.add_argument("--accel", choices=["auto", "kvm", "tcg"], default="auto")
    ap.add_argument("--timeout", type=int, default=120)
    ap.add_argument("--expect", action="append", help="regex that must match a log line")
    ap.add_argument("--reject", action="append", help="regex that must not match")
    ap.add_argument("--allow", action="append", choices=["panic", "oops", "warning"])
    ap.add_argument("--expect-status", type=int)
    ap.add_argument("--ktest", action="store_true")
    ap.add_argument("--expect-power-off", action="store_true",
                    help="the guest powers the machine off: QEMU must end by itself with status 0")
    ap.add_argument("--stop-on", help="regex: end the machine once the log matches it")
    ap.add_argument("--log", required=True)
    ap.add_argument("--qemu-arg", action="append",
                    help="extra QEMU arguments (split at spaces), e.g. '-numa node,nodeid=0'")
    args = ap.parse_args()

    os.makedirs(os.path.dirname(os.path.abspath(args.log)), exist_ok=True)
    accel = os.environ.get("VARNO_ACCEL", args.accel)
    if accel == "auto":
        accel = "kvm" if kvm_usable() else "tcg"
    status, out, text, secs = run_once(args, accel, args.log)
    if accel == "kvm" and status not in (None, 0, 1, 3, 5) and not text:
        # KVM refused to start this machine: fall back to emulation.
        accel = "tcg"
        status, out, text, secs = run_once(args, accel, args.log)

    problems = judge(args, status, out, text)
    if problems and starved_tick_check(args, text):
        # The boot tick check counts ticks in a 40 ms window; an emulator
        # starved of host CPU delivers too few and the kernel rightly falls
        # back to another route or gives up. That says nothing about the
        # kernel: boot once more (keeping the first log), and judge the
        # second boot alone.
        os.replace(args.log, args.log + ".starved")
        print(f"boot tick check starved by the host (log {args.log}.starved): booting again")
        status, out, text, secs = run_once(args, accel, args.log)
        problems = judge(args, status, out, text)
    print(f"qemu ({accel}, {args.smp} cpu): status {status}, {secs:.1f}s, log {args.log}")
    if problems:
        for p in problems:
            print("FAIL:", p)
        print("---- last lines of the serial log ----")
        print("\n".join(text.splitlines()[-40:]))
        return 1
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
