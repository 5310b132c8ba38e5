#!/usr/bin/env python3
"""Runs boots of a build's QEMU tests many times and compares the verdicts
of their tests (and, with --same-log, the serial logs byte for byte): a
shared boot with the tests judged on its log, or a boot test of its own
(judged by its own run). Each run's log is kept as <log>.run<n>. For
repeatability checks by hand; not part of the test run.

    qemu_repeat.py BUILD_DIR BOOT_REGEX RUNS [-j JOBS] [--same-log]
"""
import argparse
import collections
import concurrent.futures
import hashlib
import json
import subprocess
import sys


def with_log(cmd, log):
    cmd = list(cmd)
    cmd[cmd.index("--log") + 1] = log
    if "--excerpt" in cmd:
        i = cmd.index("--excerpt")
        del cmd[i:i + 2]
    return cmd


def run(boot, judges, n):
    log = boot["log"] + f".run{n}"
    r = subprocess.run(with_log(boot["command"], log), capture_output=True, text=True)
    verdicts = {}
    if not judges:
        # A boot test of its own: the run is the verdict.
        verdicts[boot["name"]] = "pass" if r.returncode == 0 else \
            "FAIL " + " | ".join(l for l in r.stdout.splitlines() if l.startswith("FAIL"))
    for j in judges:
        r = subprocess.run(with_log(j["command"], log), capture_output=True, text=True)
        verdicts[j["name"]] = "pass" if r.returncode == 0 else \
            "FAIL " + " | ".join(l for l in r.stdout.splitlines() if l.startswith("FAIL"))
    digest = hashlib.md5(open(log, "rb").read()).hexdigest()
    return boot["name"], n, verdicts, digest


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("build")
    ap.add_argument("boots")
    ap.add_argument("runs", type=int)
    ap.add_argument("-j", type=int, default=4)
    ap.add_argument("--same-log", action="store_true")
    args = ap.parse_args()
    tests = json.loads(subprocess.run(
        ["ctest", "--test-dir", args.build, "-L", "qemu", "-R", args.boots, "--show-only=json-v1"],
        check=True, capture_output=True, text=True).stdout)["tests"]
    everything = json.loads(subprocess.run(
        ["ctest", "--test-dir", args.build, "-L", "qemu", "--show-only=json-v1"],
        check=True, capture_output=True, text=True).stdout)["tests"]
    boots = []
    for t in tests:
        if "--judge" in t["command"] or "--log" not in t["command"]:
            continue
        log = t["command"][t["command"].index("--log") + 1]
        if "--batch-boot" in t["command"]:
            judges = [j for j in everything if "--judge" in j["command"]
                      and j["command"][j["command"].index("--log") + 1] == log]
        else:
            judges = []
        boots.append(({"name": t["name"], "command": t["command"], "log": log}, judges))
    results = collections.defaultdict(lambda: collections.Counter())
    digests = collections.defaultdict(set)
    with concurrent.futures.ThreadPoolExecutor(args.j) as pool:
        futures = [pool.submit(run, b, j, n) for n in range(args.runs) for b, j in boots]
        for f in concurrent.futures.as_completed(futures):
            name, n, verdicts, digest = f.result()
            digests[name].add(digest)
            for test, v in verdicts.items():
                results[test][v] += 1
    bad = 0
    for test in sorted(results):
        counts = results[test]
        print(f"{test}: " + ", ".join(f"{v} x{c}" for v, c in counts.items()))
        bad += len(counts) > 1
    for name in sorted(digests):
        print(f"{name}: {len(digests[name])} distinct log(s) in {args.runs} runs")
        bad += args.same_log and len(digests[name]) > 1
    print("verdicts identical in every run" if not bad else f"{bad} differ")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
