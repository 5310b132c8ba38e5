#!/usr/bin/env python3
"""Prints the wall seconds each shared-boot test's suites took, for
tests/qemu/ktest_seconds.txt (which shares the suites out among boots).

    ktest_seconds.py BUILD_DIR > tests/qemu/ktest_seconds.txt
    ktest_seconds.py --boots BUILD_DIR > tests/qemu/boot_seconds.txt

With --boots it prints the wall seconds of the QEMU tests that boot a
machine of their own (from the last run's JUnit file, build/test-results.xml),
the ones of 5 seconds or more: CTest starts the longest first.

Reads the CTest list of the build's QEMU tests and the "<log>.json" records
of the shared boots of its last run (qemu_run.py --batch-boot). A suite's
time runs from its first line to the next suite's first line, the last one's
to the end of the boot.
"""
import json
import math
import subprocess
import sys
import xml.etree.ElementTree as ET


def boot_seconds(build):
    listing = json.loads(subprocess.run(
        ["ctest", "--test-dir", build, "-L", "qemu", "--show-only=json-v1"],
        check=True, capture_output=True, text=True).stdout)
    own = {t["name"] for t in listing["tests"]
           if "--judge" not in t.get("command", []) and not t["name"].startswith("qemu.kboot.")}
    root = ET.parse(f"{build}/test-results.xml").getroot()
    print("# <test name> <wall seconds of its own boot>, from tools/ktest_seconds.py --boots")
    for case in sorted(root.iter("testcase"), key=lambda c: c.get("name", "")):
        name = case.get("name", "")
        took = float(case.get("time", "0"))
        if name in own and took >= 5:
            print(f"{name} {math.ceil(took)}")
    return 0


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--boots":
        return boot_seconds(sys.argv[2])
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
