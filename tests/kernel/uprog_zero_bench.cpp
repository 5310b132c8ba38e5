/*
 * /dev/zero read throughput seen from a user program (tests/user/zero_bench.c):
 * 64 MiB in 4 KiB, 64 KiB and 1 MiB reads, as MB/s and ns per MiB (guest
 * instructions under icount), beside the floor of the same boot: the same
 * amount of memset in user space.
 */
#include <varno/ktest.h>
#include <varno/printk.h>
#include "ktest_uprog.h"

namespace {

u64 run_bench(const char *what)
{
	return ktest_uprog::bench_result("zero_bench", what);
}

void report(const struct kbench *b, const char *block)
{
	const u64 per_mib = run_bench(block), floor = run_bench("floor");
	if (per_mib)
		pr_info("kbench: %s: %llu MB/s (memset floor %llu ns/MiB, %llu MB/s)\n", b->name,
			(unsigned long long)(1000000000ULL * 1048576 / 1000000 / per_mib),
			(unsigned long long)floor,
			floor ? (unsigned long long)(1000000000ULL * 1048576 / 1000000 / floor) : 0ULL);
	kbench_report(b, "ns/MiB", per_mib);
}

void bench_zero_4k(const struct kbench *b) { report(b, "4096"); }
void bench_zero_64k(const struct kbench *b) { report(b, "65536"); }
void bench_zero_1m(const struct kbench *b) { report(b, "1048576"); }

} // namespace

KBENCH(dev_zero_read_4k, bench_zero_4k);
KBENCH(dev_zero_read_64k, bench_zero_64k);
KBENCH(dev_zero_read_1m, bench_zero_1m);
