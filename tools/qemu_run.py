#!/usr/bin/env python3
"""Boot kernimg under QEMU and judge the serial log.

The kernel's serial console is captured to a log file. The run fails on a
time-out, on "Kernel panic", an oops, a "kernel BUG" or a "WARNING:" report
(unless allowed), on a missing expected line, or on an unexpected exit status.
A boot whose timer check was starved of host CPU (a failed route or its panic
that nothing in the command line or the test asked for, and no other fault) is
run once more; the retry is printed, both logs are kept and a "<log>.retried"
file records it for the run's summary. With --ktest the in-kernel suites'
lines are parsed and every case of every suite must pass.

Shared boots: with --batch-boot the machine runs many suites ("ktest=a,b,...")
and the run only records the log and a "<log>.json" of how the boot ended;
--judge then judges one test's suites on that log: their cases, a panic, oops
or warning inside their lines (or before any suite began), and a time-out or a
death of the machine while they ran or before they began.
The log of every run is kept (its path is printed) so a failure can be read.
"""
import argparse
import json
import os
import re
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

BAD = [
    (re.compile(r"Kernel panic - not syncing"), "panic"),
    (re.compile(r"PANIC: early exception"), "panic"),
    # The whole line, so that the reason names where the report came from.
    (re.compile(r"^.*(?:\bOops\b|kernel BUG at).*$", re.M), "oops"),
    (re.compile(r"^.*WARNING: .*$", re.M), "warning"),
]
# The reports of a machine that has stopped making progress: a task parked by
# the rt_mutex deadlock check, a processor stuck in the kernel, a task blocked
# for the hung-task time-out. The boot is ended at once (nothing after them
# can pass) and the line is the reason, unless the test expects that line.
DEADLOCK = re.compile(r"^.*(rtmutex deadlock detected|BUG: soft lockup - CPU#\d+ stuck"
                      r"|INFO: task \S+ blocked for more than \d+ seconds).*$", re.M)
MARK = re.compile(r"^(?:.*ktest: suite \S+ \(\d+ cases\)|E2E: .*?)\r?$", re.M)
SUITE_START = re.compile(r"^.*ktest: suite (\S+) \((\d+) cases\)\s*$", re.M)
SUITE_END = re.compile(r"^.*ktest: suite (\S+) end\s*$", re.M)
# "<suite>.<case>": suite names may hold dots themselves ("vfs.names").
CASE = re.compile(r"^.*ktest: (\S+) (PASS|FAIL|SKIP)\b", re.M)
SUMMARY = re.compile(r"ktest: summary passed=(\d+) failed=(\d+)")
NO_SUITE = re.compile(r"ktest: no suite named '([^']*)'")
# A failed check: "ktest:   file:line: message", printed before its case's FAIL.
CHECK_FAILED = re.compile(r"^.*ktest:   (\S+:\d+: .*?)\s*$", re.M)


def failed_checks(text, limit=10):
    """The failed checks' lines of a log, so that a failure says what broke
    even where the log's tail does not show it."""
    lines = CHECK_FAILED.findall(text)
    more = [f"... and {len(lines) - limit} more"] if len(lines) > limit else []
    return [f"check failed: {l[:300]}" for l in lines[:limit]] + more


ICOUNT_RTC_BASE = "2026-01-01T00:00:00"


# A kernel record's time stamp, as the console prints it ahead of each record.
RECORD_STAMP = re.compile(r"\[ *\d+\.\d{6}\] ")


def rejoined(text):
    """The log with the user-space lines that kernel records cut whole again.

    Programs write to the console through the serial driver's buffer, which
    drains while the kernel prints its records straight to the port: a record
    can land in the middle of a program's line ("E2E: a[ 1.923014] audit: ...",
    then the rest, "b ok", after the record's end). Each such fragment is put
    back in front of the first later line that is not a kernel record; the
    records and that line stay, each on a line of its own."""
    out, pending = [], None
    for line in text.split("\n"):
        m = RECORD_STAMP.search(line)
        if m and m.start() > 0 and not RECORD_STAMP.match(line):
            pending = line[:m.start()] if pending is None else pending + line[:m.start()]
            out.append(line[m.start():])
        elif pending is not None and not RECORD_STAMP.match(line):
            # The line stays as well: what looked like a fragment may be a
            # program's own text that quotes a record.
            out += [pending + line, line]
            pending = None
        else:
            out.append(line)
    if pending is not None:
        out.append(pending)
    return "\n".join(out)


