#!/usr/bin/env python3
"""Every benchmark figure in one run, beside the floor measured in the same boot.

    tools/bench_report.py [--no-host] [--no-machines] [--table-only] [--out DIR]

Runs tools/fastpath_bench.sh, which boots kernimg-test with "kbench" twice
side by side: under -icount shift=0,sleep=off at one processor (a "ns" is
one guest instruction: exact path lengths, the same run after run) and
under plain TCG at four processors (host time, which varies with the
machine's load; the cross-CPU figures exist only there). Every in-kernel
benchmark and every user benchmark program (tests/user/*_bench.c, run by
the kbench cases) runs in both boots, and so do their floors: the bare
SYSCALL/SYSRET round trip (null_syscall), the bare exception round trip
from user mode plus clear_page (fault_floor), two context switches and
two system calls as a sched_yield round trip (fd_pipe_rt_same). The same
script also counts start-up with the instruction-counting plugin and the
host library under callgrind, and times kernimg's start-up to /init under
plain TCG as ./run.sh boots it (fastpath_bench.sh), and, unless
--no-machines, runs the two benchmarks that need a machine of their own:
the 16 MiB initramfs unpack against the host's gzip
(benchmarks/initramfs/unpack_bench.py) and the two-node pressure machine
(benchmarks/mm/pressure_bench.py).

It prints one table: figure, TCG time, icount instructions, the floor of
the same boot in both, the ratio to the floor, the goal an issue set and
whether the icount figure meets it (the start-up times: the median TCG
seconds). --table-only prints the table from the
logs of an earlier run (DIR, default build/fastpath).
"""
import argparse
import os
import re
import statistics
import subprocess
import sys

SRC = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KBENCH = re.compile(r"kbench: (\S+): (\d+(?:\.\d+)?) (\S.*?)\s*$")
SCALE = {"ns": 1, "us": 1000, "ms": 1000000}


class Log:
    """The kbench lines of one boot: name -> {unit: value}, and the text."""

    def __init__(self, *paths):
        self.kb = {}
        self.text = ""
        for path in paths:
            try:
                self.text += open(path, errors="replace").read()
            except OSError:
                pass
        for line in self.text.splitlines():
            m = KBENCH.search(line)
            if m:
                self.kb.setdefault(m.group(1), {})[m.group(3)] = float(m.group(2))

    def ns(self, name, unit=None):
        """The figure of name in ns: the one with the given unit, else the first in ns, us or ms."""
        units = self.kb.get(name, {})
        for u, v in units.items():
            if unit is not None and u != unit:
                continue
            words = u.split() if unit is not None else u.split()[:1]
            scale = next((SCALE[w.split("/")[0]] for w in words if w.split("/")[0] in SCALE), None)
            if scale is not None and v:
                return v * scale
        return None

    def rx(self, pattern, group=1):
        m = re.search(pattern, self.text, re.M)
        return float(m.group(group)) if m and float(m.group(group)) else None


NAMED = set()  # the kbench names the table shows


def kb(name, unit=None):
    NAMED.add(name)
    return lambda log: log.ns(name, unit)


def rx(pattern, group=1):
    return lambda log: log.rx(pattern, group)


def both(*getters):
    """The sum of several figures of the same boot (a floor made of parts)."""
    def get(log):
        vals = [g(log) for g in getters]
        return None if None in vals else sum(vals)
    return get


def times(n, getter):
    return lambda log: None if getter(log) is None else n * getter(log)


def blk(name, goal):
    """A testblk read benchmark's value, its floor of the driver's copies, and its goal."""
    name = "blk_" + name
    return kb(name, "ns/read"), kb(name, "ns/read floor (the driver's copies alone)"), goal


