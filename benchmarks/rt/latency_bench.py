#!/usr/bin/env python3
"""Real-time latency: cyclictest under hackbench load, and pi_stress.

Boots kernimg with an initramfs of busybox and Debian's rt-tests (hackbench,
cyclictest, pi_stress, copied with their shared libraries) and prints:

  tcg -smp 4:     `cyclictest -m -Sp90 -i200 -h400` (a SCHED_FIFO 90 thread
                  pinned to each processor, memory locked, woken every 200 us
                  by an absolute clock_nanosleep) for --duration seconds
                  while `hackbench -p` (a group of 20 senders and 20
                  receivers a processor) runs again and again: the number of
                  wake-ups, the maximum and the 99.9th percentile of the
                  wake-up latency of each processor, in us, from the
                  histogram's 1 us buckets ("> 400" when the percentile is in
                  its overflow). Then `pi_stress` for --duration seconds: its
                  inversions, and whether it reported a failed one.
  icount -smp 1:  the same cyclictest (with -N -v: every latency in ns) and
                  load on one processor under `-icount shift=0,sleep=off`,
                  where a guest nanosecond is one instruction: the maximum and
                  99.9th percentile in guest instructions (and us). The boot is
                  made twice and every latency of the two must be the same;
                  RDRAND and RDSEED are hidden from these guests, which would
                  otherwise get the host's random numbers.

The tcg figures are bounded by the host (a QEMU thread the host does not run
delays the guest by milliseconds) and say little on a busy machine; the
icount ones are path lengths of this kernel, comparable between runs of the
same image. The three boots run side by side; logs are kept in
<build>/bench-logs/. An icount run costs 20 to 60 s of host time per guest
second on a busy 8-processor machine (the full run: about 25 minutes).

  latency_bench.py [--build DIR] [--duration SECONDS] [--no-icount]
"""
import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
PROGRAMS = ("/usr/bin/hackbench", "/usr/bin/cyclictest", "/usr/bin/pi_stress")
HIST_US = 400

INIT = r"""#!/bin/sh
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t tmpfs tmpfs /tmp
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/shm
mount -t tmpfs shm /dev/shm
ncpu=$(grep -c '^processor' /proc/cpuinfo)
echo "BENCH: start, $ncpu processors"
# hackbench with one group of 20 senders and 20 receivers a processor, again and again.
( while :; do hackbench -p -g $ncpu -l 2000 >/dev/null 2>&1; done ) &
load=$!
sleep 1
cyclictest -m -Sp90 -i200 {ctopts} -D {duration} >/tmp/ct.out 2>&1
echo "BENCH: cyclictest status $?"
kill $load
killall hackbench 2>/dev/null
wait
if [ {verbose} = 1 ]; then
	# Every wake-up's latency in ns ("thread: loop: latency"), as value counts.
	grep -v '^ *[0-9]*: *[0-9]*: *[0-9]*$' /tmp/ct.out | sed 's/^/CT: /'
	sed -n 's/^ *0: *[0-9]*: *\([0-9]*\)$/\1/p' /tmp/ct.out | sort -n | uniq -c | sed 's/^ */CV: /'
else
	sed 's/^/CT: /' /tmp/ct.out
fi
if [ {pi} = 1 ]; then
	pi_stress --duration {duration} --mlockall --quiet >/tmp/pi.out 2>&1
	echo "BENCH: pi_stress status $?"
	tr '\r' '\n' </tmp/pi.out | sed 's/^/PI: /'
fi
echo "BENCH: end"
while :; do sleep 1000; done
"""


def make_image(work, duration, icount):
    """The tcg image runs cyclictest with its histogram, then pi_stress; the icount one
    has cyclictest print every latency in ns (-N -v) instead, no histogram."""
    init = os.path.join(work, f"init-{int(icount)}")
    ctopts = "-N -v -d0" if icount else f"-h{HIST_US} -q"
    with open(init, "w") as f:
        f.write(INIT.format(ctopts=ctopts, verbose=int(icount), duration=duration, pi=int(not icount)))
    out = os.path.join(work, f"rt-{int(icount)}.cpio")
    cmd = [sys.executable, os.path.join(SRC, "tests/e2e/mkinitramfs.py"), "--out", out, "--init", init]
    for p in PROGRAMS:
        if not os.path.exists(p):
            raise SystemExit(f"{p} missing: scripts/install-deps.sh installs rt-tests")
        cmd += ["--program", p]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
    return out


