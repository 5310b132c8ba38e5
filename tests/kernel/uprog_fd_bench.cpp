/*
 * Descriptor costs seen from a user program (tests/user/fd_bench.c), in ns
 * (guest instructions under icount): a pipe round trip between two
 * processes on one processor and across two, a one-byte write and read on a
 * pipe, epoll_wait with one ready descriptor among 1,000, an eventfd
 * wake-up across threads. The same-processor round trip is set beside its
 * floor measured in the same boot: two context switches and two null
 * system calls, that is a round trip of two processes handing the turn over
 * with sched_yield on one processor; each the lowest of three runs taken in
 * turn. Beside the pipe: the same round trip over a unix stream socket pair
 * (set against the pipe's in the same boot), 64 KiB pieces through either,
 * and a socket pair made and closed; a TCP connection over 127.0.0.1 set
 * against the unix stream pair (round trip, 64 KiB pieces), and UDP
 * datagrams of 64 and 1,400 bytes there and back against a unix datagram
 * pair.
 */
#include <varno/delay.h>
#include <varno/ktest.h>
#include <varno/perf_event.h>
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

/* A ratio in hundredths, printed as n.nn. */
void print_ratio(const struct kbench *b, const char *what, u64 num, u64 den, const char *goal)
{
	if (num && den)
		pr_info("kbench: %s: %s %llu.%02llu%s\n", b->name, what, (unsigned long long)(num * 100 / den / 100),
			(unsigned long long)(num * 100 / den % 100), goal);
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
	print_ratio(b, "ratio to the floor", rt, floor, " (goal 1.1)");
	kbench_report(b, "ns/round trip", rt);
}

void bench_unix_rt_same(const struct kbench *b)
{
	u64 rt = run_bench("unix_rt_same"), pipe = run_bench("pipe_rt_same");
	for (int i = 0; i < 2; i++) {
		rt = lower(rt, run_bench("unix_rt_same"));
		pipe = lower(pipe, run_bench("pipe_rt_same"));
	}
	pr_info("kbench: %s: unix stream round trip %llu ns, pipe round trip %llu ns\n", b->name,
		(unsigned long long)rt, (unsigned long long)pipe);
	print_ratio(b, "ratio to the pipe", rt, pipe, " (goal 1.2)");
	kbench_report(b, "ns/round trip", rt);
}

void bench_unix_64k(const struct kbench *b)
{
	u64 sock = run_bench("unix_64k"), pipe = run_bench("pipe_64k");
	pr_info("kbench: %s: 64 KiB through a unix stream %llu ns, through a pipe %llu ns\n", b->name,
		(unsigned long long)sock, (unsigned long long)pipe);
	print_ratio(b, "ratio to the pipe", sock, pipe, " (goal 1.2)");
	kbench_report(b, "ns/64 KiB", sock);
}

/* TCP over 127.0.0.1 beside the unix stream pair of the same boot (goals: round trip at most 2x, time per 64 KiB at most 2x). */
void bench_tcp_rt_same(const struct kbench *b)
{
	u64 rt = run_bench("tcp_rt_same"), unix_rt = run_bench("unix_rt_same");
	for (int i = 0; i < 2; i++) {
		rt = lower(rt, run_bench("tcp_rt_same"));
		unix_rt = lower(unix_rt, run_bench("unix_rt_same"));
	}
	pr_info("kbench: %s: TCP round trip %llu ns, unix stream round trip %llu ns\n", b->name,
		(unsigned long long)rt, (unsigned long long)unix_rt);
	print_ratio(b, "ratio to the unix stream", rt, unix_rt, " (goal 2.0)");
	kbench_report(b, "ns/round trip", rt);
}

void bench_tcp_64k(const struct kbench *b)
{
	u64 tcp = run_bench("tcp_64k"), unix_s = run_bench("unix_64k");
	pr_info("kbench: %s: 64 KiB through TCP %llu ns, through a unix stream %llu ns\n", b->name,
		(unsigned long long)tcp, (unsigned long long)unix_s);
	print_ratio(b, "ratio to the unix stream", tcp, unix_s, " (goal 2.0)");
	kbench_report(b, "ns/64 KiB", tcp);
}

