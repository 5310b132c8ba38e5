#!/usr/bin/env python3
"""The PC's screen and keyboard of the run command's system, driven headless.

Boots kernimg with the initramfs ./run.sh uses, kernel messages on the
virtual console and the serial line ("console=tty0 console=ttyS0"), the
serial port on this program's pipes and QEMU's monitor on a socket. Keys go
in through the monitor's `sendkey`, as the keyboard would send them; what the
consoles show is read back over the serial shell from /dev/vcsa1 and
/dev/vcsa2 (cell by cell), and the screen itself is saved with the monitor's
`screendump` (a PPM, kept as a PNG beside the log) and compared with those
cells: a cell shows lit pixels exactly when it holds a visible character.

Steps: a command typed on tty1 runs in its shell and its output is on the
screen; Alt+F2 switches to tty2 (/sys/class/tty/tty0/active), which has a
shell of its own; Alt+F1 comes back; Alt+SysRq+h prints the help line,
Alt+SysRq+t the task states and Alt+SysRq+s syncs.

  vt_screen.py --kernel KERNIMG --initrd IMAGE --log LOG [--timeout S]
"""
import argparse
import collections
import os
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qemu_monitor import Monitor, read_ppm, write_png  # noqa: E402
from shell_session import PROMPT, report, run_booted  # noqa: E402

class Screen:
    """A console's cells as /dev/vcsaN gives them: rows, columns, cursor, (char, attr) pairs."""

    def __init__(self, raw):
        self.rows, self.cols, self.x, self.y = raw[0], raw[1], raw[2], raw[3]
        cells = raw[4:4 + 2 * self.rows * self.cols]
        self.chars = [bytes(cells[2 * (r * self.cols + c)] for c in range(self.cols))
                      for r in range(self.rows)]
        self.lines = [row.decode("latin-1").rstrip() for row in self.chars]

    def find(self, rx):
        for i, line in enumerate(self.lines):
            if re.search(rx, line):
                return i
        return None


