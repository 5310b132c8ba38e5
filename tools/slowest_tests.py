#!/usr/bin/env python3
"""Prints the slowest tests of a ctest run from its JUnit file
(ctest --output-junit FILE): slowest_tests.py FILE [COUNT]."""
import sys
import xml.etree.ElementTree as ET


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    count = int(sys.argv[2]) if len(sys.argv) == 3 else 15
    try:
        root = ET.parse(sys.argv[1]).getroot()
    except (OSError, ET.ParseError) as e:
        sys.exit(f"slowest_tests: cannot read {sys.argv[1]}: {e}")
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


if __name__ == "__main__":
    main()
