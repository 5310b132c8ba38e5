#!/usr/bin/env python3
"""Sums up a ctest run from its JUnit file (ctest --output-junit FILE): the
reasons each failed test gave (its "FAIL:" lines, or else its last lines),
then the slowest tests. run_summary.py FILE [COUNT]."""
import sys
import xml.etree.ElementTree as ET


def failures(root):
    """Prints each failed test with the FAIL lines of its output, so that a
    run whose full output is cut short still says what went wrong."""
    failed = [c for c in root.iter("testcase") if c.get("status") == "fail"]
    if not failed:
        return
    print(f"Failed tests ({len(failed)}):")
    for case in failed:
        print(f"  {case.get('name', '?')}")
        out = case.findtext("system-out") or ""
        lines = [l.strip() for l in out.splitlines() if l.strip()]
        reasons = [l for l in lines if l.startswith("FAIL")]
        # A test without FAIL lines gave its reason last.
        for line in reasons[:12] or lines[-3:] or ["(no output; see its log in build/test-logs/)"]:
            print(f"    {line[:300]}")
    print()


def slowest(root, count):
    cases = []
    for case in root.iter("testcase"):
        try:
            seconds = float(case.get("time", "0"))
        except ValueError:
            seconds = 0.0
        # Parameterised gtest cases carry their parameter's dump after "  # ".
        name = case.get("name", "?").split("  # ")[0]
        cases.append((seconds, name, case.get("status", "")))
    cases.sort(key=lambda c: c[0], reverse=True)
    total = sum(c[0] for c in cases)
    print(f"Slowest {min(count, len(cases))} of {len(cases)} tests "
          f"({total / 60:.1f} test-minutes in all):")
    for seconds, name, status in cases[:count]:
        mark = "" if status in ("run", "") else f"  [{status}]"
        print(f"  {seconds:8.2f} s  {name}{mark}")


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    count = int(sys.argv[2]) if len(sys.argv) == 3 else 15
    try:
        root = ET.parse(sys.argv[1]).getroot()
    except (OSError, ET.ParseError) as e:
        sys.exit(f"run_summary: cannot read {sys.argv[1]}: {e}")
    failures(root)
    slowest(root, count)


if __name__ == "__main__":
    main()
