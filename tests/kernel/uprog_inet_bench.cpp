/*
 * Loopback round trips seen from a user program (tests/user/inet_bench.c),
 * in ns (guest instructions under icount), two processes on one processor:
 * UDP and TCP over ::1, each beside the same over 127.0.0.1 in the same
 * boot; each the lowest of three runs.
 */
#include <varno/ktest.h>
#include <varno/printk.h>
#include "ktest_uprog.h"

namespace {

/* The lowest of three runs of inet_bench's benchmark what; 0 when a run failed. */
u64 best_of_three(const char *what)
{
	u64 best = 0;
	for (int i = 0; i < 3; i++) {
		u64 v = ktest_uprog::bench_result("inet_bench", what);
		if (!v)
			return 0;
		if (!best || v < best)
			best = v;
	}
	return best;
}

void report_beside_ipv4(const struct kbench *b, const char *v6, const char *v4)
{
	u64 rt6 = best_of_three(v6), rt4 = best_of_three(v4);
	pr_info("kbench: %s: over 127.0.0.1 in the same boot %llu ns; over ::1 %llu ns\n", b->name,
		(unsigned long long)rt4, (unsigned long long)rt6);
	kbench_report(b, "ns/round trip", rt6);
}

void bench_udp6_rt(const struct kbench *b) { report_beside_ipv4(b, "udp6_rt", "udp4_rt"); }
void bench_tcp6_rt(const struct kbench *b) { report_beside_ipv4(b, "tcp6_rt", "tcp4_rt"); }

} // namespace

KBENCH(inet6_udp_rt_lo, bench_udp6_rt);
KBENCH(inet6_tcp_rt_lo, bench_tcp6_rt);
