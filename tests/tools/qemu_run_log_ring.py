#!/usr/bin/env python3
"""The runner's reading of a stalled machine's kernel log ring
(tools/qemu_run.py, log_records): the records from the first one the
consoles have not printed up to the next free index, across the wrap
marker, with their time stamps as the console prints them."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from qemu_run import log_records  # noqa: E402

RING = 256


def record(ts_nsec, text, dict_bytes=b""):
    """One record as the kernel lays it out: the 16-byte header, text, dictionary, padding to 4."""
    body = text.encode() + dict_bytes
    length = (16 + len(body) + 3) & ~3
    head = struct.pack("<QHHHBB", ts_nsec, length, len(text.encode()), len(dict_bytes), 0, 6 << 5 | 2)
    return (head + body).ljust(length, b"\0")


def ring_with(placed):
    """A ring holding each (index, bytes) at its index, zeroes elsewhere."""
    ring = bytearray(RING)
    for idx, data in placed:
        ring[idx:idx + len(data)] = data
    return bytes(ring)


def cases():
    a = record(1500000000, "clocksource: hpet: mask: 0xffffffff")
    b = record(2000123000, "tsc: Detected 2445.414 MHz processor", b"SUBSYSTEM=cpu")
    c = record(61000000000, "smpboot: CPU0: QEMU")
    plain = ring_with([(0, a), (len(a), b), (len(a) + len(b), c)])
    end = len(a) + len(b) + len(c)
    # The newest record did not fit before the ring's end: a zero-length header there, the record at 0.
    late = RING - 40
    wrapped = ring_with([(late - len(a), a), (late, b"\0" * 16), (0, c)])
    damaged = ring_with([(0, a), (len(a), struct.pack("<QHHHBB", 0, 8, 4, 0, 0, 0))])
    return [
        ("all pending records, dictionary left out", plain, 0, end, 9,
         ["[    1.500000] clocksource: hpet: mask: 0xffffffff",
          "[    2.000123] tsc: Detected 2445.414 MHz processor",
          "[   61.000000] smpboot: CPU0: QEMU"]),
        ("only those after the printed ones", plain, len(a), end, 9,
         ["[    2.000123] tsc: Detected 2445.414 MHz processor", "[   61.000000] smpboot: CPU0: QEMU"]),
        ("no more than the pending count", plain, 0, end, 1, ["[    1.500000] clocksource: hpet: mask: 0xffffffff"]),
        ("nothing pending", plain, end, end, 0, []),
        ("across the wrap marker", wrapped, late - len(a), len(c), 9,
         ["[    1.500000] clocksource: hpet: mask: 0xffffffff", "[   61.000000] smpboot: CPU0: QEMU"]),
        ("a length shorter than its header ends the walk", damaged, 0, 200, 9,
         ["[    1.500000] clocksource: hpet: mask: 0xffffffff", f"(a damaged record at index {len(a)})"]),
    ]


def main():
    failed = 0
    for name, ring, start, end, count, want in cases():
        got = log_records(ring, start, end, count)
        if got != want:
            failed += 1
            print(f"FAIL {name}:\n  want {want}\n  got  {got}")
        else:
            print(f"ok   {name}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
