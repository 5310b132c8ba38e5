#!/usr/bin/env python3
"""Use the run command's shell on the serial terminal as a person would.

Boots kernimg with the initramfs ./run.sh uses, its first serial port on
this program's pipes, and types into the busybox shell that /init starts on
ttyS0 as its controlling terminal: a command line with typos put right by
backspace and Ctrl-U (the shell's editing), a line for `read` edited the
same way (the terminal's canonical mode), ^C on a typed line and on
a sleep (the shell lives on), ^Z on a looping job, `jobs` and `fg`, busybox
`vi` editing and saving a file with the cursor keys (raw mode, keys as
escape sequences), and `stty -a` before and after vi. Each step must show
its expected output before a time-out; the conversation goes to the log.
Keys that depend on the state of the terminal wait for output showing that
state (the shell's output before `read`, vi's mode on its status line, a
prompt after ^C), never for a fixed time: a loaded host may take seconds
for any step. Kernel messages the console prints into the conversation are
left out of what the steps look for.

  shell_jobctl.py --kernel KERNIMG --initrd IMAGE --log LOG [--timeout S] [--boot-timeout S]
  shell_jobctl.py --local --log LOG    (the same steps against the host's
                                        busybox sh on a host pty: checks the
                                        script itself)
"""
import argparse
import fcntl
import os
import pty
import re
import select
import subprocess
import sys
import termios
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from shell_session import KMSG, PROMPT, STARVED_TICK_CHECK, kernel_faults, note_starved_retry, report  # noqa: E402

ESC = "\x1b"
UP, DOWN, RIGHT, LEFT = ESC + "[A", ESC + "[B", ESC + "[C", ESC + "[D"
CTRL_C, CTRL_U, CTRL_Z, ERASE = "\x03", "\x15", "\x1a", "\x7f"


class Key(str):
    """A key whose bytes go out in one write (a cursor key's escape sequence)."""


class Signal(str):
    """A signal key for the foreground job, sent again (after a Ctrl-U for the
    line editor, in case the first one reached it) until the output shows
    `until`: typed while the shell has not yet made the job the terminal's
    foreground group, it reaches the shell instead, which ignores it."""

    def __new__(cls, key, until, every=8.0):
        obj = super().__new__(cls, key)
        obj.until, obj.every = re.compile(until, re.S), every
        return obj


# The job of the ^Z steps: it loops on short sleeps and says when it is continued.
JOB = "sh -c 'trap \"echo continued\" CONT; echo running; while sleep 1; do :; done'"
STOPPED = rb"\[1\]\+ +Stopped[^\n]*while sleep 1"

