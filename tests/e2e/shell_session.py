#!/usr/bin/env python3
"""Type into the busybox shell of the run command's system, over the serial line.

Boots kernimg with the initramfs ./run.sh uses, its serial port on this
program's pipes, waits for the shell's prompt and types commands one
character at a time, as a person would: a command line edited with
backspace (the shell's own line editing on a raw terminal), a `read` that
takes a line edited with backspace and the kill character (the console's
canonical line discipline), and a command whose output shows the applet
links. Each step must show its expected output before a time-out. The
whole conversation is written to the log.

  shell_session.py --kernel KERNIMG --initrd IMAGE --log LOG [--timeout S]
"""
import argparse
import os
import re
import select
import subprocess
import sys
import time

# The prompt ends what the console printed, or only kernel messages that
# came out right after it (the shell waits for input either way); on a
# terminal the shell's line editing may ask for the cursor position
# (ESC [6n) first.
PROMPT = re.compile(rb"[#$] (\x1b\[6n)?(\[ *[0-9]+\.[0-9]+\] [^\n]*\n)*$")

# A kernel message the console printed into the conversation, at any column
# (the console and the shell share the serial port).
KMSG = re.compile(rb"\[ *[0-9]+\.[0-9]+\] [^\n]*\n")

# (what to type, regex its output must show). "\x7f" is the erase key,
# "\x15" (Ctrl-U) the kill key.
STEPS = [
    ("echo $((6 * 7))ab\x7fc\r", rb"42ac\r?\n"),
    ("read v; echo got:$v\r", None),
    ("hello\x7f\x7fXY\r", rb"got:helXY\r?\n"),
    ("read w; echo got:$w\r", None),
    ("wrong\x15right\r", rb"got:right\r?\n"),
    ("ls -l /bin/sh\r", rb"/bin/sh -> busybox"),
    ("echo $HOME $TERM; tty\r", rb"/ varno\r?\n/dev/(console|ttyS0)"),
]


def kernel_faults(buf):
    """What the kernel reported of its own faults in the conversation."""
    return [f"{bad.decode()} in the log"
            for bad in (rb"Kernel panic", rb"\bOops\b", rb"WARNING: ") if re.search(bad, buf)]


def report(failures, log):
    """Prints the failures and where the log is; the exit status."""
    for f in failures:
        print(f"FAIL: {f}")
    print(f"log: {log}")
    return 1 if failures else 0


# The panic of the boot tick check when the host starved the emulator of
# time during its window: it comes before anything of a test runs.
STARVED_TICK_CHECK = b"IO-APIC + timer doesn't work!"


def note_starved_retry(log):
    """Keeps a starved boot's log beside the next one's and says so, as
    tools/qemu_run.py does: printed, and recorded in "<log>.retried"."""
    why = f"boot tick check starved by the host; first log {log}.starved"
    os.replace(log, log + ".starved")
    print(f"RETRY: {why}")
    with open(log + ".retried", "a") as f:
        f.write(why + "\n")


def run_booted(cmd, log, body, without_kernel_messages=False):
    """Boots cmd in a Session that writes the file log, and returns the
    failures of body(session) with the kernel's own faults. A boot whose tick
    check the host starved is booted once more. without_kernel_messages: the
    session's searches see the conversation with the kernel's messages taken
    out (the log keeps them)."""
    if os.path.exists(log + ".retried"):
        os.remove(log + ".retried")
    for attempt in range(2):
        with open(log, "wb") as f:
            s = Session(cmd, f, without_kernel_messages)
            try:
                failures = body(s)
                failures += kernel_faults(s.buf)
            finally:
                s.close()
        if attempt == 0 and failures and STARVED_TICK_CHECK in s.buf:
            note_starved_retry(log)
            continue
        return failures


class Session:
    def __init__(self, cmd, log, without_kernel_messages=False):
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.buf = b""
        self.log = log
        self.without_kernel_messages = without_kernel_messages

    def read_until(self, rx, start, timeout):
        """Waits for rx in the conversation from start on (with the kernel's
        messages taken out when the session was made so: start and the
        match's positions then count in that text)."""
        deadline = time.monotonic() + timeout
        while True:
            m = rx.search(KMSG.sub(b"", self.buf) if self.without_kernel_messages else self.buf, start)
            if m:
                return m
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                return None
            r, _, _ = select.select([self.proc.stdout], [], [], min(left, 0.5))
            if r:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    return None
                self.buf += chunk
                self.log.write(chunk)
                self.log.flush()

    def type(self, text):
        for ch in text.encode():
            self.proc.stdin.write(bytes([ch]))
            self.proc.stdin.flush()
            time.sleep(0.02)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--initrd", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--timeout", type=float, default=60)
    args = ap.parse_args()

    cmd = ["qemu-system-x86_64", "-m", "512M", "-smp", "1", "-accel", "tcg", "-cpu", "max",
           "-kernel", args.kernel, "-initrd", args.initrd,
           "-append", "earlyprintk=serial console=ttyS0 panic=-1",
           "-display", "none", "-monitor", "none", "-serial", "stdio", "-no-reboot"]
    os.makedirs(os.path.dirname(os.path.abspath(args.log)), exist_ok=True)
    def body(s):
        failures = []
        m = s.read_until(PROMPT, 0, args.timeout)
        if not m:
            failures.append("no shell prompt")
        pos = m.end() if m else 0
        for text, want in STEPS if m else []:
            s.type(text)
            if want is None:
                # A line for a command that waits for input: let it start.
                time.sleep(0.5)
                continue
            m = s.read_until(re.compile(want), pos, args.timeout)
            if not m:
                failures.append(f"typed {text!r}: no {want!r} in the output")
                break
            pos = m.end()
            if not s.read_until(PROMPT, pos, args.timeout):
                failures.append(f"typed {text!r}: no prompt after it")
                break
        return failures
    # A kernel message may land inside a line the shell prints.
    failures = run_booted(cmd, args.log, body, without_kernel_messages=True)
    return report(failures, args.log)


if __name__ == "__main__":
    sys.exit(main())
