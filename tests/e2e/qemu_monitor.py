"""QEMU's human monitor for the tests that drive the machine from outside.

Monitor talks to the monitor on a Unix socket (QEMU started with
"-monitor unix:PATH,server=on,wait=off"): one command at a time, each
answered before the next goes out. run_answering boots QEMU and sends
monitor commands when the serial log shows given markers. read_ppm and
write_png turn a "screendump" into pixels and keep a PNG for people.
"""
import os
import re
import select
import socket
import struct
import subprocess
import sys
import time
import zlib

from shell_session import STARVED_TICK_CHECK, note_starved_retry

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from qemu_run import processor_state  # noqa: E402

# QEMU key names of the characters that are not their own key name.
KEYS = {" ": "spc", "-": "minus", "$": "shift-4", "(": "shift-9", ")": "shift-0", "*": "shift-8",
        "+": "shift-equal", "=": "equal", "\n": "ret", ".": "dot", "/": "slash", ">": "shift-dot",
        "_": "shift-minus", ";": "semicolon"}

FAULTS = [rb"Kernel panic", rb"\bOops\b", rb"WARNING: ", rb"kernel BUG at"]


def keyname(ch):
    """The sendkey name that types the character."""
    if ch.isalnum() and ch.islower() or ch.isdigit():
        return ch
    return KEYS[ch]


class Monitor:
    """The human monitor over a Unix socket: one command, its answer."""

    def __init__(self, path, timeout=20):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)
        self.sock.settimeout(timeout)
        self._until_prompt()

    def _until_prompt(self):
        buf = b""
        while not buf.endswith(b"(qemu) "):
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError("monitor closed")
            buf += chunk
        return buf

    def cmd(self, line):
        """Sends one command; what the monitor answered before its next prompt."""
        self.sock.sendall(line.encode() + b"\n")
        return self._until_prompt().decode(errors="replace")

    def send(self, commands, pause=0.3):
        """Sends the commands one at a time, pausing after each for the guest to take it in."""
        for c in commands:
            self.cmd(c)
            time.sleep(pause)

    def type(self, text):
        for ch in text:
            self.cmd(f"sendkey {keyname(ch)}")
            time.sleep(0.05)

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def send(path, commands, pause=0.3):
    """Connects to the monitor at path and sends the commands."""
    with Monitor(path) as mon:
        mon.send(commands, pause)


def run_answering(cmd, answers, end, timeout, log):
    """Runs QEMU (cmd, its serial line on standard output) until end shows in
    the log or timeout seconds pass; each (marker, commands) of answers is
    sent to the monitor at monitor_path(cmd) once, half a second after its
    marker first shows (for the guest to reach its wait). The log is written
    to the file log; returns (log bytes, the indices of the answers sent).
    A boot whose tick check the host starved is run a second time; the
    retry is printed and recorded beside the log."""
    if os.path.exists(log + ".retried"):
        os.remove(log + ".retried")
    buf, answered = run_answering_once(cmd, answers, end, timeout, log)
    if STARVED_TICK_CHECK in buf and not answered:
        note_starved_retry(log)
        buf, answered = run_answering_once(cmd, answers, end, timeout, log)
    return buf, answered


def run_answering_once(cmd, answers, end, timeout, log):
    path = monitor_path(cmd)
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    buf = b""
    answered = set()
    deadline = time.time() + timeout
    said = b""
    try:
        while time.time() < deadline and end not in buf and end not in said:
            r, _, _ = select.select([proc.stdout], [], [], 0.5)
            if r:
                data = os.read(proc.stdout.fileno(), 65536)
                if not data:
                    break
                buf += data
                # The console may print a kernel line into the middle of a
                # marker; the recent output is enough to find what just came.
                said = without_kernel_lines(buf[-65536:])
            for i, (marker, commands) in enumerate(answers):
                if i not in answered and (marker in buf or marker in said):
                    answered.add(i)
                    time.sleep(0.5)
                    send(path, commands)
        # A machine that never got to its end: where its processors are, for the log.
        if end not in buf and end not in said and proc.poll() is None:
            buf += processor_state(path, cmd[cmd.index("-kernel") + 1]).encode()
    finally:
        proc.kill()
        proc.wait()
        os.makedirs(os.path.dirname(os.path.abspath(log)), exist_ok=True)
        with open(log, "wb") as f:
            f.write(buf)
    return buf, answered


def monitor_path(cmd):
    """The socket path of the "-monitor unix:PATH,..." option in a QEMU command line."""
    spec = cmd[cmd.index("-monitor") + 1]
    return spec.split(":", 1)[1].split(",", 1)[0]


def without_kernel_lines(buf):
    """The log without the kernel's own lines, which the console may print into
    the middle of a line a program is writing."""
    return re.sub(rb"\[ *\d+\.\d+\] [^\r\n]*\r?\n", b"", buf)


def faults(buf):
    """The kernel's own fault reports in a log."""
    return [f"{bad.decode()} in the log" for bad in FAULTS if re.search(bad, buf)]


def read_ppm(path):
    """(width, height, RGB bytes) of a binary PPM with 8-bit samples."""
    with open(path, "rb") as f:
        data = f.read()
    m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
    if not m:
        raise ValueError(f"{path}: not a binary PPM")
    w, h, maxval = (int(x) for x in m.groups())
    if maxval != 255:
        raise ValueError(f"{path}: PPM maximum {maxval}")
    return w, h, data[m.end():m.end() + w * h * 3]


def write_png(path, w, h, rgb):
    """The picture as an 8-bit RGB PNG (no filter), for people to look at."""
    rows = b"".join(b"\0" + rgb[y * w * 3:(y + 1) * w * 3] for y in range(h))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows, 6)))
        f.write(chunk(b"IEND", b""))
