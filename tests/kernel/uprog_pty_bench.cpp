/*
 * Pseudo terminals seen from a user program (tests/user/pty_bench.c): the
 * round trip of one byte through a pair beside the same four calls on two
 * pipes, and the throughput of the master-to-slave direction in MB/s, each
 * the lowest of three runs (guest instructions under icount).
 */
#include <varno/ktest.h>
#include <varno/printk.h>
#include "ktest_uprog.h"

namespace {

u64 lowest_of_three(const char *what)
{
	u64 best = 0;

	for (int i = 0; i < 3; i++) {
		u64 v = ktest_uprog::bench_result("pty_bench", what);

		if (!v)
			return 0;
		if (!best || v < best)
			best = v;
	}
	return best;
}

void bench_roundtrip(const struct kbench *b)
{
	const u64 v = lowest_of_three("roundtrip"), floor = lowest_of_three("roundtrip_floor");

	pr_info("kbench: %s: two pipes' floor %llu ns/trip\n", b->name, (unsigned long long)floor);
	kbench_report(b, "ns/trip", v);
}

void bench_throughput(const struct kbench *b)
{
	const u64 per_mib = lowest_of_three("throughput");

	if (per_mib)
		pr_info("kbench: %s: %llu MB/s\n", b->name,
			(unsigned long long)(1000000000ULL * 1048576 / 1000000 / per_mib));
	kbench_report(b, "ns/MiB", per_mib);
}

} // namespace

KBENCH(pty_roundtrip, bench_roundtrip);
KBENCH(pty_throughput, bench_throughput);