# (figure, value, floor or None, goal: ("ratio", x) to the floor or ("insn", n) at most, or None)
SECTIONS = [
    ("System calls, signals, futexes", [
        ("null system call (getppid) / bare SYSCALL+SYSRET", kb("null_syscall", "getppid ns"),
         kb("null_syscall", "floor ns"), ("insn", 110)),
        ("getppid from a user program (fd_bench)", rx(r"fd_pipe_rt_same: .*a null call alone (\d+) ns"), None, None),
        ("signal kill+delivery+sigreturn round trip", kb("signal_deliver_sigreturn"), None, None),
        ("futex wake/wait ping-pong, round trip", kb("futex_wake_wait_pingpong"), None, None),
        ("PI futex lock+unlock, uncontended", kb("futex_pi_lock_unlock_uncontended"), None, None),
        ("vDSO clock_gettime(REALTIME) / kernel clock read", kb("vdso_clock_gettime_realtime"),
         kb("kernel_clock_realtime"), None),
        ("vDSO clock_gettime(MONOTONIC)", kb("vdso_clock_gettime_monotonic"), None, None),
        ("vDSO clock_gettime(REALTIME_COARSE)", kb("vdso_clock_gettime_realtime_coarse"), None, None),
    ]),
    ("Address space (mm_bench), per 4 KiB page or operation", [
        ("first-touch anonymous fault / bare exception + clear_page", kb("uprog_anon_fault"),
         kb("fault_floor", "ns"), ("ratio", 1.3)),
        ("  floor part: bare exception round trip from user mode", kb("fault_floor", "exception ns"), None, None),
        ("  floor part: clear_page of 4 KiB", kb("fault_floor", "clear_page ns"), None, None),
        ("  (older floor: zero-page read fault + user memset)", kb("uprog_fault_floor"), None, None),
        ("copy-on-write fault", kb("uprog_cow_fault"), None, None),
        ("fork+exit+wait with 64 MiB touched", kb("uprog_fork_64m"), None, None),
        ("mmap+munmap of 1 MiB", kb("uprog_mmap_munmap_1m"), None, None),
        ("vmalloc of one page", kb("vmalloc_one_page"), None, None),
        ("first-touch fault in a memory group / the same in the root", kb("memcg_fault_group"),
         kb("memcg_fault_root"), ("ratio", 1.1)),
        ("fork+exit+wait in a memory group / the same in the root", kb("memcg_fork_exit_group"),
         kb("memcg_fork_exit_root"), ("ratio", 1.1)),
        ("  a page's charge, commit and uncharge: group / root", kb("memcg_charge_group"),
         kb("memcg_charge_root"), None),
    ]),
    ("Files and descriptors", [
        ("stat of a cached 5-component path / null call + stat copy", kb("vfs_stat5"),
         both(rx(r"vfs_stat5: floor = null system call (\d+) ns"), rx(r"vfs_stat5: floor = .* copy (\d+) ns")),
         ("ratio", 1.5)),
        ("open+close", kb("vfs_open_close"), None, None),
        ("open+close, Sevarno policy loaded / no policy (own boot)", kb("sevarno_open_close", "ns/pair"),
         kb("sevarno_open_close", "ns/pair without a policy"), ("ratio", 1.2)),
        ("  the same / no security module (the main icount boot)", kb("sevarno_open_close", "ns/pair"),
         kb("vfs_open_close"), None),
        ("Sevarno permission check hit in the AVC / empty call", kb("sevarno_avc_hit", "ns/check"),
         kb("sevarno_avc_hit", "ns/check floor (an empty call)"), None),
        ("create+unlink, 10,000 files in one directory, per file", kb("vfs_create_unlink_10k"), None, None),
        ("  the same, 4 processes in 4 directories", kb("vfs_create_unlink_10k_4procs"), None, None),
        ("pipe round trip, 1 CPU / 2 switches + 2 calls (yield trip)", kb("fd_pipe_rt_same"),
         rx(r"fd_pipe_rt_same: floor = 2 context switches .*? (\d+) ns"), ("ratio", 1.1)),
        ("  floor by parts: 2 x getppid + 2 x kernel-thread switch",
         both(times(2, rx(r"fd_pipe_rt_same: .*a null call alone (\d+) ns")), times(2, kb("sched_context_switch"))),
         None, None),
        ("pipe round trip across CPUs", kb("fd_pipe_rt_cross"), None, None),
        ("pipe write+read of 1 byte", kb("fd_pipe_rw_1"), None, None),
        ("epoll_wait, 1 ready among 1,000", kb("fd_epoll_1000"), None, None),
        ("eventfd wake-up across threads", kb("fd_eventfd_wake"), None, None),
        ("unix stream 1-byte round trip, 1 CPU / pipe round trip", kb("fd_unix_rt_same"),
         rx(r"fd_unix_rt_same: .*pipe round trip (\d+) ns"), ("ratio", 1.2)),
        ("64 KiB through a unix stream / through a pipe", kb("fd_unix_64k"),
         rx(r"fd_unix_64k: .*through a pipe (\d+) ns"), ("ratio", 1.2)),
        ("TCP 1-byte round trip over 127.0.0.1 / unix stream round trip", kb("fd_tcp_rt_same"),
         rx(r"fd_tcp_rt_same: .*unix stream round trip (\d+) ns"), ("ratio", 2.0)),
        ("64 KiB through TCP over 127.0.0.1 / through a unix stream", kb("fd_tcp_64k"),
         rx(r"fd_tcp_64k: .*through a unix stream (\d+) ns"), ("ratio", 2.0)),
        ("TCP 8-byte round trip over ::1 / over 127.0.0.1", kb("inet6_tcp_rt_lo"),
         rx(r"inet6_tcp_rt_lo: over 127.0.0.1 in the same boot (\d+) ns"), ("ratio", 1.1)),
        ("UDP 8-byte round trip over ::1 / over 127.0.0.1", kb("inet6_udp_rt_lo"),
         rx(r"inet6_udp_rt_lo: over 127.0.0.1 in the same boot (\d+) ns"), ("ratio", 1.1)),
        ("UDP 64-byte round trip over 127.0.0.1 / unix datagram round trip", kb("fd_udp_rt_64"),
         rx(r"fd_udp_rt_64: .*unix datagram round trip (\d+) ns"), None),
        ("UDP 1,400-byte round trip over 127.0.0.1 / unix datagram round trip", kb("fd_udp_rt_1400"),
         rx(r"fd_udp_rt_1400: .*unix datagram round trip (\d+) ns"), None),
        ("64-byte frame via lo, packet socket / unix datagram pair", kb("packet_lo_64"),
         kb("packet_lo_64_socket_alone"), None),
        ("socketpair + two closes", kb("fd_sockpair_create"), None, None),
        ("System V semaphore round trip, 1 CPU / pipe round trip", kb("ipc_semop_rt_same"),
         rx(r"ipc_semop_rt_same: pipe round trip of the same boot (\d+) ns"), None),
        ("POSIX message-queue round trip, 1 CPU / pipe round trip", kb("ipc_mq_rt_same"),
         rx(r"ipc_mq_rt_same: pipe round trip of the same boot (\d+) ns"), None),
        ("page cache: cached read of 1 MiB / copy_to_user of 1 MiB",
         rx(r"pc_seq_read_1m: floor = .*; read (\d+) ns"), rx(r"pc_seq_read_1m: floor = .*? (\d+) ns;"),
         ("ratio", 1.3)),
        ("page cache: writing in 1 MiB blocks, per KiB", kb("pc_seq_write_1m", "ns/KiB"), None, None),
        ("page cache: cached read in 1 MiB blocks, per KiB", kb("pc_seq_read_1m", "ns/KiB"), None, None),
        ("page cache: 4 KiB read at a random offset", kb("pc_rand_read_4k"), None, None),
        ("page cache: find_get_page", kb("pc_find_get_page"), None, None),
    ]),
    ("Programs, modules, pseudo files, devices", [
        ("fork+exec+exit+wait of a static program / fork+exit+wait", kb("exec_fork_exec_wait"),
         rx(r"exec_fork_exec_wait: fork\+exit\+wait (\d+) ns"), None),
        ("execve of dynamic busybox to main / a static program", kb("exec_dynamic_to_main"),
         kb("exec_static_floor"), None),
        ("module load+unload", kb("module_load_unload"), None, None),
        ("ps of 1,000 processes / the same reads of plain files", kb("proc_ps_1000"), kb("proc_ps_floor"), None),
        ("sysctl read (kernel/ostype) / a plain file", kb("sysctl_read_ostype"), kb("sysctl_read_floor"), None),
        ("sysfs attribute read / a tmpfs file", kb("sysfs_attr_read"), kb("sysfs_attr_read_floor_tmpfs"), None),
        ("getrandom of 64 bytes", kb("random_getrandom_64"), None, None),
        ("getrandom of 1 MiB", kb("random_getrandom_1m"), None, None),
        ("/dev/zero read, 4 KiB blocks, per MiB / memset", kb("dev_zero_read_4k"),
         rx(r"dev_zero_read_4k: .*memset floor (\d+) ns/MiB"), None),
        ("/dev/zero read, 64 KiB blocks, per MiB / memset", kb("dev_zero_read_64k"),
         rx(r"dev_zero_read_64k: .*memset floor (\d+) ns/MiB"), None),
        ("/dev/zero read, 1 MiB blocks, per MiB / memset", kb("dev_zero_read_1m"),
         rx(r"dev_zero_read_1m: .*memset floor (\d+) ns/MiB"), None),
        ("pty round trip of a byte / the same calls on two pipes", kb("pty_roundtrip"),
         rx(r"pty_roundtrip: two pipes' floor (\d+) ns"), None),
        ("pty throughput, per MiB", kb("pty_throughput"), None, None),
        ("VGA text console write, per character, scrolling", kb("vt_console_write"), None, None),
        ("frame buffer 1024x768x32 fill / plain stores", kb("fb_draw_1024x768x32", "us cfb fill"),
         kb("fb_draw_1024x768x32", "us store floor (3 MiB)"), None),
        ("frame buffer fill, system-memory drawing", kb("fb_draw_1024x768x32", "us sys fill"),
         kb("fb_draw_1024x768x32", "us store floor (3 MiB)"), None),
        ("frame buffer: a text row scrolled", kb("fb_draw_1024x768x32", "us cfb scroll"), None, None),
        ("frame buffer: 6,144 glyphs (a 128x48 screen)", kb("fb_draw_1024x768x32", "us cfb 128x48 glyphs"),
         None, None),
        ("direct reclaim, per page / truncation", kb("vmscan_direct_reclaim", "ns/page direct reclaim"),
         kb("vmscan_direct_reclaim", "ns/page truncation floor"), None),
    ]),
    ("Block device file and swap on testblk (floor: the driver's copies alone)", [
        ("4 KiB random read, O_DIRECT, depth 1 / driver copies", *blk("rand4k_direct_1", None)),
        ("4 KiB random read, O_DIRECT, depth 32 / driver copies", *blk("rand4k_direct_32", ("ratio", 1.5))),
        ("4 KiB random read, buffered, depth 1 / driver copies", *blk("rand4k_buffered_1", None)),
        ("4 KiB random read, buffered, depth 32 / driver copies", *blk("rand4k_buffered_32", ("ratio", 1.5))),
        ("128 KiB sequential read, O_DIRECT, depth 1 / driver copies", *blk("seq128k_direct_1", None)),
        ("128 KiB sequential read, O_DIRECT, depth 32 / driver copies", *blk("seq128k_direct_32", ("ratio", 1.5))),
        ("128 KiB sequential read, buffered, depth 1 / driver copies", *blk("seq128k_buffered_1", None)),
        ("128 KiB sequential read, buffered, depth 32 / driver copies", *blk("seq128k_buffered_32", ("ratio", 1.5))),
        ("swap: 256 MiB via a 16 MiB memory group, out and back in",
         kb("swap_out_in_256m", "ms for 256 MiB out and back in"), None, None),
        ("  swap-out part, per MiB touched", kb("swap_out_in_256m", "ns/MiB touching (pages pushed out)"), None, None),
        ("  swap-in part, per MiB read back", kb("swap_out_in_256m", "ns/MiB reading back (pages brought in)"),
         None, None),
    ]),
    ("Fast paths (goals in guest instructions)", [
        ("kmalloc+kfree of 64 bytes", kb("kmalloc_kfree_64"), None, ("insn", 40)),
        ("kmem_cache_alloc+free", kb("kmem_cache_alloc_free"), None, ("insn", 35)),
        ("page allocation + free, order 0", kb("page_alloc_order0"), None, ("insn", 150)),
        ("spin_lock+spin_unlock (sleeping, uncontended)", kb("spin_lock_unlock"), None, ("insn", 40)),
        ("rt_mutex lock+unlock", kb("rt_mutex_lock_unlock"), None, ("insn", 20)),
        ("kernel-thread context switch", kb("sched_context_switch"), None, ("insn", 1600)),
        ("hrtimer start+cancel", kb("hrtimer_start_cancel"), None, ("insn", 300)),
        ("wheel timer add+del", kb("timer_add_del"), None, ("insn", 250)),
        ("fixed-up exception round trip / bare INT gate", kb("exception_fixed_up_fault"),
         kb("exception_empty_gate"), ("insn", 150)),
        ("printk into the ring, consoles stopped", kb("printk_ring_no_console"), None, ("insn", 2500)),
        ("formatting one log line", kb("format_log_line"), None, ("insn", 1200)),
        ("kernel thread create+exit", kb("kernel_thread_create_exit"), None, ("insn", 15000)),
        ("BPF 100-instruction program compiled / its own instructions", kb("bpf_prog_run_jit"),
         rx(r"bpf_prog_run_jit: the program's own (\d+) instructions, compiled"), ("ratio", 1.5)),
        ("  the same program interpreted", kb("bpf_prog_run_interp"), None, None),
    ]),
    ("Cross-CPU and latency (the TCG column is at 4 CPUs)", [
        ("cross-CPU wake-up", kb("sched_cross_cpu_wakeup"), None, None),
        ("cross-CPU function call round trip", kb("smp_call_round_trip"), None, None),
        ("self-IPI round trip", kb("self_ipi_round_trip"), None, None),
        ("irq_work round trip", kb("irq_work_round_trip"), None, None),
        ("SCHED_FIFO timer wake-up latency, median", kb("sched_fifo_timer_wake_median"), None, None),
        ("SCHED_FIFO timer wake-up latency, max", kb("sched_fifo_timer_wake_max"), None, None),
        ("hrtimer latency, median", kb("hrtimer_latency_median"), None, None),
        ("hrtimer latency, max", kb("hrtimer_latency_max"), None, None),
        ("synchronize_rcu", kb("synchronize_rcu"), None, None),
        ("synchronize_rcu_expedited", kb("synchronize_rcu_expedited"), None, None),
        ("workqueue queue to run", kb("workqueue_queue_to_run"), None, None),
    ]),
]
BOOT_GOAL = 10_000_000
PROD_BOOT_GOAL = 90_000_000  # kernimg with the shell's initramfs, to /init
TCG_STARTUP_GOALS = {1: 1.5, 8: 2.0}  # host seconds to /init under plain TCG, by processors