def expected_line(pat, text):
    """Whether the log has a line the pattern matches, as printed or made whole again."""
    return re.search(pat, text, re.M) is not None or re.search(pat, rejoined(text), re.M) is not None


def rejected_lines(pat, text, most=5):
    """The whole lines a rejected pattern matches (the first few): what failed, not just the pattern."""
    found = []
    for m in re.finditer(pat, text, re.M):
        start = text.rfind("\n", 0, m.start()) + 1
        end = text.find("\n", m.end())
        line = text[start:end if end >= 0 else len(text)].rstrip("\r")
        if not found or found[-1] != line:
            found.append(line)
        if len(found) == most:
            break
    return [f"unexpected line: {line!r}" for line in found]


def bad_reports(text, allowed, expected=()):
    """(kind, matched line) of each report kind in text that is not allowed
    (a deadlock report is allowed where the test expects its line)."""
    for rx, kind in BAD:
        if kind in allowed:
            continue
        m = rx.search(text)
        if m:
            yield kind, m.group(0).strip()
    m = unexpected_deadlock(text, allowed, expected)
    if m:
        yield "deadlock report", m


def unexpected_deadlock(text, allowed, expected):
    """The first deadlock report line of text that the test neither allows nor expects."""
    if "deadlock" in allowed:
        return None
    for m in DEADLOCK.finditer(text):
        line = m.group(0).strip()
        if not any(re.search(p, line) for p in expected):
            return line
    return None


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