/* UDP datagram round trips over 127.0.0.1 beside the unix datagram pair's of the same boot. */
void udp_rt(const struct kbench *b, const char *udp, const char *unixdg, int size)
{
	u64 rt = run_bench(udp), unix_rt = run_bench(unixdg);
	for (int i = 0; i < 2; i++) {
		rt = lower(rt, run_bench(udp));
		unix_rt = lower(unix_rt, run_bench(unixdg));
	}
	pr_info("kbench: %s: %d-byte UDP round trip %llu ns, unix datagram round trip %llu ns\n", b->name, size,
		(unsigned long long)rt, (unsigned long long)unix_rt);
	print_ratio(b, "ratio to the unix datagram", rt, unix_rt, "");
	kbench_report(b, "ns/round trip", rt);
}

void bench_udp_rt_64(const struct kbench *b) { udp_rt(b, "udp_rt_64", "unixdg_rt_64", 64); }
void bench_udp_rt_1400(const struct kbench *b) { udp_rt(b, "udp_rt_1400", "unixdg_rt_1400", 1400); }

void bench_sockpair_create(const struct kbench *b) { kbench_report(b, "ns/pair", run_bench("sockpair_create")); }

void bench_pipe_rt_cross(const struct kbench *b) { kbench_report(b, "ns/round trip", run_bench("pipe_rt_cross")); }
void bench_pipe_rw_1(const struct kbench *b) { kbench_report(b, "ns/pair", run_bench("pipe_rw_1")); }
void bench_epoll_1000(const struct kbench *b) { kbench_report(b, "ns/call", run_bench("epoll_1000")); }
void bench_eventfd_wake(const struct kbench *b) { kbench_report(b, "ns/wake-up", run_bench("eventfd_wake")); }

/*
 * The cost of a software event at a context switch: the sched_yield round
 * trip (two switches) with a task-clock counter on each process, beside
 * the same round trip without, in the same boot.
 */
void bench_perf_switch_task_clock(const struct kbench *b)
{
	u64 plain = run_bench("yield_rt_same"), counted = run_bench("yield_rt_task_clock");
	for (int i = 0; i < 2; i++) {
		plain = lower(plain, run_bench("yield_rt_same"));
		counted = lower(counted, run_bench("yield_rt_task_clock"));
	}
	pr_info("kbench: %s: sched_yield round trip %llu ns without a counter, %llu ns with a task-clock "
		"counter on each process\n",
		b->name, (unsigned long long)plain, (unsigned long long)counted);
	print_ratio(b, "ratio", counted, plain, "");
	kbench_report(b, "ns/round trip", counted);
	/*
	 * The last counter's leaving turns the switch hooks off a second
	 * later: wait for that, so that the benchmarks after this one measure
	 * their switches without them.
	 */
	for (int i = 0; i < 50 && perf_event_task_sched_hooks_on(); i++)
		msleep(100);
}

} // namespace

KBENCH(fd_pipe_rt_same, bench_pipe_rt_same);
KBENCH(perf_switch_task_clock, bench_perf_switch_task_clock);
KBENCH(fd_pipe_rt_cross, bench_pipe_rt_cross);
KBENCH(fd_pipe_rw_1, bench_pipe_rw_1);
KBENCH(fd_epoll_1000, bench_epoll_1000);
KBENCH(fd_eventfd_wake, bench_eventfd_wake);
KBENCH(fd_unix_rt_same, bench_unix_rt_same);
KBENCH(fd_unix_64k, bench_unix_64k);
KBENCH(fd_tcp_rt_same, bench_tcp_rt_same);
KBENCH(fd_tcp_64k, bench_tcp_64k);
KBENCH(fd_udp_rt_64, bench_udp_rt_64);
KBENCH(fd_udp_rt_1400, bench_udp_rt_1400);
KBENCH(fd_sockpair_create, bench_sockpair_create);
