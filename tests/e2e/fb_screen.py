#!/usr/bin/env python3
"""A user program draws on /dev/fb0 and QEMU's screen shows it.

Boots kernimg with "vga=0x318" (a VESA mode with a linear frame buffer,
which the VESA frame-buffer driver takes over) and an initramfs whose init
runs tests/user/fb_dev.c with a colour: besides its checks, the program
fills the left half of the screen with the colour and the right half with
its complement through its mapping of /dev/fb0. Once it reports, QEMU's
monitor saves the screen (screendump, PPM); the pixels on both halves must
have the two colours. The picture is kept beside the log as a PNG.

  fb_screen.py --kernel KERNIMG --initrd IMAGE --log LOG [--timeout S]
"""
import argparse
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qemu_monitor import Monitor, read_ppm, write_png  # noqa: E402
from shell_session import report, run_booted  # noqa: E402

DRAWN = re.compile(rb"E2E: fb screen drawn")
COLOR = 0xFF0000          # red in the 8:8:8 layout the VESA mode has
LEFT = (255, 0, 0)
RIGHT = (0, 255, 255)     # the complement


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kernel", required=True)
    ap.add_argument("--initrd", required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--timeout", type=float, default=120)
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="fb_screen.")
    sock = os.path.join(tmp, "monitor")
    ppm = os.path.join(tmp, "screen.ppm")
    png = os.path.splitext(os.path.abspath(args.log))[0] + ".png"
    cmd = ["qemu-system-x86_64", "-m", "256M", "-smp", "1", "-accel", "tcg", "-cpu", "max",
           "-kernel", args.kernel, "-initrd", args.initrd,
           "-append", f"earlyprintk=serial console=ttyS0 panic=-1 vga=0x318 fbcolor={COLOR:#x}",
           "-display", "none", "-monitor", f"unix:{sock},server,nowait",
           "-serial", "stdio", "-no-reboot"]
    os.makedirs(os.path.dirname(os.path.abspath(args.log)), exist_ok=True)
    def body(s):
        failures = []
        if not s.read_until(DRAWN, 0, args.timeout):
            failures.append("the program did not report its drawing")
        else:
            with Monitor(sock) as mon:
                mon.cmd(f"screendump {ppm}")
            w, h, rgb = read_ppm(ppm)
            write_png(png, w, h, rgb)
            s.log.write(f"\nscreendump: {w}x{h}, kept as {png}\n".encode())
            if (w, h) != (1024, 768):
                failures.append(f"screen is {w}x{h}, not 1024x768")
            else:
                for x, y, want in ((10, 10, LEFT), (300, 400, LEFT), (511, 767, LEFT),
                                   (512, 0, RIGHT), (900, 700, RIGHT), (1023, 767, RIGHT)):
                    got = tuple(rgb[(y * w + x) * 3:(y * w + x) * 3 + 3])
                    if got != want:
                        failures.append(f"pixel ({x},{y}) is {got}, not {want}")
        if re.search(rb"FAIL", s.buf):
            failures.append("the program reported a failure")
        return failures
    failures = run_booted(cmd, args.log, body)
    return report(failures, args.log)


if __name__ == "__main__":
    sys.exit(main())
