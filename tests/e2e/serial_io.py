#!/usr/bin/env python3
"""Bulk traffic through QEMU's second serial port (ttyS1), checked on the host.

  serial_io.py --mode tx --bytes N ...   the guest writes N pattern bytes to
      /dev/ttyS1 (serial_io tx); QEMU puts them in a file, which must then hold
      exactly the pattern: nothing lost, doubled or reordered.
  serial_io.py --mode rx --bytes N ...   the guest reads N bytes from
      /dev/ttyS1 slowly (serial_io rx, pausing between reads, IXOFF on); this
      program writes the pattern into QEMU's socket as fast as QEMU takes it,
      holding off after XOFF until XON. The guest must get every byte in order,
      and the line discipline must have throttled (at least one XOFF).

The guest side is tests/user/serial_io.c, started by init/serial-io.sh with the
mode and size from the kernel command line. The console (ttyS0) goes to --log.
"""
import argparse
import importlib.util
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

XON, XOFF = 0x11, 0x13


def pattern(n):
    """The byte sequence serial_io.c generates (seed 1, LCG, bits 16..23)."""
    out = bytearray(n)
    seed = 1
    for i in range(n):
        seed = (seed * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (seed >> 16) & 0xFF
    return bytes(out)


def load_qemu_run():
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.path.join(here, "..", "..", "tools", "qemu_run.py")
    spec = importlib.util.spec_from_file_location("qemu_run", path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def log_text(log):
    try:
        with open(log, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def wait_log(proc, log, rx, deadline, idle=None):
    """The first match of rx in the log, waiting for it until the deadline;
    idle, when given, runs between looks."""
    while time.monotonic() < deadline:
        m = re.search(rx, log_text(log), re.M)
        if m:
            return m
        if proc.poll() is not None:
            return None
        if idle:
            idle()
        time.sleep(0.1)
    return None


def bad_log(text):
    for rx in (r"Kernel panic", r"^WARNING:", r"BUG:", r"Oops", r"E2E FAIL"):
        if re.search(rx, text, re.M):
            return rx
    return None


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def run_tx(args, qargs, qr, work):
    out = os.path.join(work, "ttyS1.out")
    cmd = qr.qemu_cmd(qargs, "tcg", args.log) + ["-serial", f"file:{out}"]
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    deadline = time.monotonic() + args.timeout
    try:
        m = wait_log(proc, args.log, r"^serial_io: tx (\d+) done|^E2E: end", deadline)
        # Let QEMU write out what it still holds.
        time.sleep(1)
    finally:
        proc.kill()
        proc.wait()
    text = log_text(args.log)
    if not m or not m.group(0).startswith("serial_io: tx"):
        return f"the guest did not finish writing ({bad_log(text) or 'time-out'})"
    data = open(out, "rb").read()
    want = pattern(args.bytes)
    if data != want:
        return (f"ttyS1 carried {len(data)} bytes, want {len(want)}; first difference "
                f"at offset {first_difference(data, want)}")
    print(f"serial_io: tx {len(data)} bytes arrived in order")
    return None


def run_rx(args, qargs, qr, work):
    path = os.path.join(work, "ttyS1.sock")
    cmd = qr.qemu_cmd(qargs, "tcg", args.log) + [
        "-chardev", f"socket,id=s1,path={path},server=on,wait=off",
        "-serial", "chardev:s1"]
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    deadline = time.monotonic() + args.timeout
    xoffs = 0
    try:
        if not wait_log(proc, args.log, r"^serial_io: rx ready", deadline):
            return f"the guest did not get ready ({bad_log(log_text(args.log)) or 'time-out'})"
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        s.setblocking(False)
        data = pattern(args.bytes)
        sent, stopped = 0, False

        def flow():
            """Takes in the guest's flow-control characters: whether it holds the sender off."""
            nonlocal xoffs, stopped
            try:
                for b in s.recv(4096):
                    if b == XOFF:
                        stopped = True
                        xoffs += 1
                    elif b == XON:
                        stopped = False
            except BlockingIOError:
                pass
            return stopped

        while sent < len(data) and time.monotonic() < deadline:
            if flow():
                time.sleep(0.01)
                continue
            try:
                sent += s.send(data[sent:sent + 256])
            except BlockingIOError:
                time.sleep(0.001)
        # The socket takes most of the data at once, long before the guest
        # has read it: its XOFFs come while the rest is still on the way.
        m = wait_log(proc, args.log, r"^serial_io: rx (\d+) ok|^serial_io: rx differs.*|"
                     r"^serial_io: read failed.*", deadline, idle=flow)
        s.close()
    finally:
        proc.kill()
        proc.wait()
    if not m or not m.group(0).endswith(" ok"):
        text = log_text(args.log)
        return f"the guest did not read the pattern: {m.group(0) if m else bad_log(text) or 'time-out'}"
    if xoffs == 0:
        return "the guest read everything but never sent XOFF: the reader was not throttled"
    print(f"serial_io: rx {args.bytes} bytes read in order, {xoffs} XOFF seen")
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--initrd", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--mode", choices=["tx", "rx"], required=True)
    ap.add_argument("--bytes", type=int, required=True)
    ap.add_argument("--pause-ms", type=int, default=20)
    ap.add_argument("--timeout", type=int, default=600)
    args = ap.parse_args()

    qr = load_qemu_run()
    run_args = argparse.Namespace(
        kernel=args.kernel, initrd=args.initrd, smp=1, mem="256M", icount=False, qemu_arg=[],
        append=(f"earlyprintk=serial console=ttyS0 panic=-1 "
                f"serial_io={args.mode},{args.bytes},{args.pause_ms}"))
    if os.path.exists(args.log):
        os.unlink(args.log)
    with tempfile.TemporaryDirectory() as work:
        run = run_tx if args.mode == "tx" else run_rx
        problem = run(args, run_args, qr, work)
    bad = bad_log(log_text(args.log))
    if problem is None and bad:
        problem = f"the log shows /{bad}/"
    if problem:
        print(f"FAIL: {problem} (log: {args.log})")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
