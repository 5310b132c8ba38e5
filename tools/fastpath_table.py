#!/usr/bin/env python3
"""Print the fast-path figures of a tools/fastpath_bench.sh run beside their goals.

    tools/fastpath_table.py build/fastpath

Guest figures are kbench lines of the boot under -icount at one processor,
where a "ns" is one guest instruction; the four-processor column is plain
TCG (host time). The boot row comes from the instruction-counting plugin's
profile of start-up, the host rows from callgrind's instruction counts."""
import os
import re
import subprocess
import sys

# (row, kbench name, goal in guest instructions)
ROWS = [
    ("kmalloc+kfree of 64 bytes", "kmalloc_kfree_64", 40),
    ("kmem_cache_alloc+free", "kmem_cache_alloc_free", 35),
    ("page allocation + free, order 0", "page_alloc_order0", 150),
    ("spin_lock+spin_unlock (sleeping, uncontended)", "spin_lock_unlock", 40),
    ("rt_mutex lock+unlock", "rt_mutex_lock_unlock", 20),
    ("kernel-thread context switch", "sched_context_switch", 1600),
    ("hrtimer start+cancel", "hrtimer_start_cancel", 300),
    ("wheel timer add+del", "timer_add_del", 250),
    ("fixed-up exception round trip", "exception_fixed_up_fault", 150),
    ("printk into the ring, consoles stopped", "printk_ring_no_console", 2500),
    ("formatting one log line", "format_log_line", 1200),
    ("kernel thread create+exit", "kernel_thread_create_exit", 15000),
]
CROSS_CPU = ["sched_cross_cpu_wakeup", "smp_call_round_trip", "fd_pipe_rt_cross", "fd_pipe_rw_1",
             "fd_eventfd_wake", "futex_wake_wait_pingpong", "self_ipi_round_trip", "irq_work_round_trip"]
BOOT_GOAL = 10_000_000
PROD_BOOT_GOAL = 90_000_000  # kernimg with the shell's initramfs, to /init
KBENCH = re.compile(r"kbench: (\S+): ([0-9.]+) (\S+)")
SCALE = {"ns": 1, "us": 1000, "ms": 1000000}


def kbench(path):
    """name -> value in ns (the last plain "<value> <unit>" line of each name)."""
    found = {}
    try:
        text = open(path, errors="replace").read()
    except OSError:
        return found
    for line in text.splitlines():
        m = KBENCH.search(line)
        if not m:
            continue
        unit = m.group(3).split("/")[0]
        if unit in SCALE:
            found[m.group(1)] = float(m.group(2)) * SCALE[unit]
    return found


def fmt(v):
    return "-" if v is None else f"{v:,.0f}"


def boot_row(out, name="boot_profile.txt"):
    path = os.path.join(out, name)
    try:
        head = open(path).readline().split()
    except OSError:
        return None, None
    fields = dict(zip(head[0::2], head[1::2]))
    return int(fields["total"]), int(fields.get("waits", 0))


def callgrind_ir(out, name):
    path = os.path.join(out, "callgrind." + name)
    try:
        text = open(path).read()
    except OSError:
        return None
    m = re.search(r"^(?:summary|totals): (\d+)", text, re.M)
    return int(m.group(1)) if m else None


