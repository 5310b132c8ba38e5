#!/usr/bin/env python3
"""Prints the wall seconds each shared-boot test's suites took, for
tests/qemu/ktest_seconds.txt (which shares the suites out among boots).

    ktest_seconds.py BUILD_DIR > tests/qemu/ktest_seconds.txt

Reads the CTest list of the build's QEMU tests and the "<log>.json" records
of the shared boots of its last run (qemu_run.py --batch-boot). A suite's
time runs from its first line to the next suite's first line, the last one's
to the end of the boot.
"""
import json
import math
import subprocess
import sys


def main():
    build = sys.argv[1]
    listing = json.loads(subprocess.run(
        ["ctest", "--test-dir", build, "-L", "qemu", "--show-only=json-v1"],
        check=True, capture_output=True, text=True).stdout)
    seconds = {}
    for test in listing["tests"]:
        cmd = test.get("command", [])
        if "--judge" not in cmd:
            continue
        log = cmd[cmd.index("--log") + 1]
        suites = [cmd[i + 1] for i, a in enumerate(cmd) if a == "--suite"]
        try:
            with open(log + ".json") as f:
                boot = json.load(f)
        except OSError:
            continue
        starts = sorted(boot["suites"].items(), key=lambda kv: kv[1])
        took = {}
        for i, (name, at) in enumerate(starts):
            end = starts[i + 1][1] if i + 1 < len(starts) else boot["secs"]
            took[name] = end - at
        if all(s in took for s in suites):
            seconds[test["name"]] = sum(took[s] for s in suites)
    print("# <test name> <wall seconds of its suites in a shared boot>, from tools/ktest_seconds.py")
    for name in sorted(seconds):
        print(f"{name} {max(1, math.ceil(seconds[name]))}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