def boot(build, image, smp, icount, duration, log):
    kernel = os.path.join(build, "kernimg")
    if not os.path.exists(kernel):
        raise SystemExit(f"{kernel} missing: build first")
    cmd = [sys.executable, os.path.join(SRC, "tools/qemu_run.py"), "--kernel", kernel, "--initrd", image,
           "--accel", "tcg", "--smp", str(smp), "--mem", "512M", "--log", log,
           "--append", "console=ttyS0 panic=-1 loglevel=4",
           "--timeout", str(600 + duration * (80 if icount else 8)),
           "--stop-on", "^BENCH: end", "--expect", "^BENCH: end"]
    if icount:
        # RDRAND and RDSEED would hand the guest the host's random numbers (address-space
        # layout, hash seeds), and with them a different path length on every boot.
        cmd += ["--icount"]
    start = time.monotonic()
    res = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    text = open(log, errors="replace").read() if os.path.exists(log) else ""
    if res.returncode != 0:
        sys.stderr.write(res.stdout[-3000:] + "\n")
        raise SystemExit(f"the benchmark boot failed (log {log})")
    return text, time.monotonic() - start


def parse_cyclictest(text, ncpu):
    """Per processor: (histogram counts, overflows, max) from the CT: lines."""
    status = re.search(r"BENCH: cyclictest status (\d+)", text)
    if not status or status.group(1) != "0":
        raise SystemExit("cyclictest failed:\n" + "\n".join(re.findall(r"^CT: .*$", text, re.M)[-20:]))
    hist = [[0] * HIST_US for _ in range(ncpu)]
    rows = 0
    for m in re.finditer(r"^CT: (\d{6})((?:\s+\d+)+)\s*$", text, re.M):
        counts = [int(c) for c in m.group(2).split()]
        if len(counts) != ncpu:
            raise SystemExit(f"histogram row with {len(counts)} columns, {ncpu} expected")
        for cpu, c in enumerate(counts):
            hist[cpu][int(m.group(1))] = c
        rows += 1
    if rows != HIST_US:
        raise SystemExit(f"cyclictest printed {rows} histogram rows, {HIST_US} expected")

    def field(name):
        m = re.search(rf"^CT: # {name}:((?:\s+\d+)+)\s*$", text, re.M)
        if not m:
            raise SystemExit(f"cyclictest printed no '{name}' line")
        vals = [int(v) for v in m.group(1).split()]
        if len(vals) != ncpu:
            raise SystemExit(f"'{name}' has {len(vals)} values, {ncpu} expected")
        return vals
    return hist, field("Histogram Overflows"), field("Max Latencies")


def percentile(counts, overflow, p):
    """The bucket (us) holding the p-quantile of the samples, or None when it is in the overflow."""
    total = sum(counts) + overflow
    need = p * total
    seen = 0
    for us, c in enumerate(counts):
        seen += c
        if seen >= need:
            return us
    return None


def figures(text, ncpu):
    hist, overflow, maxes = parse_cyclictest(text, ncpu)
    rows = []
    for cpu in range(ncpu):
        samples = sum(hist[cpu]) + overflow[cpu]
        rows.append((cpu, samples, maxes[cpu], percentile(hist[cpu], overflow[cpu], 0.999), overflow[cpu]))
    return rows, hist


def show(name, rows):
    for cpu, samples, mx, p999, ovf in rows:
        p = f"> {HIST_US}" if p999 is None else str(p999)
        print(f"cyclictest {name} cpu{cpu}: {samples:7d} samples, max {mx:6d} us, 99.9% {p:>5} us, "
              f"{ovf} over {HIST_US} us", flush=True)