def qemu_cmd(args, accel, log, monitor=None):
    # The monitor socket, when asked for, answers the processor-state query at a time-out.
    cmd = ["qemu-system-x86_64", "-m", str(args.mem), "-smp", str(args.smp),
           "-kernel", args.kernel, "-append", args.append,
           "-display", "none", "-monitor", f"unix:{monitor},server=on,wait=off" if monitor else "none",
           "-no-reboot",
           "-serial", f"file:{log}",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
    if accel == "kvm":
        # Nested KVM here cannot set IA32_ARCH_CAPABILITIES; the kernel does not need it.
        cmd += ["-accel", "kvm", "-cpu", "host,-arch-capabilities"]
    elif args.icount:
        # TCG passes the host's random numbers through RDRAND and RDSEED,
        # which would make two counted runs differ: hidden from the guest.
        cmd += ["-accel", "tcg", "-cpu", "max,-rdrand,-rdseed"]
    else:
        # The emulator runs a byte string move or store (rep movsb/stosb) one
        # byte per step, several times slower than the quadword form or a
        # plain loop: without the fast-strings bit the kernel and the C
        # library pick those, and copies run at twice the speed. Counted
        # runs keep it, so path lengths stay comparable with earlier ones.
        cmd += ["-accel", "tcg", "-cpu", "max,-erms,-fsrm"]
    if args.initrd:
        cmd += ["-initrd", args.initrd]
    if args.icount:
        # Guest clocks follow executed instructions: the run is repeatable
        # and no host stall reaches the guest (one processor only). The CMOS
        # clock follows the same time from a fixed date.
        cmd += ["-icount", "shift=0,sleep=off", "-rtc", f"base={ICOUNT_RTC_BASE},clock=vm"]
    for a in args.qemu_arg or []:
        cmd += a.split()
    return cmd


def process_cpu(pid):
    """Processor seconds (user and system) a live process has used."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return 0.0


class Hmp:
    """QEMU's human monitor on a Unix socket: one command at a time, its
    answer read up to the next prompt, the terminal escapes taken out."""

    PROMPT = b"(qemu) "

    def __init__(self, path, deadline):
        self.deadline = deadline
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(2)
        self.sock.connect(path)
        self._answer()

    def _answer(self):
        data = b""
        while not data.endswith(self.PROMPT):
            if time.monotonic() > self.deadline:
                raise TimeoutError("monitor too slow")
            got = self.sock.recv(65536)
            if not got:
                raise EOFError("monitor closed")
            data += got
        text = re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", data[:-len(self.PROMPT)].decode(errors="replace"))
        return text.replace("\r", "")

    def cmd(self, line):
        self.sock.sendall(line.encode() + b"\n")
        # The monitor echoes the command line first.
        return self._answer().split("\n", 1)[-1]

    def close(self):
        self.sock.close()

    def read(self, addr, size):
        """size bytes of guest virtual memory at addr, through the selected processor's mappings."""
        words = (size + 7) // 8
        out = bytearray()
        for chunk in range(0, words, 512):
            n = min(512, words - chunk)
            text = self.cmd(f"x /{n}xg {addr + chunk * 8:#x}")
            vals = [int(v, 16) for line in text.splitlines() if re.match(r"^[0-9a-f]+:", line)
                    for v in line.split(":", 1)[1].split()]
            if len(vals) != n:
                raise ValueError(f"cannot read guest memory at {addr + chunk * 8:#x}")
            for v in vals:
                out += v.to_bytes(8, "little")
        return bytes(out[:size])

    def read_int(self, addr, size):
        return int.from_bytes(self.read(addr, size), "little")


# Kernel log positions and the ring's own size, read from the guest at a time-out.
LOG_SYMBOLS = ("log_buf", "log_buf_len", "console_idx", "console_seq", "log_next_idx", "log_next_seq")
LOG_HEADER = struct.Struct("<QHHHBB")
# At most this much of the ring is read back: more would take the monitor too long.
LOG_READ_MAX = 65536


def log_records(ring, start, end, count):
    """The text lines of the records of a kernel log ring from index start
    (the first one the consoles have not printed) up to index end (where the
    next record will go), at most count of them, as the console prints them:
    "[seconds.micros] text". A header with length 0 marks the wrap to index 0."""
    lines = []
    idx = start
    while idx != end and len(lines) < count:
        if idx + LOG_HEADER.size > len(ring):
            break
        ts, length, text_len, _dict_len, _facility, _flags = LOG_HEADER.unpack_from(ring, idx)
        if length == 0:
            if idx == 0:
                break
            idx = 0
            continue
        if length < LOG_HEADER.size or idx + length > len(ring) or LOG_HEADER.size + text_len > length:
            lines.append(f"(a damaged record at index {idx})")
            break
        text = ring[idx + LOG_HEADER.size:idx + LOG_HEADER.size + text_len].decode(errors="replace")
        lines.append(f"[{ts // 1000000000:5d}.{ts % 1000000000 // 1000:06d}] {text}")
        idx += length
    return lines


def symbol_addresses(elf, names):
    """The addresses of the named data symbols of the kernel image."""
    if not shutil.which("nm"):
        return {}
    out = subprocess.run(["nm", elf], capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] in names and parts[1] in "bBdD":
            found[parts[2]] = int(parts[0], 16)
    return found


def unprinted_log(hmp, registers, elf):
    """The kernel's log records that never reached the consoles: a record
    written where the kernel cannot print (early start-up, preemption or
    interrupts off) waits for the next one that can, so the serial log of a
    stalled machine may end well before the point where it stalled."""
    syms = symbol_addresses(elf, LOG_SYMBOLS)
    if len(syms) != len(LOG_SYMBOLS):
        return ""
    # Kernel data is mapped for sure only on a processor in the kernel.
    cpus = re.findall(r"^CPU#(\d+)\n(?:.*\n)*?.*\bCPL=(\d)", registers, re.M)
    kernel_cpus = [cpu for cpu, cpl in cpus if cpl == "0"]
    if not kernel_cpus:
        return ""
    hmp.cmd(f"cpu {kernel_cpus[0]}")
    buf = hmp.read_int(syms["log_buf"], 8)
    size = hmp.read_int(syms["log_buf_len"], 4)
    start = hmp.read_int(syms["console_idx"], 4)
    end = hmp.read_int(syms["log_next_idx"], 4)
    pending = hmp.read_int(syms["log_next_seq"], 8) - hmp.read_int(syms["console_seq"], 8)
    if pending <= 0:
        return "---- no kernel log record is waiting for the console ----\n"
    if not size or start >= size or end >= size:
        return ""
    ring = bytearray(size)
    # The span from start to end, wrapping at the ring's end; its newest part when too long.
    spans = [(start, end)] if start <= end else [(start, size), (0, end)]
    budget = LOG_READ_MAX
    for lo, hi in spans:
        lo8 = lo & ~7
        take = min(hi - lo8 + LOG_HEADER.size, size - lo8, budget)
        if take <= 0:
            break
        ring[lo8:lo8 + take] = hmp.read(buf + lo8, take)
        budget -= take
    lines = log_records(bytes(ring), start, end, pending)
    return (f"---- {pending} kernel log record(s) not yet on the console ----\n" +
            "".join(line + "\n" for line in lines))


def processor_state(monitor, kernel):
    """At a time-out: every processor's registers from QEMU's monitor, with
    the kernel functions their instruction pointers are in, so that a hung
    machine shows where it spins, and the kernel log records that were
    written but never printed. Empty when the monitor does not answer."""
    deadline = time.monotonic() + 20
    try:
        hmp = Hmp(monitor, deadline)
    except (OSError, EOFError, TimeoutError):
        return ""
    try:
        text = hmp.cmd("info registers -a")
    except (OSError, EOFError, TimeoutError):
        hmp.close()
        return ""
    rips = re.findall(r"RIP=([0-9a-f]{16})", text)
    elf = os.path.join(os.path.dirname(kernel), "kernel-test.elf" if kernel.endswith("-test") else "kernel.elf")
    where = ""
    if rips and os.path.exists(elf) and shutil.which("addr2line"):
        # One group per address: the address, then (function, place) pairs from the innermost inlined one out.
        r = subprocess.run(["addr2line", "-a", "-f", "-i", "-C", "-e", elf] + ["0x" + x for x in rips],
                           capture_output=True, text=True)
        groups = re.split(r"^0x[0-9a-f]+\n", r.stdout, flags=re.M)[1:]
        for i, (rip, group) in enumerate(zip(rips, groups)):
            lines = group.splitlines()
            chain = " < ".join(f"{lines[j]} ({os.path.basename(lines[j + 1])})" for j in range(0, len(lines) - 1, 2))
            where += f"processor {i}: RIP {rip} in {chain}\n"
    # Each processor's timer and the vectors in service or waiting: a stopped
    # timer or a vector never acknowledged shows as a machine that idles on.
    lapics = ""
    for i in range(len(rips)):
        try:
            lapic = hmp.cmd(f"info lapic {i}")
        except (OSError, EOFError, TimeoutError):
            break
        kept = [line.strip() for line in lapic.splitlines() if re.match(r"(LVTT|Timer|ISR|IRR|APR)\b", line)]
        if kept:
            lapics += f"processor {i} local APIC: " + "; ".join(kept) + "\n"
    where += lapics
    unprinted = ""
    if os.path.exists(elf):
        try:
            unprinted = unprinted_log(hmp, text, elf)
        except (OSError, EOFError, TimeoutError, ValueError) as e:
            unprinted = f"---- the kernel log could not be read: {e} ----\n"
    hmp.close()
    return f"{STATE_MARK.lstrip()}{text.rstrip()}\n{where}{unprinted}"


STATE_MARK = "\n---- processor state at the time-out ----\n"


def last_lines(text, most=40):
    """The serial log's last lines for a failure's report. After a time-out
    the machine's own last lines come first, then where each processor was
    and the records never printed; the register dump stays in the log."""
    own, mark, state = text.partition(STATE_MARK)
    lines = own.splitlines()[-most:]
    if mark:
        regs, sep, unprinted = state.partition("\n---- ")
        lines.append(mark.strip())
        lines += [line for line in regs.splitlines() if re.match(r"processor \d+[: ]", line)]
        if sep:
            lines += ("---- " + unprinted).splitlines()[:most + 1]
    return "\n".join(lines)


def run_once(args, accel, log):
    if os.path.exists(log):
        os.unlink(log)
    start = time.monotonic()
    cpu_before = resource.getrusage(resource.RUSAGE_CHILDREN)
    mondir = tempfile.mkdtemp(prefix="qm")
    monitor = os.path.join(mondir, "m")
    proc = subprocess.Popen(qemu_cmd(args, accel, log, monitor), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    stop_rx = re.compile(args.stop_on, re.M) if args.stop_on else None
    status = None
    # Host seconds from QEMU's start to each suite's first line: what a suite
    # costs in wall time, for sharing suites out among boots.
    suite_started = {}
    # Host seconds and QEMU's processor seconds at each suite's start and
    # each end-to-end line, written beside the log: where a boot's time and
    # processor go.
    marks = []
    seen = 0
    deadlock = None
    # Poll, so a machine that halts for ever after an expected line need not time out.
    while time.monotonic() - start < args.timeout:
        try:
            status = proc.wait(timeout=0.1)
            break
        except subprocess.TimeoutExpired:
            pass
        if os.path.exists(log):
            with open(log, "rb") as f:
                f.seek(seen)
                chunk = f.read()
            cut = chunk.rfind(b"\n") + 1
            seen += cut
            lines = chunk[:cut].decode(errors="replace")
            for line in MARK.findall(lines):
                marks.append(f"{time.monotonic() - start:8.2f} {process_cpu(proc.pid):8.2f} {line}")
            for name, _ in SUITE_START.findall(lines):
                suite_started.setdefault(name, round(time.monotonic() - start, 2))
            # A starved tick check's panic: nothing more comes (with panic=0 the
            # machine halts for ever), so end it now and let the retry boot again.
            if any(p in lines for p in STARVED_TICK_PANICS) and not tick_check_asked(args):
                time.sleep(0.5)
                proc.kill()
                proc.wait()
                status = "stopped"
                break
            deadlock = unexpected_deadlock(lines, set(args.allow or []), args.expect or [])
            if deadlock:
                time.sleep(1)  # let the report and its back trace reach the log
                proc.kill()
                proc.wait()
                status = "deadlock"
                break
        if stop_rx and os.path.exists(log):
            if stop_rx.search(open(log, errors="replace").read()):
                time.sleep(0.5)  # let the rest of the report reach the log
                proc.kill()
                proc.wait()
                status = "stopped"
                break
    else:
        state = processor_state(monitor, args.kernel)
        proc.kill()
        proc.wait()
        if state:
            with open(log, "a") as f:
                f.write("\n" + state)
    shutil.rmtree(mondir, ignore_errors=True)
    out = proc.stdout.read().decode(errors="replace")
    secs = time.monotonic() - start
    text = open(log, errors="replace").read() if os.path.exists(log) else ""
    cpu_after = resource.getrusage(resource.RUSAGE_CHILDREN)
    # What the machine cost the host: its processor time (all of QEMU's threads).
    cpu = (cpu_after.ru_utime - cpu_before.ru_utime) + (cpu_after.ru_stime - cpu_before.ru_stime)
    # Lines the last poll did not reach get the end's figures.
    rest = ""
    if os.path.exists(log):
        with open(log, "rb") as f:
            f.seek(seen)
            rest = f.read().decode(errors="replace")
    marks += [f"{secs:8.2f} {cpu:8.2f} {line}" for line in MARK.findall(rest)]
    for name, _ in SUITE_START.findall(rest):
        suite_started.setdefault(name, round(secs, 2))
    with open(log + ".marks", "w") as f:
        f.write("# host seconds, QEMU processor seconds, line\n" + "".join(m + "\n" for m in marks))
    return status, out, text, secs, suite_started, cpu


def judge(args, status, qemu_out, text):
    problems = []
    if status is None:
        problems.append(f"time-out after {args.timeout}s")
    allowed = set(args.allow or [])
    for kind, line in bad_reports(text, allowed, args.expect or []):
        problems.append(f"{kind} in log: {line!r}")
    if status == "deadlock":
        problems.append("the machine was ended at its deadlock report")
        return problems
    for pat in args.expect or []:
        if not expected_line(pat, text):
            problems.append(f"missing expected line: {pat!r}")
    whole = rejoined(text)
    for pat in args.reject or []:
        found = rejected_lines(pat, text)
        problems += found + [line for line in rejected_lines(pat, whole) if line not in found]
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
        summary = SUMMARY.search(text)
        if not results:
            problems.append("no in-kernel test case ran")
        if failed:
            problems.append("failed cases: " + ", ".join(failed))
            problems.extend(failed_checks(text))
        for name in NO_SUITE.findall(text):
            problems.append(f"no suite named {name!r} in this kernel")
        for name, sec in suite_sections(text).items():
            if sec["end"] is not None and sec["ran"] < sec["cases"]:
                problems.append(f"suite {name}: {sec['ran']} of {sec['cases']} cases reported")
        if not summary:
            problems.append("no ktest summary line")
        if status not in (None, 1) and not failed:
            problems.append(f"exit status {status} (the suites end the machine with 1 on success)")
    if status is not None and status not in (0, 1, 3, 5) and args.expect_status is None:
        problems.append(f"QEMU failed (status {status}): {qemu_out.strip()[-400:]}")
    return problems


def suite_sections(text):
    """Each suite that began: where its lines begin and end (the region runs
    on to the next suite's first line, so what it left running is its own),
    whether its end line came, and its case lines."""
    starts = [(m.start(), m.group(1), int(m.group(2))) for m in SUITE_START.finditer(text)]
    secs = {}
    for i, (pos, name, cases) in enumerate(starts):
        if name in secs:
            continue
        stop = starts[i + 1][0] if i + 1 < len(starts) else len(text)
        region = text[pos:stop]
        end = next((m for m in SUITE_END.finditer(region) if m.group(1) == name), None)
        results = [(full[len(name) + 1:], r) for full, r in CASE.findall(region)
                   if full.startswith(name + ".")]
        secs[name] = {"start": pos, "stop": stop, "cases": cases,
                      "end": None if end is None else pos + end.end(),
                      "ran": len(results), "failed": [c for c, r in results if r == "FAIL"]}
    return secs


def describe_end(boot, text):
    """How a shared boot ended, in words."""
    status = boot["status"]
    if status is None:
        return f"time-out after {boot['timeout']}s"
    if status == "deadlock":
        return f"ended at a deadlock report ({unexpected_deadlock(text, set(), ()) or '?'})"
    if "Kernel panic - not syncing" in text or "ktest: summary aborted by panic" in text:
        return "kernel panic"
    if status == 0:
        return "machine reset without a panic (triple fault?)"
    return f"the machine ended with status {status}"


def judge_shared(args, boot, text):
    """Judges this test's suites on the log of a boot that ran many."""
    problems = []
    secs = suite_sections(text)
    first = min((s["start"] for s in secs.values()), default=len(text))
    preamble = text[:first]
    summary = SUMMARY.search(text)
    finished = summary is not None and boot["status"] in (1, 3)
    regions = [preamble]
    allowed = set(args.allow or [])
    for kind, line in bad_reports(preamble, allowed):
        problems.append(f"{kind} before any suite began: {line!r}")
    for name in args.suite:
        sec = secs.get(name)
        if sec is None:
            if name in NO_SUITE.findall(text):
                problems.append(f"no suite named {name!r} in this kernel")
            elif finished:
                problems.append(f"suite {name} did not run")
            else:
                running = [n for n, s in secs.items() if s["end"] is None]
                where = f" while suite {running[-1]} ran" if running else " before any suite began"
                problems.append(f"suite {name} never ran: {describe_end(boot, text)}{where}")
            continue
        region = text[sec["start"]:sec["stop"]]
        regions.append(region)
        if sec["failed"]:
            problems.append("failed cases: " + ", ".join(f"{name}.{c}" for c in sec["failed"]))
            problems.extend(failed_checks(region))
        for kind, line in bad_reports(region, allowed):
            problems.append(f"{kind} while suite {name} ran: {line!r}")
        if sec["end"] is None:
            problems.append(f"suite {name} did not finish: {describe_end(boot, text)} while it ran")
        elif sec["ran"] < sec["cases"]:
            problems.append(f"suite {name}: {sec['ran']} of {sec['cases']} cases reported")
    for pat in args.expect or []:
        if not expected_line(pat, text):
            problems.append(f"missing expected line: {pat!r}")
    own = "".join(regions)
    for pat in args.reject or []:
        problems += rejected_lines(pat, own)
    return problems


# What the boot tick check prints when too few ticks arrived: first that the
# IO-APIC route failed (it then falls back to other routes), last its panic.
# With interrupt remapping the check panics at its first failed route.
STARVED_TICK_PANICS = ("IO-APIC + timer doesn't work!",
                       "timer doesn't work through Interrupt-remapped IO-APIC")
STARVED_TICK_CHECK = ("..MP-BIOS bug: 8254 timer not connected to IO-APIC",) + STARVED_TICK_PANICS
# The lines of the fall-back routes the check takes after a failed route.
TICK_CHECK_FALLBACK = re.compile(r"MP-BIOS bug|trying to set up timer|ExtINT in hardware|"
                                 r"IO-APIC \+ timer doesn't work|\.\.\.\.\. (works|failed)")
def tick_check_asked(args):
    """The test asked for a failing tick check: it expects one of its lines.
    Under counted instructions no host stall reaches the check. Boot options
    that change the check (a wrong "lpj=", another route, another clock) or
    firmware tables the test replaces do not exempt a boot from the retry: a
    failure they really cause fails the second boot as well."""
    if args.icount:
        return True
    asked = ("timer doesn", "8254 timer not connected", "MP-BIOS bug")
    return any(a in pat for a in asked for pat in args.expect or [])


def starved_tick_check(args, text, problems):
    """True when the boot tick check failed a route, which the test did not
    ask for, and that failure explains every problem of the boot: its panic
    (which comes before anything else runs), or lines of the fall-back routes
    that the test rejects."""
    if not any(marker in text for marker in STARVED_TICK_CHECK) or tick_check_asked(args):
        return False
    if any(p in text for p in STARVED_TICK_PANICS):
        return True
    return all(p.startswith("unexpected line: ") and TICK_CHECK_FALLBACK.search(p) for p in problems)


def note_retry(args, why):
    """A retried boot is never silent: printed, and recorded beside the log
    for the run's summary (tests that passed only on a second boot)."""
    print(f"RETRY: {why}")
    with open(args.log + ".retried", "a") as f:
        f.write(why + "\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--kernel")
    ap.add_argument("--initrd")
    ap.add_argument("--append", default="")
    ap.add_argument("--smp", type=int, default=1)
    ap.add_argument("--mem", default="256M")
    ap.add_argument("--accel", choices=["auto", "kvm", "tcg"], default="auto")
    ap.add_argument("--icount", action="store_true",
                    help="deterministic guest time (-icount shift=0,sleep=off; one processor)")
    ap.add_argument("--timeout", type=int, default=120)
    ap.add_argument("--expect", action="append", help="regex that must match a log line")
    ap.add_argument("--reject", action="append", help="regex that must not match")
    ap.add_argument("--allow", action="append", choices=["panic", "oops", "warning", "deadlock"])
    ap.add_argument("--expect-status", type=int)
    ap.add_argument("--ktest", action="store_true")
    ap.add_argument("--expect-power-off", action="store_true",
                    help="the guest powers the machine off: QEMU must end by itself with status 0")
    ap.add_argument("--stop-on", help="regex: end the machine once the log matches it")
    ap.add_argument("--log", required=True)
    ap.add_argument("--qemu-arg", action="append",
                    help="extra QEMU arguments (split at spaces), e.g. '-numa node,nodeid=0'")
    ap.add_argument("--batch-boot", action="store_true",
                    help="a boot shared by many suites: record the log and how it ended, judge nothing")
    ap.add_argument("--judge", action="store_true",
                    help="judge the suites named by --suite on the log of a --batch-boot run")
    ap.add_argument("--suite", action="append", default=[], help="with --judge: a suite of this test")
    ap.add_argument("--excerpt", help="with --judge: write the lines of this test's suites here")
    args = ap.parse_args()

    if args.judge:
        return judge_main(args)
    if not args.kernel:
        ap.error("--kernel is required")

    os.makedirs(os.path.dirname(os.path.abspath(args.log)), exist_ok=True)
    for stale in (args.log + ".retried", args.log + ".json", args.log + ".marks"):
        if os.path.exists(stale):
            os.unlink(stale)
    accel = os.environ.get("VARNO_ACCEL", args.accel)
    if accel == "auto":
        accel = "kvm" if kvm_usable() else "tcg"
    if args.icount:
        accel = "tcg"  # instruction counting is an emulator feature
    status, out, text, secs, started, cpu = run_once(args, accel, args.log)
    if accel == "kvm" and status not in (None, 0, 1, 3, 5) and not text:
        # KVM refused to start this machine: nothing of the kernel ran.
        print(f"KVM refused the machine (status {status}): running it under TCG")
        accel = "tcg"
        status, out, text, secs, started, cpu = run_once(args, accel, args.log)

    if args.batch_boot:
        problems = []
        retry = status is not None and not started and starved_tick_check(args, text, ["panic"])
    else:
        problems = judge(args, status, out, text)
        retry = bool(problems) and starved_tick_check(args, text, problems)
    if retry:
        # The boot tick check counts ticks in a 40 ms window; an emulator
        # starved of host CPU delivers too few and the kernel rightly falls
        # back to another route or gives up. When that alone went wrong and
        # nothing asked for it, boot once more and judge the second boot;
        # the first log stays beside it and the retry is counted.
        os.replace(args.log, args.log + ".starved")
        first = "; ".join(problems) if problems else "boot ended by the tick check's panic"
        note_retry(args, f"boot tick check starved by the host ({first}); first log "
                         f"{args.log}.starved; booting again")
        status, out, text, secs, started, cpu = run_once(args, accel, args.log)
        if not args.batch_boot:
            problems = judge(args, status, out, text)
    print(f"qemu ({accel}{', icount' if args.icount else ''}, {args.smp} cpu): "
          f"status {status}, {secs:.1f}s, {cpu:.1f}s of processor time, log {args.log}")
    if args.batch_boot:
        boot = {"status": status, "secs": round(secs, 2), "cpu_secs": round(cpu, 2), "accel": accel,
                "icount": args.icount, "timeout": args.timeout, "suites": started, "retried": retry,
                "qemu": out.strip()[-400:]}
        with open(args.log + ".json", "w") as f:
            json.dump(boot, f, indent=1)
        if not text:
            print(f"FAIL: QEMU produced no log (status {status}): {out.strip()[-400:]}")
            return 1
        for name, at in started.items():
            print(f"  {at:7.1f}s  suite {name}")
        print(f"boot ended: {describe_end(boot, text) if not SUMMARY.search(text) else 'summary reached'}")
        return 0
    if problems:
        for p in problems:
            print("FAIL:", p)
        print("---- last lines of the serial log ----")
        print(last_lines(text))
        return 1
    print("OK")
    return 0


def judge_main(args):
    try:
        with open(args.log + ".json") as f:
            boot = json.load(f)
        text = open(args.log, errors="replace").read()
    except OSError as e:
        print(f"FAIL: the shared boot left no log ({e}): did it run?")
        return 1
    if boot.get("retried"):
        print(f"NOTE: the shared boot was retried (first log {args.log}.starved)")
    problems = judge_shared(args, boot, text)
    secs = suite_sections(text)
    first = min((s["start"] for s in secs.values()), default=len(text))
    own = [text[secs[n]["start"]:secs[n]["stop"]] for n in args.suite if n in secs]
    if args.excerpt:
        with open(args.excerpt, "w") as f:
            f.write(f"# lines of {', '.join(args.suite)} from the shared boot {args.log}\n")
            f.write(text[:first] + "".join(own))
    print(f"shared boot {args.log}: status {boot['status']}, {boot['secs']}s "
          f"({boot['accel']}{', icount' if boot.get('icount') else ''})")
    if problems:
        for p in problems:
            print("FAIL:", p)
        print("---- this test's lines of the serial log ----")
        print("\n".join("".join(own).splitlines()[-60:]) if own else
              "\n".join(text.splitlines()[-40:]))
        return 1
    print("OK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