# Steps: (keys, regex the output must show after them, wait for a prompt
# afterwards). Keys are a list of plain text (typed a byte at a time), Key
# and Signal items. The regex is searched from the end of the previous
# match.
def steps(tty):
    return [
    # The shell's terminal is the serial line, and it is the controlling one.
    (["tty; (: </dev/tty) 2>/dev/null && echo ctty:ok\r"], tty + rb"\r?\nctty:ok\r?\n", True),
    # The shell's own line editing: a typo erased, then the whole line killed.
    (["ecjo\x7f\x7fho typo" + CTRL_U + "echo fixed:$((6 * 7))\r"], rb"fixed:42\r?\n", True),
    # The terminal's canonical mode (read gets a cooked line). The shell's
    # line editor gives the terminal back before it runs the line: once the
    # echo has printed, what is typed is edited by the terminal.
    (["echo read-ready; read v; echo got:[$v]\r"], rb"\nread-ready\r?\n", False),
    (["wrong" + CTRL_U + "abx" + ERASE + "cd\r"], rb"got:\[abcd\]\r?\n", True),
    # ^C on a typed line drops it; the next line runs.
    (["echo never-ran", CTRL_C], None, True),
    (["echo after:interrupt\r"], rb"after:interrupt\r?\n", True),
    # ^C ends the foreground job with SIGINT; the shell survives. A job's
    # "running" comes after the shell made it the foreground group: a key
    # typed before would signal the shell instead.
    (["(echo running; exec sleep 100)\r"], rb"\nrunning\r?\n", False),
    ([Signal(CTRL_C, PROMPT.pattern)], None, True),
    (["echo alive:$?\r"], rb"alive:130\r?\n", True),
    # ^Z stops a job; jobs lists it; fg resumes it in the foreground (it says
    # "continued" then, after the shell gave it the terminal); ^C ends it.
    ([JOB + "\r"], rb"\nrunning\r?\n", False),
    ([Signal(CTRL_Z, STOPPED)], None, True),
    (["jobs\r"], STOPPED, True),
    (["fg\r"], rb"\ncontinued\r?\n", False),
    ([Signal(CTRL_C, PROMPT.pattern)], None, True),
    (["echo fg-status:$?; jobs; echo jobs-end\r"], rb"fg-status:130\r?\njobs-end\r?\n", True),
    # The settings the terminal starts with.
    (["stty -a\r"], rb"speed 9600 baud.*intr = \^C; quit = \^\\; erase = \^\?; kill = \^U; "
     rb"eof = \^D;.*susp = \^Z;.*" + rb".*".join(rb"(?<![-\w])" + f + rb"\b" for f in
     (rb"cs8", rb"cread", rb"icrnl", rb"ixon", rb"opost", rb"onlcr", rb"isig icanon iexten echo echoe echok")),
     True),
    # vi in raw mode: insert, leave insert mode, cursor keys, delete, open a
    # line, go back up and append, write and quit. Typing starts once vi has
    # drawn its screen (the alternate screen and the "~" of empty lines);
    # each change of mode waits for vi's status line to show it ("I" insert,
    # "-" command), so that a lone ESC is never read together with the next
    # key as one escape sequence.
    (["vi /tmp/note.txt\r"], rb"\x1b\[\?1049h[^~]*~", False),
    (["i"], vi_status(b"I", rb"1/1"), False),
    (["hello world", ESC], vi_status(b"-", rb"\[Modified\] 1/1"), False),
    ([Key(LEFT), Key(LEFT), Key(LEFT), Key(LEFT), Key(LEFT), "x", "o"],
     vi_status(b"I", rb"\[Modified\] 2/2"), False),
    (["second", ESC], vi_status(b"-", rb"\[Modified\] 2/2"), False),
    ([Key(UP), "A"], vi_status(b"I", rb"\[Modified\] 1/2"), False),
    (["!", ESC], vi_status(b"-", rb"\[Modified\] 1/2"), False),
    ([":wq\r"], rb"\x1b\[\?1049l", True),
    (["cat /tmp/note.txt\r"], rb"\nhelloworld!\r?\nsecond\r?\n", True),
    ]


def vi_status(mode, rest):
    """vi's status line in a mode ("I" or "-") for /tmp/note.txt."""
    return rb"\x1b\[K" + re.escape(mode) + rb" /tmp/note\.txt " + rest