def repeat_check(out, one):
    """Whether the second icount boot gave every figure of the first: under
    icount, with the host's random numbers hidden, the runs must be the same."""
    two = kbench(os.path.join(out, "kbench-icount-2.log"))
    if not two:
        print("Repeatability: no second icount boot (kbench-icount-2.log) to compare")
        return
    differ = [n for n in sorted(set(one) | set(two)) if one.get(n) != two.get(n)]
    if not differ:
        print(f"Repeatability: the second icount boot gave the same {len(one)} figures")
        return
    print(f"Repeatability: {len(differ)} of {len(set(one) | set(two))} figures differ between the two icount boots:")
    for n in differ[:20]:
        print(f"  {n:40} {fmt(one.get(n)):>12} {fmt(two.get(n)):>12}")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "build/fastpath"
    one = kbench(os.path.join(out, "kbench-icount.log"))
    four = kbench(os.path.join(out, "kbench-smp4.log"))
    repeat_check(out, one)
    print("Guest instructions per operation (kbench under -icount, 1 CPU); 4 CPUs: plain TCG, ns")
    print(f"{'path':48} {'kbench':28} {'1 CPU':>10} {'goal':>10} {'met':>4} {'4 CPUs':>10}")
    for row, name, goal in ROWS:
        v = one.get(name)
        met = "-" if v is None else ("yes" if v <= goal else "no")
        print(f"{row:48} {name:28} {fmt(v):>10} {'<= ' + format(goal, ','):>10} {met:>4} {fmt(four.get(name)):>10}")
    total, waits = boot_row(out)
    if total is not None:
        met = "yes" if total <= BOOT_GOAL else "no"
        print(f"{'test image start-up to its suites':48} {'(insn_profile plugin)':28} "
              f"{fmt(total):>10} {'<= ' + format(BOOT_GOAL, ','):>10} {met:>4} {'':>10}")
        print(f"  (calibration and delay loops left out: {waits:,} instructions; the test image's start-up"
              " also unpacks its built-in archive of test programs)")
    prod, prod_waits = boot_row(out, "prod_profile.txt")
    if prod is not None:
        met = "yes" if prod <= PROD_BOOT_GOAL else "no"
        print(f"{'kernimg start-up to running /init':48} {'(insn_profile plugin)':28} "
              f"{fmt(prod):>10} {'<= ' + format(PROD_BOOT_GOAL, ','):>10} {met:>4} {'':>10}")
        print(f"  (calibration and delay loops left out: {prod_waits:,} instructions)")
    for elf_name, prof_name, what in (("kernel-test.elf", "boot_profile.txt", "the test image"),
                                      ("kernel.elf", "prod_profile.txt", "kernimg")):
        elf = os.path.join(os.path.dirname(out.rstrip("/")) or ".", elf_name)
        prof = os.path.join(out, prof_name)
        if os.path.exists(elf) and os.path.exists(prof):
            top = subprocess.run([sys.executable, os.path.join(os.path.dirname(__file__), "insn_profile.py"),
                                  elf, prof, "--top", "12"], capture_output=True, text=True).stdout
            print(f"  costliest functions of {what}'s start-up:")
            for line in top.splitlines()[1:]:
                print("  " + line)
    print()
    print("Cross-CPU figures (kbench at 4 CPUs, plain TCG, host time: they vary from run to run)")
    for name in CROSS_CPU:
        if name in four:
            print(f"  {name:32} {fmt(four[name]):>10} ns")
    sort_ir, std_ir = callgrind_ir(out, "sort"), callgrind_ir(out, "std_sort")
    lookup, fast, find = (callgrind_ir(out, n) for n in ("lookup", "lookup_fast", "find"))
    if sort_ir or lookup:
        print()
        print("Host library, instructions under callgrind (ratio to the C++ library; goal beside)")
        if sort_ir and std_ir:
            print(f"  sort / std::sort (1M ints)                      {sort_ir / std_ir:6.2f}   <= 1.30")
        if lookup and find:
            print(f"  rhashtable_lookup / unordered_map::find         {lookup / find:6.2f}")
        if fast and find:
            print(f"  rhashtable_lookup_fast / unordered_map::find    {fast / find:6.2f}   "
                  f"(not above rhashtable_lookup: {'yes' if lookup and fast <= lookup else 'no'})")
    host = os.path.join(out, "host.txt")
    if os.path.exists(host):
        print()
        print("Host library, wall-clock ratios (tools/run_benchmarks.sh)")
        for line in open(host, errors="replace"):
            if line.startswith("ratio "):
                print("  " + line.rstrip())


if __name__ == "__main__":
    main()
