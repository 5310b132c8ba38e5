#!/usr/bin/env python3
"""Runs one host-test binary, all of its GoogleTest cases in one process, and
names every failed case.

host_test_run.py BINARY XML [GTEST_ARGS...]

The binary writes its results to XML (--gtest_output); its own output is
passed through. At the end comes one "FAIL: <suite>.<case>: <first line of the
failure>" line per failed case, which the run's summary lists. A binary that
dies before writing its results (a sanitizer report, a signal) fails with the
case it was running and the report's summary line."""
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

RUN = re.compile(r"^\[ RUN      \] (\S+)", re.M)
DONE = re.compile(r"^\[ {7}OK \] (\S+)|^\[  FAILED  \] (\S+) \(", re.M)
SAN = re.compile(r"^(SUMMARY: \w+Sanitizer: .*|==\d+==ERROR: .*|.*runtime error: .*)$", re.M)


def failed_cases(xml):
    """(name, first failure line) of each failed case in a gtest XML file."""
    root = ET.parse(xml).getroot()
    for case in root.iter("testcase"):
        fails = case.findall("failure")
        if not fails:
            continue
        name = f"{case.get('classname')}.{case.get('name')}"
        text = (fails[0].get("message") or fails[0].text or "").strip()
        lines = [l.strip() for l in text.splitlines() if l.strip()]
        # "file:line", then the expressions and their values: short.
        yield name, " | ".join(lines[:6])[:400]


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    binary, xml, extra = sys.argv[1], sys.argv[2], sys.argv[3:]
    if os.path.exists(xml):
        os.unlink(xml)
    proc = subprocess.run([binary, f"--gtest_output=xml:{xml}", *extra],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = proc.stdout.decode(errors="replace")
    sys.stdout.write(out)
    name = os.path.basename(binary)
    if not os.path.exists(xml):
        ran = RUN.findall(out)
        finished = {a or b for a, b in DONE.findall(out)}
        open_cases = [c for c in ran if c not in finished]
        where = f" in {open_cases[-1]}" if open_cases else ""
        print(f"FAIL: {name} ended with status {proc.returncode}{where} before writing its results")
        for line in SAN.findall(out)[:3]:
            print(f"FAIL:   {line.strip()[:300]}")
        return 1
    failed = list(failed_cases(xml))
    for case, why in failed:
        print(f"FAIL: {name}.{case}: {why}")
    if proc.returncode != 0 and not failed:
        print(f"FAIL: {name} ended with status {proc.returncode} after its cases")
    return 1 if failed or proc.returncode != 0 else 0


if __name__ == "__main__":
    sys.exit(main())