def icount_figures(text):
    """(samples, max, 99.9th percentile) in ns from the CV: value counts of the -N -v run."""
    status = re.search(r"BENCH: cyclictest status (\d+)", text)
    if not status or status.group(1) != "0":
        raise SystemExit("cyclictest failed:\n" + "\n".join(re.findall(r"^CT: .*$", text, re.M)[-20:]))
    if not re.search(r"^CT: Thread 0 Interval: 200$", text, re.M):
        raise SystemExit("cyclictest -v did not report its 200 us interval")
    values = [(int(v), int(c)) for c, v in re.findall(r"^CV: (\d+) (\d+)\s*$", text, re.M)]
    samples = sum(c for _, c in values)
    if not samples:
        raise SystemExit("cyclictest -v printed no latency")
    seen = 0
    for v, c in values:
        seen += c
        if seen >= 0.999 * samples:
            p999 = v
            break
    return samples, values[-1][0], p999, values


def pi_result(text):
    status = re.search(r"BENCH: pi_stress status (\d+)", text)
    inv = re.search(r"^PI: Total inversion performed: (\d+)", text, re.M)
    bad = [l for l in re.findall(r"^PI: (.*)$", text, re.M) if re.search(r"(?i)error|fail|deadline", l)]
    return (int(status.group(1)) if status else None), (int(inv.group(1)) if inv else 0), bad


def loadavg():
    try:
        return " ".join(open("/proc/loadavg").read().split()[:3])
    except OSError:
        return "unknown"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(SRC, "build"))
    ap.add_argument("--duration", type=int, default=60, help="seconds of each cyclictest and pi_stress run")
    ap.add_argument("--no-icount", action="store_true", help="skip the one-processor icount runs")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    logdir = os.path.join(build, "bench-logs")
    os.makedirs(logdir, exist_ok=True)
    failed = False
    print(f"rt latency benchmark, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, "
          f"{args.duration} s runs, host load average {loadavg()} on {os.cpu_count()} processors", flush=True)
    with tempfile.TemporaryDirectory(prefix="latency_bench.", dir=build) as work:
        # The boots run side by side: the icount ones do not depend on the host's timing at all,
        # and the tcg one is bounded by the host's load either way.
        boots = {"tcg": (make_image(work, args.duration, icount=False), 4, False)}
        if not args.no_icount:
            image = make_image(work, args.duration, icount=True)
            boots["icount-1"] = boots["icount-2"] = (image, 1, True)
        with concurrent.futures.ThreadPoolExecutor(len(boots)) as pool:
            jobs = {name: pool.submit(boot, build, image, smp, icount, args.duration,
                                      os.path.join(logdir, f"rt-latency-{name}-{args.duration}s.log"))
                    for name, (image, smp, icount) in boots.items()}
            text, secs = jobs["tcg"].result()
            rows, _ = figures(text, 4)
            show("tcg -smp 4, hackbench load", rows)
            status, inv, bad = pi_result(text)
            ok = status == 0 and inv > 0 and not bad
            print(f"pi_stress tcg -smp 4: {inv} inversions in {args.duration} s, exit status {status}, "
                  f"{'no failed inversion' if ok else 'FAILED: ' + '; '.join(bad)}", flush=True)
            failed |= not ok
            if not args.no_icount:
                runs = []
                for n in (1, 2):
                    text, secs = jobs[f"icount-{n}"].result()
                    runs.append(icount_figures(text))
                    samples, mx, p999, _ = runs[-1]
                    print(f"cyclictest icount -smp 1, hackbench load, run {n}: {samples} samples, "
                          f"max {mx} guest instructions ({mx / 1000:.3f} us), "
                          f"99.9% {p999} guest instructions ({p999 / 1000:.3f} us) "
                          f"({secs:.0f} s of host time)", flush=True)
                same = runs[0] == runs[1]
                print("icount runs 1 and 2: " + ("every latency identical" if same else "DIFFERENT"))
                failed |= not same
    print(f"host load average at the end: {loadavg()}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
