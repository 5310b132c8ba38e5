#!/usr/bin/env python3
"""Everyday busybox commands in the guest, compared with the build machine.

One table of cases (bbtable/table.sh) runs twice at test time: in the guest
(the image's /init, bbtable/init.sh, writes what it prints to the second
serial port, which QEMU puts in a file) and here, with the same busybox
binary, in a scratch directory, every applet found through a directory of
links so no other program of this machine takes part. The two outputs are
compared case by case, line by line: fields that differ between any two
machines (times, process ids, inode, device and block numbers, directory
sizes) are masked by a small rule of the case's own (RULES), the scratch
directory and the table's path by their names. A difference is shown field
by field. A case one side cannot run prints "@@bbt skip REASON": it is listed
as skipped with that reason, never counted as passed; the loopback device's
cases may only be skipped when the guest's ip failed cleanly (ABSENT_NET).
The run fails on any differing case, a case missing from the guest, or a
kernel fault in the boot (tools/qemu_run.py judges the console).

  bbtable.py --kernel KERNIMG --initrd IMAGE --table TABLE --busybox BUSYBOX
             --work DIR --log LOG [--smp N] [--timeout S] [--cases "a b ..."]
"""
import argparse
import difflib
import os
import re
import shutil
import subprocess
import sys
import threading

GUEST_SCRATCH = "/tmp/bbt"
GUEST_TABLE = "/etc/bbtable/table.sh"
HERE = os.path.dirname(os.path.abspath(__file__))
QEMU_RUN = os.path.join(HERE, "..", "..", "tools", "qemu_run.py")

# Masks: (regex, replacement) applied to every line of a case on both sides.
LS_TOTAL = (r"^total \d+$", "total BLOCKS")
LS_DATE = (r"\b[A-Z][a-z]{2} [ \d]\d ( ?\d\d:\d\d| \d{4}) ", "DATE ")
LS_DIR_SIZE = (r"^(d[-rwxsStT]{9}\s+\d+\s+\S+\s+\S+)\s+\d+", r"\1 SIZE")
ISO_TIME = (r"\d{4}-\d\d-\d\d \d\d:\d\d(:\d\d(\.\d+)?)?( [+-]\d{4})?", "TIME")
PID_WORD = (r"\bpid \d+", "pid PID")
TIMES = (r"^(real|user|sys)\s+\d+m [\d.]+s$", r"\1 TIME")

RULES = {
    "files_ls": [LS_TOTAL, LS_DATE, LS_DIR_SIZE, (r"^\s*\d+ a/f3$", "BLOCKS a/f3")],
    "files_stat": [(r"Blocks: \d+\s*", "Blocks: N "), (r"IO Block: \d+\s*", "IO Block: N "),
                   (r"Device: \S+\s*", "Device: DEV "), (r"Inode: \d+\s*", "Inode: INO "), ISO_TIME,
                   # stat -c '... %F %b %h': blocks of both, and the directory's size
                   (r"^(f .* regular file) \d+ (\d+)$", r"\1 BLOCKS \2"),
                   (r"^dir \d+ (.* directory) \d+ (\d+)$", r"dir SIZE \1 BLOCKS \2")],
    "files_chmod": [LS_TOTAL],
    "files_du": [(r"^blocks \d+", "blocks N")],
    "archive_tar": [ISO_TIME],
    "archive_cpio": [ISO_TIME],
    "proc_ps": [(r"^\s*\d+\s+\d+\s+(?=sleep)", "PID PPID "), (r"^\s*\d+\s+(?=\S+\s+sleep)", "PID "),
                (r"^\s*\d+\s+(?=S\s)", "PID ")],
    "proc_kill": [PID_WORD],
    "time_cmd": [TIMES],
    "taskset_basic": [PID_WORD],
    # busybox's ip reads the queue length through an IPv4 socket, and the
    # loopback device's length differs between kernels: left out
    "ip_link": [(r"(\s+qlen \d+|\s+)$", "")],
    "ip_link_set": [(r"(\s+qlen \d+|\s+)$", "")],
    "ip_addr": [(r"(\s+qlen \d+|\s+)$", "")],
    # round-trip times differ between any two runs
    "ping_lo": [(r"time=[\d.]+ ms", "time=T ms"), (r"min/avg/max = [\d./]+ ms", "min/avg/max = T ms")],
}