def fmt_time(ns):
    if ns is None:
        return "-"
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= 10 * scale:
            return f"{ns / scale:,.1f} {unit}"
    return f"{ns:,.0f} ns"


def fmt_insn(n):
    if n is None:
        return "-"
    if n >= 10_000_000:
        return f"{n / 1e6:,.1f} M"
    return f"{n:,.0f}"


def fmt_ratio(a, b):
    return "-" if a is None or not b else f"{a / b:.2f}"


def tcg_startup(out, w):
    """kernimg's start-up to /init under plain TCG, host seconds (tools/startup_wall.py):
    the median of the boots (their range in the label), judged against the goals."""
    path = os.path.join(out, "tcg_startup.txt")
    if not os.path.exists(path):
        return
    for line in open(path):
        fields = dict(f.split("=", 1) for f in line.split(None, 1) if "=" in f)
        smp = int(fields.get("smp", 0))
        boots = line.split("secs=", 1)[-1].split()
        secs = sorted(float(s) for s in boots if s != "-")
        if not smp or not secs:
            continue
        median = statistics.median(secs)
        goal = TCG_STARTUP_GOALS.get(smp)
        failed = f"; {len(boots) - len(secs)} failed" if len(secs) < len(boots) else ""
        label = f"kernimg to /init under TCG, {smp} CPU{'s' if smp > 1 else ''} ({secs[0]:.2f}-{secs[-1]:.2f} s{failed})"
        goal_s = f"<= {goal} s" if goal else ""
        met = ("yes" if median <= goal else "no") if goal else ""
        print(f"{label[:w[0]]:{w[0]}} {f'{median:.2f} s':>{w[1]}} {'':>{w[2]}} "
              f"{'':>{w[3]}} {'':>{w[4]}} {'':>{w[5]}} {'':>{w[6]}} {goal_s:>{w[7]}} {met:>{w[8]}}")


