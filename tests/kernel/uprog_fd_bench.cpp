/*
 * Descriptor costs seen from a user program (tests/user/fd_bench.c), in ns
 * (guest instructions under icount): a pipe round trip between two
 * processes on one processor and across two, a one-byte write and read on a
 * pipe, epoll_wait with one ready descriptor among 1,000, an eventfd
 * wake-up across threads. The same-processor round trip is set beside its
 * floor measured in the same boot: two context switches and two null
 * system calls, that is a round trip of two processes handing the turn over
 * with sched_yield on one processor; each the lowest of three runs taken in
 * turn.
 */
#include <varno/ktest.h>
#include <varno/printk.h>
#include "ktest_uprog.h"

namespace {

/* The program's "result <n>", or 0 when it failed. */
u64 run_bench(const char *what)
{
	return ktest_uprog::bench_result("fd_bench", what);
}

/* The lower of a and b, where 0 is a failed run. */
u64 lower(u64 a, u64 b)
{
	return !a || !b ? 0 : a < b ? a : b;
}

void bench_pipe_rt_same(const struct kbench *b)
{
	u64 rt = run_bench("pipe_rt_same"), floor = run_bench("yield_rt_same");
	for (int i = 0; i < 2; i++) {
		rt = lower(rt, run_bench("pipe_rt_same"));
		floor = lower(floor, run_bench("yield_rt_same"));
	}
	const u64 null_call = run_bench("null_call");
	pr_info("kbench: %s: floor = 2 context switches + 2 null calls (a sched_yield round trip) %llu ns "
		"(a null call alone %llu ns); round trip %llu ns\n",
		b->name, (unsigned long long)floor, (unsigned long long)null_call, (unsigned long long)rt);
	if (floor)
		pr_info("kbench: %s: ratio to the floor %llu.%02llu (goal 1.1)\n", b->name,
			(unsigned long long)(rt * 100 / floor / 100), (unsigned long long)(rt * 100 / floor % 100));
	kbench_report(b, "ns/round trip", rt);
}

void bench_pipe_rt_cross(const struct kbench *b) { kbench_report(b, "ns/round trip", run_bench("pipe_rt_cross")); }
void bench_pipe_rw_1(const struct kbench *b) { kbench_report(b, "ns/pair", run_bench("pipe_rw_1")); }
void bench_epoll_1000(const struct kbench *b) { kbench_report(b, "ns/call", run_bench("epoll_1000")); }
void bench_eventfd_wake(const struct kbench *b) { kbench_report(b, "ns/wake-up", run_bench("eventfd_wake")); }

} // namespace

KBENCH(fd_pipe_rt_same, bench_pipe_rt_same);
KBENCH(fd_pipe_rt_cross, bench_pipe_rt_cross);
KBENCH(fd_pipe_rw_1, bench_pipe_rw_1);
KBENCH(fd_epoll_1000, bench_epoll_1000);
KBENCH(fd_eventfd_wake, bench_eventfd_wake);
