#!/usr/bin/env python3
"""Run a software TPM (Debian's swtpm) beside a boot.

    swtpm_serve.py [--tpm2] -- COMMAND ARG...

Starts `swtpm socket` with its state in a fresh temporary directory and its
control channel on a Unix socket there, then runs COMMAND with every
"@SWTPM_SOCK@" in its arguments replaced by that socket's path, for QEMU's
`-chardev socket,id=chrtpm,path=@SWTPM_SOCK@ -tpmdev emulator,...`. The TPM
speaks 2.0 with --tpm2, else 1.2. When the command ends the TPM is stopped
and the directory removed; the command's exit status is this program's.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tpm2", action="store_true")
    ap.add_argument("command", nargs=argparse.REMAINDER)
    args = ap.parse_args()
    cmd = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not cmd:
        ap.error("no command")
    swtpm = shutil.which("swtpm")
    if not swtpm:
        print("swtpm_serve: swtpm is missing (scripts/install-deps.sh installs it)", flush=True)
        return 1

    root = tempfile.mkdtemp(prefix="swtpm_serve.")
    try:
        sock = os.path.join(root, "ctrl")
        argv = [swtpm, "socket", "--tpmstate", f"dir={root}", "--ctrl", f"type=unixio,path={sock}",
                "--log", f"file={os.path.join(root, 'log')}", "--terminate"]
        if args.tpm2:
            argv.append("--tpm2")
        tpm = subprocess.Popen(argv, stdin=subprocess.DEVNULL)
        try:
            # QEMU connects at start: the socket must be there first.
            deadline = time.monotonic() + 10
            while not os.path.exists(sock):
                if tpm.poll() is not None or time.monotonic() > deadline:
                    print(f"swtpm_serve: swtpm did not start (status {tpm.poll()})", flush=True)
                    return 1
                time.sleep(0.02)
            print(f"swtpm_serve: TPM {'2.0' if args.tpm2 else '1.2'} on {sock}", flush=True)
            status = subprocess.call([a.replace("@SWTPM_SOCK@", sock) for a in cmd])
        finally:
            if tpm.poll() is None:
                tpm.terminate()
                try:
                    tpm.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    tpm.kill()
                    tpm.wait()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