def repeatability(out):
    """Whether the second icount boot gave every figure of the first, in every unit."""
    first = Log(os.path.join(out, "kbench-icount.log")).kb
    second = Log(os.path.join(out, "kbench-icount-2.log")).kb
    if not second:
        print("Repeatability: no second icount boot (kbench-icount-2.log) to compare")
        return
    differ = []
    for name in sorted(set(first) | set(second)):
        a, b = first.get(name, {}), second.get(name, {})
        differ += [(name, u, a.get(u), b.get(u)) for u in sorted(set(a) | set(b)) if a.get(u) != b.get(u)]
    figures = sum(len(units) for units in first.values())
    if not differ:
        print(f"Repeatability: the second icount boot gave the same {figures} figures")
        return
    print(f"Repeatability: {len(differ)} figures differ between the two icount boots:")
    for name, unit, a, b in differ[:20]:
        print(f"  {(name + ' (' + unit + ')')[:70]:70} {a if a is not None else '-':>12} {b if b is not None else '-':>12}")


def table(out):
    repeatability(out)
    tcg = Log(os.path.join(out, "kbench-smp4.log"))
    # Sevarno's figures come from a boot of their own (security=sevarno).
    icount = Log(os.path.join(out, "kbench-icount.log"), os.path.join(out, "kbench-sevarno-icount.log"))
    w = (60, 11, 11, 11, 11, 6, 6, 10, 4)
    head = ("figure", "TCG 4 CPUs", "icount insn", "floor TCG", "floor insn", "ratio", "ratio", "goal", "met")
    print("Per operation: TCG = plain TCG at 4 CPUs (host time, varies run to run); icount = guest instructions at "
          "1 CPU (exact).")
    print("Floors are measured in the same boot; the ratios are TCG's and icount's; \"met\" judges the icount "
          "figure.")
    print(f"{head[0]:{w[0]}} {head[1]:>{w[1]}} {head[2]:>{w[2]}} {head[3]:>{w[3]}} {head[4]:>{w[4]}} "
          f"{head[5]:>{w[5]}} {head[6]:>{w[6]}} {head[7]:>{w[7]}} {head[8]:>{w[8]}}")
    print(f"{'':{w[0]}} {'':>{w[1]}} {'':>{w[2]}} {'':>{w[3]}} {'':>{w[4]}} {'TCG':>{w[5]}} {'insn':>{w[6]}}")
    for title, rows in SECTIONS:
        print(f"-- {title}")
        for label, value, floor, goal in rows:
            v_t, v_i = value(tcg), value(icount)
            f_t, f_i = (floor(tcg), floor(icount)) if floor else (None, None)
            goal_s, met = "", ""
            if goal and goal[0] == "ratio":
                goal_s = f"<= {goal[1]}x"
                met = "-" if v_i is None or not f_i else ("yes" if v_i <= goal[1] * f_i else "no")
            elif goal:
                goal_s = f"<= {goal[1]:,}"
                met = "-" if v_i is None else ("yes" if v_i <= goal[1] else "no")
            print(f"{label[:w[0]]:{w[0]}} {fmt_time(v_t):>{w[1]}} {fmt_insn(v_i):>{w[2]}} "
                  f"{fmt_time(f_t) if floor else '':>{w[3]}} {fmt_insn(f_i) if floor else '':>{w[4]}} "
                  f"{fmt_ratio(v_t, f_t) if floor else '':>{w[5]}} {fmt_ratio(v_i, f_i) if floor else '':>{w[6]}} "
                  f"{goal_s:>{w[7]}} {met:>{w[8]}}")
    for name, label, goal in (("boot_profile.txt", "test image start-up to its suites, without waits", BOOT_GOAL),
                              ("prod_profile.txt", "kernimg start-up to running /init, as ./run.sh boots it",
                               PROD_BOOT_GOAL),
                              ("prod_profile_fast_strings.txt", "  the same with the fast-strings bit", None)):
        boot = os.path.join(out, name)
        if not os.path.exists(boot):
            continue
        fields = open(boot).readline().split()
        fields = dict(zip(fields[0::2], fields[1::2]))
        total, waits = int(fields.get("total", 0)), int(fields.get("waits", 0))
        goal_s = f"<= {goal // 1_000_000} M" if goal else ""
        met = ("yes" if total <= goal else "no") if goal else ""
        print(f"{label[:w[0]]:{w[0]}} {'':>{w[1]}} {fmt_insn(total):>{w[2]}} "
              f"{'':>{w[3]}} {'':>{w[4]}} {'':>{w[5]}} {'':>{w[6]}} {goal_s:>{w[7]}} {met:>{w[8]}}")
        print(f"  (calibration and delay loops left out: {fmt_insn(waits)} instructions)")
    tcg_startup(out, w)
    rest = sorted((set(tcg.kb) | set(icount.kb)) - NAMED)
    if rest:
        print("-- Other kbench figures (first unit of each)")
        for name in rest:
            units = icount.kb.get(name) or tcg.kb.get(name)
            unit = next(iter(units))
            t, i = tcg.kb.get(name, {}).get(unit), icount.kb.get(name, {}).get(unit)
            print(f"{(name + ' (' + unit + ')')[:w[0]]:{w[0]}} {'-' if t is None else f'{t:,.0f}':>{w[1]}} "
                  f"{'-' if i is None else f'{i:,.0f}':>{w[2]}}")
    missing = [label for _, rows in SECTIONS for label, value, _, _ in rows
               if value(tcg) is None and value(icount) is None]
    host_part(out)
    machines = os.path.join(out, "machines.txt")
    if os.path.exists(machines):
        print()
        print("Machines of their own (one boot each; see the scripts)")
        for line in open(machines, errors="replace"):
            if line.strip():
                print("  " + line.rstrip())
    if missing:
        print()
        print("No figure in either boot (see the logs in " + out + "): " + "; ".join(missing))