# The loopback device's cases may be skipped only when the guest's ip failed
# the way a kernel without networking makes it fail.
NET_CASES = ("ip_link", "ip_link_set", "ip_addr", "ip_route", "ping_lo")
ABSENT_NET = re.compile(r"(Function not implemented|Address family not supported by protocol|Protocol not supported)"
                        r".*\(status [1-9]\d*\)$")

# What the build machine may refuse (a container without namespaces, a user
# without privileges): those cases are skipped with the machine's words.
HOST_REFUSALS = re.compile(r"(Operation not permitted|Permission denied)")

MARK = re.compile(r"@@bbt (case|rc|skip|end)\b ?(.*)$")


class Case:
    def __init__(self, name):
        self.name = name
        self.lines = []
        self.rc = None
        self.skip = None


def parse(text):
    """Cases in the table's order, and whether the table reached its end."""
    cases, cur, ended = {}, None, False
    for raw in text.replace("\r\n", "\n").replace("\r", "").split("\n"):
        m = MARK.search(raw)
        if m and m.start() > 0 and cur:
            # a case's last line had no newline of its own
            cur.lines.append(raw[:m.start()] + " (no newline)")
        if not m:
            if cur and cur.rc is None:
                cur.lines.append(raw)
            continue
        kind, arg = m.group(1), m.group(2).strip()
        if kind == "case":
            cur = cases[arg] = Case(arg)
        elif kind == "rc" and cur:
            cur.rc = int(arg) if arg.isdigit() else arg
        elif kind == "skip" and cur:
            cur.skip = arg
        elif kind == "end":
            ended = True
    return cases, ended


def masked(case, scratch, table):
    out = []
    for line in case.lines:
        line = line.replace(scratch, "SCRATCH").replace(table, "TABLE")
        for rx, repl in RULES.get(case.name, []):
            line = re.sub(rx, repl, line)
        out.append(line)
    return out


def field_diff(h, g):
    """Where two lines differ, field by field (whitespace-separated)."""
    hf, gf = h.split(), g.split()
    if len(hf) != len(gf):
        return [f"    host:  {h!r}", f"    guest: {g!r}"]
    out = [f"    field {i + 1}: host {a!r} guest {b!r}" for i, (a, b) in enumerate(zip(hf, gf)) if a != b]
    if not out:  # the same fields, spaced differently
        out = [f"    spacing: host {h!r} guest {g!r}"]
    return out


def compare(host, guest):
    """Lines that say how two masked outputs differ (none when they match)."""
    out = []
    sm = difflib.SequenceMatcher(a=host, b=guest, autojunk=False)
    for op, i1, i2, j1, j2 in sm.get_opcodes():
        if op == "equal":
            continue
        if op == "replace" and i2 - i1 == j2 - j1:
            for k in range(i2 - i1):
                out.append(f"  line {i1 + k + 1}:")
                out += field_diff(host[i1 + k], guest[j1 + k])
            continue
        for k in range(i1, i2):
            out.append(f"  line {k + 1} only on the host:  {host[k]!r}")
        for k in range(j1, j2):
            out.append(f"  line {k + 1} only in the guest: {guest[k]!r}")
    return out


