#!/usr/bin/env python3
"""Boots the time-keeping suite through qemu_run.py and checks the wall clock.

The kernel prints "timekeeping: realtime <seconds>.<nanoseconds>"; this script
notes the host's time when that line reaches the serial log and fails unless
the two agree. QEMU's CMOS clock starts at the host's UTC time, in whole
seconds, and ticks a second from QEMU's start, not on the host's second
lines: it lags the host by up to a second. Late in start-up the kernel sets
its clock from it with the present second taken as half over: up to half a
second ahead of the host, or up to a second and a half behind, plus the
polling of the log. More than half a second ahead is a fault.

    timekeeping_wallclock.py QEMU_RUN_PY --log LOG [qemu_run.py arguments...]
"""
import os
import re
import subprocess
import sys
import threading
import time

LINE = re.compile(r"timekeeping: realtime (\d+)\.(\d{9})")
LAG_ALLOWED = 1.5   # the CMOS clock's lag, and the half second taken from it
EARLY_BOOT = 0.5    # the log being polled, and a host stall before the line
AHEAD_ALLOWED = 0.55  # the half second, and the boot clock's rate before the line


def watch(log, found, stop):
    while not stop.is_set():
        try:
            with open(log, errors="replace") as f:
                m = LINE.search(f.read())
        except FileNotFoundError:
            m = None
        if m:
            found.append((time.time(), int(m.group(1)) + int(m.group(2)) / 1e9))
            return
        time.sleep(0.02)


def boot_once(qemu_run, args, log):
    """Runs qemu_run.py; returns its status and (host time, kernel realtime) or None."""
    found, stop = [], threading.Event()
    watcher = threading.Thread(target=watch, args=(log, found, stop))
    # No line from an earlier run may be taken for this one's.
    if os.path.exists(log):
        os.unlink(log)
    watcher.start()
    proc = subprocess.Popen([sys.executable, qemu_run] + args)
    status = proc.wait()
    stop.set()
    watcher.join()
    return status, (found[0] if found else None)


def main():
    qemu_run, args = sys.argv[1], sys.argv[2:]
    log = args[args.index("--log") + 1]
    # A loaded host can stall the guest while its clock still counts ticks
    # (lost ticks before a better clocksource takes over): one more boot
    # tells such a stall from a clock that is really off. Only a lag is
    # retried (a clock ahead of the host's is a fault whatever the host
    # did), the first log is kept, and the retry is printed and recorded
    # beside the log for the run's summary, as qemu_run.py does.
    retried = None
    for attempt in (1, 2):
        status, seen = boot_once(qemu_run, args, log)
        if retried:
            with open(log + ".retried", "a") as f:
                f.write(retried + "\n")
        if status:
            return status
        if not seen:
            print("no 'timekeeping: realtime' line in the log")
            return 1
        host, kernel = seen
        diff = kernel - host
        print(f"kernel realtime {kernel:.3f}, host {host:.3f}, kernel - host = {diff:+.3f} s")
        if -(LAG_ALLOWED + EARLY_BOOT) <= diff <= AHEAD_ALLOWED:
            return 0
        print(f"boot {attempt}: wall clock does not match the host's time")
        if diff > AHEAD_ALLOWED or attempt == 2:
            return 1
        os.replace(log, log + ".lagged")
        retried = (f"wall clock {diff:+.3f} s behind the host's (first log {log}.lagged); "
                   "booting again")
        print(f"RETRY: {retried}")
    return 1


if __name__ == "__main__":
    sys.exit(main())