def callgrind_ir(out, name):
    try:
        text = open(os.path.join(out, "callgrind." + name)).read()
    except OSError:
        return None
    m = re.search(r"^(?:summary|totals): (\d+)", text, re.M)
    return int(m.group(1)) if m else None


def host_part(out):
    sort_ir, std_ir = callgrind_ir(out, "sort"), callgrind_ir(out, "std_sort")
    lookup, fast, find = (callgrind_ir(out, n) for n in ("lookup", "lookup_fast", "find"))
    host = os.path.join(out, "host.txt")
    if not (sort_ir or lookup or os.path.exists(host)):
        return
    print()
    print("Host library: instructions under callgrind, ratio to the C++ library (exact); wall clock beside")
    if sort_ir and std_ir:
        print(f"  sort / std::sort (1M ints)                    {sort_ir / std_ir:6.2f}   goal <= 1.30   "
              f"met {'yes' if sort_ir <= 1.3 * std_ir else 'no'}")
    if lookup and find:
        print(f"  rhashtable_lookup / unordered_map::find       {lookup / find:6.2f}")
    if fast and find:
        print(f"  rhashtable_lookup_fast / unordered_map::find  {fast / find:6.2f}   goal <= rhashtable_lookup   "
              f"met {'yes' if lookup and fast <= lookup else 'no'}")
    if os.path.exists(host):
        for line in open(host, errors="replace"):
            if line.startswith("ratio "):
                print("  wall clock: " + line[6:].rstrip())