class Session:
    def __init__(self, cmd, log, local):
        self.buf = b""
        self.text = b""
        self.log = log
        if local:
            # The host's busybox sh on a pty of its own, as its controlling
            # terminal (a new session, its speed set like the serial line's).
            master, slave = pty.openpty()
            subprocess.run(["stty", "9600"], stdin=slave, check=True)
            self.proc = subprocess.Popen(cmd, stdin=slave, stdout=slave, stderr=slave,
                                         preexec_fn=self.take_terminal,
                                         env={"PATH": "/usr/bin:/bin", "PS1": "# ", "HOME": "/",
                                              "TERM": "varno"})
            os.close(slave)
            self.rfd = self.wfd = master
        else:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT)
            self.rfd, self.wfd = self.proc.stdout.fileno(), self.proc.stdin.fileno()

    @staticmethod
    def take_terminal():
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    def read_until(self, rx, start, timeout):
        """Waits for rx in the conversation (self.text: the output without
        kernel messages) from start on."""
        deadline = time.monotonic() + timeout
        while True:
            self.text = KMSG.sub(b"", self.buf)
            m = rx.search(self.text, start)
            if m:
                return m
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                return None
            r, _, _ = select.select([self.rfd], [], [], min(left, 0.5))
            if r:
                try:
                    chunk = os.read(self.rfd, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    return None
                self.buf += chunk
                self.log.write(chunk)
                self.log.flush()

    def drain(self, seconds):
        """Collect output for a while (nothing to wait for)."""
        self.read_until(re.compile(rb"(?!)"), 0, seconds)

    def send(self, keys, pos, timeout):
        """Types keys; a Signal is repeated until its output shows after pos.
        False when it never did."""
        for k in keys:
            if isinstance(k, Signal):
                deadline = time.monotonic() + timeout
                while True:
                    os.write(self.wfd, k.encode())
                    if self.read_until(k.until, pos, k.every):
                        break
                    if time.monotonic() >= deadline:
                        return False
                    os.write(self.wfd, CTRL_U.encode())
                    self.drain(0.5)
            elif isinstance(k, Key):
                os.write(self.wfd, k.encode())
                self.drain(0.1)
            else:
                for ch in k.encode():
                    os.write(self.wfd, bytes([ch]))
                    self.drain(0.02)
        return True

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


def run(s, timeout, boot_timeout, tty):
    failures = []
    m = s.read_until(PROMPT, 0, boot_timeout)
    if not m:
        return ["no shell prompt"]
    pos = m.end()
    for keys, want, prompt in steps(tty):
        if not s.send(keys, pos, timeout):
            failures.append(f"typed {keys!r}: the signal key never took effect")
            break
        if want is not None:
            m = s.read_until(re.compile(want, re.S), pos, timeout)
            if not m:
                failures.append(f"typed {keys!r}: no {want!r} in the output")
                break
            pos = m.end()
        if prompt:
            m = s.read_until(PROMPT, pos, timeout)
            if not m:
                failures.append(f"typed {keys!r}: no prompt after it")
                break
            pos = m.end()
    # vi must give the terminal back as it found it.
    if not failures:
        s.send(["stty -a\r"], pos, timeout)
        m = s.read_until(PROMPT, pos, timeout)
        stty = re.findall(rb"stty -a\r?\n(speed .*?)\r?\n[^\n]*?[#$] ", s.text, re.S)
        if len(stty) != 2 or stty[0] != stty[1]:
            failures.append(f"stty -a differs after vi: {stty!r}")
    return failures


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kernel")
    ap.add_argument("--initrd")
    ap.add_argument("--log", required=True)
    ap.add_argument("--timeout", type=float, default=60, help="seconds for each step")
    ap.add_argument("--boot-timeout", type=float, default=300, help="seconds for the first prompt")
    ap.add_argument("--local", action="store_true")
    args = ap.parse_args()

    if args.local:
        cmd = ["busybox", "sh", "-i"]
    else:
        if not args.kernel or not args.initrd:
            ap.error("--kernel and --initrd are needed")
        cmd = ["qemu-system-x86_64", "-m", "512M", "-smp", "1", "-accel", "tcg", "-cpu", "max",
               "-kernel", args.kernel, "-initrd", args.initrd,
               "-append", "earlyprintk=serial console=ttyS0 panic=-1",
               "-display", "none", "-monitor", "none", "-serial", "stdio", "-no-reboot"]
    os.makedirs(os.path.dirname(os.path.abspath(args.log)), exist_ok=True)
    tty = rb"/dev/pts/[0-9]+" if args.local else rb"/dev/ttyS0"
    for attempt in range(2):
        with open(args.log, "wb") as log:
            s = Session(cmd, log, args.local)
            try:
                failures = run(s, args.timeout, args.boot_timeout, tty)
                failures += kernel_faults(s.buf)
            finally:
                s.close()
        # A boot whose timer check was starved of host CPU panics before the
        # shell starts; like tools/qemu_run.py, boot once more and say so.
        if attempt == 0 and failures and STARVED_TICK_CHECK in s.buf and not PROMPT.search(s.text):
            note_starved_retry(args.log)
            continue
        break
    return report(failures, args.log)


if __name__ == "__main__":
    sys.exit(main())