class VtTest:
    def __init__(self, session, monitor, timeout, logdir, logbase):
        self.s, self.mon, self.timeout = session, monitor, timeout
        self.logdir, self.logbase = logdir, logbase
        self.failures = []
        self.pos = 0
        self.tag = 0

    def shell(self, command, want, timeout=None):
        """Runs a command in the serial shell; the match of want in its output, or None."""
        self.s.type(command + "\r")
        rx = want if hasattr(want, "search") else re.compile(want)
        m = self.s.read_until(rx, self.pos, timeout or self.timeout)
        if not m:
            return None
        self.pos = m.end()
        p = self.s.read_until(PROMPT, self.pos, self.timeout)
        if p:
            self.pos = p.end()
        return m

    def vcsa(self, n):
        """The cells of console n, read over the serial shell."""
        self.tag += 1
        # The markers are computed by the shell, so the echoed command line never matches.
        m = self.shell(f"echo B$((1+{self.tag}));od -An -v -tx1 /dev/vcsa{n};echo E$((2+{self.tag}))",
                       re.compile(rb"\nB%d\r?\n(.*?)\nE%d\r?\n" % (1 + self.tag, 2 + self.tag), re.S))
        if not m:
            return None
        raw = bytes(int(tok, 16) for tok in re.findall(rb"\b[0-9a-f]{2}\b", m.group(1)))
        if len(raw) < 4 or len(raw) < 4 + 2 * raw[0] * raw[1]:
            return None
        return Screen(raw)

    def wait_screen(self, n, rx, what):
        deadline = time.monotonic() + self.timeout
        while time.monotonic() < deadline:
            scr = self.vcsa(n)
            if scr and scr.find(rx) is not None:
                return scr
            time.sleep(1)
        self.failures.append(f"tty{n}: {what}: no line matching {rx!r} on the screen")
        return None

    def screendump_matches(self, n, name, patterns):
        """Saves the screen of console n (in front); each cell of the rows matching the patterns
        is lit exactly when it holds a glyph. Kernel messages may scroll the screen meanwhile:
        the cells are read before and after the dump, and a changed screen is tried again."""
        for _ in range(3):
            before = self.vcsa(n)
            ppm = os.path.join(self.logdir, f"{self.logbase}.{name}.ppm")
            self.mon.cmd(f"screendump {ppm}")
            after = self.vcsa(n)
            if before and after and before.lines == after.lines:
                break
        else:
            self.failures.append(f"screendump {name}: the screen kept changing")
            return
        scr = after
        try:
            w, h, rgb = read_ppm(ppm)
        except (OSError, ValueError) as e:
            self.failures.append(f"screendump {name}: {e}")
            return
        write_png(ppm[:-4] + ".png", w, h, rgb)
        os.unlink(ppm)
        if w % scr.cols or h % scr.rows:
            self.failures.append(f"screendump {name}: {w}x{h} is not a {scr.cols}x{scr.rows} text screen")
            return
        cw, ch = w // scr.cols, h // scr.rows
        counts = collections.Counter(rgb[i:i + 3] for i in range(0, len(rgb), 3 * 97))
        background = counts.most_common(1)[0][0]
        rows = [scr.find(p) for p in patterns]
        if None in rows:
            self.failures.append(f"screendump {name}: {patterns!r} not all on the screen")
            return
        for r in rows:
            for c in range(scr.cols):
                glyph = scr.chars[r][c] not in (0x00, 0x20, 0xff)
                lit = False
                for y in range(r * ch, (r + 1) * ch):
                    line = rgb[3 * (y * w + c * cw):3 * (y * w + (c + 1) * cw)]
                    if any(line[i:i + 3] != background for i in range(0, len(line), 3)):
                        lit = True
                        break
                if glyph != lit:
                    self.failures.append(f"screendump {name}: row {r} column {c} "
                                         f"({chr(scr.chars[r][c])!r}) is {'lit' if lit else 'dark'}")
                    return

    def run(self):
        m = self.s.read_until(PROMPT, 0, self.timeout)
        if not m:
            self.failures.append("no shell prompt on the serial line")
            return
        self.pos = m.end()
        # The boot log is on the screen; from here on kernel messages would only move the text.
        if not self.shell("dmesg -n 1; echo quiet-$((2*3))", rb"\nquiet-6\r?\n"):
            self.failures.append("serial shell: no answer")
            return

        # tty1: its shell's prompt, then a command typed on the keyboard.
        if not self.wait_screen(1, r"^/ #", "shell prompt"):
            return
        self.mon.type("echo vt-$((6*7))\n")
        scr = self.wait_screen(1, r"^vt-42$", "output of a typed command")
        if not scr:
            return
        typed = scr.find(r"echo vt-\$\(\(6\*7\)\)")
        if typed is None:
            self.failures.append("tty1: the typed command line is not on the screen")
        out = scr.find(r"^vt-42$")
        if scr.y != out + 1 or not scr.lines[scr.y].startswith("/ #"):
            self.failures.append(f"tty1: cursor at row {scr.y}, not on the prompt after the output")
        self.screendump_matches(1, "tty1", [r"echo vt-\$\(\(6\*7\)\)", r"^vt-42$"])

        # Alt+F2: tty2 in front, with its own shell.
        self.mon.cmd("sendkey alt-f2")
        if not self.shell("cat /sys/class/tty/tty0/active", rb"\ntty2\r?\n"):
            self.failures.append("Alt+F2 did not make tty2 the foreground console")
            return
        if not self.wait_screen(2, r"^/ #", "shell prompt"):
            return
        self.mon.type("echo two-$((1+1))\n")
        scr = self.wait_screen(2, r"^two-2$", "output of a typed command")
        if scr:
            self.screendump_matches(2, "tty2", [r"^two-2$"])
        self.mon.cmd("sendkey alt-f1")
        if not self.shell("cat /sys/class/tty/tty0/active", rb"\ntty1\r?\n"):
            self.failures.append("Alt+F1 did not bring tty1 back")

        # The system-request key; its actions print at the default level.
        if not self.shell("dmesg -n 7; echo loud-$((3*3))", rb"\nloud-9\r?\n"):
            self.failures.append("serial shell: no answer")
            return
        for key, want in (("h", rb"SysRq : HELP : loglevel\(0-9\) [^\n]*show-task-states\(t\)"),
                          ("t", rb"SysRq : Show State[\s\S]*\binit\b"),
                          ("s", rb"SysRq : Emergency Sync")):
            self.mon.cmd(f"sendkey alt-sysrq-{key}")
            if not self.s.read_until(re.compile(want), self.pos, self.timeout):
                self.failures.append(f"Alt+SysRq+{key}: no {want!r} in the log")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--initrd", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--timeout", type=float, default=60)
    args = ap.parse_args()

    logdir = os.path.dirname(os.path.abspath(args.log))
    os.makedirs(logdir, exist_ok=True)
    logbase = os.path.basename(args.log).rsplit(".log", 1)[0]
    with tempfile.TemporaryDirectory() as tmp:
        sock = os.path.join(tmp, "monitor")
        cmd = ["qemu-system-x86_64", "-m", "512M", "-smp", "1", "-accel", "tcg", "-cpu", "max",
               "-kernel", args.kernel, "-initrd", args.initrd,
               "-append", "earlyprintk=serial console=tty0 console=ttyS0 sysrq_always_enabled panic=-1",
               "-display", "none", "-monitor", f"unix:{sock},server=on,wait=off",
               "-serial", "stdio", "-no-reboot"]
        def body(s):
            t = VtTest(s, Monitor(sock, args.timeout), args.timeout, logdir, logbase)
            t.run()
            return t.failures
        failures = run_booted(cmd, args.log, body)
    return report(failures, args.log)


if __name__ == "__main__":
    sys.exit(main())