def run(out, host, machines):
    os.makedirs(out, exist_ok=True)
    fp = [os.path.join(SRC, "tools/fastpath_bench.sh")] + ([] if host else ["--no-host"])
    print("tools/fastpath_bench.sh: start-up profile, kbench under icount (1 CPU) and plain TCG (4 CPUs)"
          + (", host library" if host else "") + f"; logs in {out}", flush=True)
    with open(os.path.join(out, "fastpath.txt"), "w") as f:
        r = subprocess.run(fp, cwd=SRC, stdout=f, stderr=subprocess.STDOUT)
    if r.returncode:
        print(f"tools/fastpath_bench.sh failed (status {r.returncode}): see {out}/fastpath.txt", flush=True)
    path = os.path.join(out, "machines.txt")
    if os.path.exists(path):
        os.unlink(path)
    if not machines:
        return
    build = os.path.join(SRC, "build")
    subprocess.run(["cmake", "--build", build, "--target", "kernimg"], cwd=SRC, check=True,
                   stdout=subprocess.DEVNULL)
    scratch = os.path.join(out, "tmp")
    os.makedirs(scratch, exist_ok=True)
    env = dict(os.environ, TMPDIR=scratch)
    with open(path, "w") as f:
        for script in ("benchmarks/initramfs/unpack_bench.py", "benchmarks/mm/pressure_bench.py"):
            print(f"{script} ...", flush=True)
            f.write(f"{script}:\n")
            f.flush()
            r = subprocess.run([sys.executable, os.path.join(SRC, script), "--build", build], cwd=SRC, env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            lines = r.stdout.splitlines()
            if r.returncode:
                lines = [f"failed (status {r.returncode}):"] + lines[-10:]
            f.write("".join("  " + line + "\n" for line in lines))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default=os.path.join(SRC, "build", "fastpath"),
                    help="the logs' directory for --table-only (a run writes build/fastpath)")
    ap.add_argument("--no-host", action="store_true", help="leave out the host library benchmarks")
    ap.add_argument("--no-machines", action="store_true",
                    help="leave out the initramfs-unpack and two-node pressure machines")
    ap.add_argument("--table-only", action="store_true", help="print the table of an earlier run's logs")
    args = ap.parse_args()
    if not args.table_only:
        args.out = os.path.join(SRC, "build", "fastpath")
        run(args.out, not args.no_host, not args.no_machines)
    table(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