def run_host(args, work, result):
    """The table on this machine, through links to the same busybox."""
    bindir = os.path.join(work, "host-bin")
    scratch = os.path.join(work, "host")
    for d in (bindir, scratch):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    applets = subprocess.run([args.busybox, "--list"], check=True, capture_output=True,
                             text=True).stdout.split()
    for a in applets:
        os.symlink(args.busybox, os.path.join(bindir, a))
    env = {"PATH": bindir, "HOME": "/"}
    if args.cases:
        env["BBT_CASES"] = args.cases
    try:
        p = subprocess.run([args.busybox, "sh", args.table, scratch], cwd=scratch, env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=args.timeout)
        result["out"] = p.stdout.decode(errors="replace")
        result["err"] = p.stderr.decode(errors="replace")
    except subprocess.TimeoutExpired as e:
        result["out"] = (e.stdout or b"").decode(errors="replace")
        result["err"] = f"the table did not end on the build machine within {args.timeout}s"
    result["scratch"] = scratch


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--initrd", required=True)
    ap.add_argument("--table", required=True)
    ap.add_argument("--busybox", default="/bin/busybox")
    ap.add_argument("--work", required=True, help="scratch directory of this run")
    ap.add_argument("--log", required=True)
    ap.add_argument("--smp", type=int, default=2)
    ap.add_argument("--timeout", type=int, default=540)
    ap.add_argument("--cases", help="only these cases (space-separated), on both sides")
    args = ap.parse_args()
    args.table = os.path.abspath(args.table)
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)

    host = {}
    t = threading.Thread(target=run_host, args=(args, work, host))
    t.start()

    guest_out = os.path.join(work, "guest.out")
    if os.path.exists(guest_out):
        os.unlink(guest_out)
    append = "earlyprintk=serial console=ttyS0 panic=-1"
    if args.cases:
        append += " bbt_cases=" + ",".join(args.cases.split())
    boot = subprocess.run([sys.executable, QEMU_RUN, "--kernel", args.kernel, "--initrd", args.initrd,
                           "--smp", str(args.smp), "--mem", "512M", "--timeout", str(args.timeout),
                           "--append", append, "--log", args.log,
                           f"--qemu-arg=-serial file:{guest_out}",
                           "--stop-on", "^E2E: end", "--expect", "^E2E: end",
                           "--expect", "^E2E: table status 0"],
                          capture_output=True, text=True)
    t.join()

    failures = []
    if boot.returncode != 0:
        print(boot.stdout + boot.stderr)
        failures.append("the guest's boot failed (above)")
    if host.get("err"):
        print(f"build machine's stderr:\n{host['err']}")
    with open(os.path.join(work, "host.out"), "w") as f:
        f.write(host.get("out", ""))
    hcases, hend = parse(host.get("out", ""))
    try:
        with open(guest_out, errors="replace") as f:
            gtext = f.read()
    except OSError:
        gtext = ""
    gcases, gend = parse(gtext)
    if not hend:
        failures.append("the table did not reach its end on the build machine")
    if not gend:
        failures.append("the table did not reach its end in the guest")

    matched, skipped = 0, []
    for name, h in hcases.items():
        g = gcases.get(name)
        if g is None:
            failures.append(f"{name}: not run in the guest")
            print(f"MISSING {name}")
            continue
        if g.skip and name in NET_CASES:
            if not ABSENT_NET.search(g.skip):
                failures.append(f"{name}: the guest's ip did not fail cleanly: {g.skip}")
                print(f"DIFF  {name}: the guest's ip did not fail cleanly: {g.skip}")
            else:
                skipped.append(f"{name}: {g.skip}")
            continue
        if g.skip or h.skip:
            skipped.append(f"{name}: " + (f"guest: {g.skip}" if g.skip else f"build machine: {h.skip}"))
            continue
        hm = masked(h, host["scratch"], args.table)
        gm = masked(g, GUEST_SCRATCH, GUEST_TABLE)
        diff = compare(hm, gm)
        if h.rc != g.rc:
            diff.append(f"  exit status: host {h.rc} guest {g.rc}")
        if not diff:
            matched += 1
            print(f"ok    {name}")
            continue
        refusal = next((line for line in hm if HOST_REFUSALS.search(line)), None)
        if refusal and not any(HOST_REFUSALS.search(line) for line in gm):
            skipped.append(f"{name}: the build machine refused: {refusal}")
            continue
        failures.append(f"{name}: differs from the build machine")
        print(f"DIFF  {name}")
        for line in diff[:40]:
            print(line)
        if len(diff) > 40:
            print(f"  ... {len(diff) - 40} more")
    for name in gcases:
        if name not in hcases:
            failures.append(f"{name}: run in the guest only")
    for s in skipped:
        print(f"SKIP  {s}")
    print(f"{matched} cases as on the build machine, {len(skipped)} skipped, "
          f"{len(failures)} failures; outputs in {work} (host.out, guest.out)")
    for f in failures:
        print(f"FAIL: {f}")
    print(f"log: {args.log}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
