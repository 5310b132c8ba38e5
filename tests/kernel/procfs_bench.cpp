/*
 * ps of 1,000 processes: listing /proc and reading every /proc/<pid>/stat,
 * in ns per pass (guest instructions under icount), beside the floor of the
 * same boot: as many opens, reads and closes of a small tmpfs file.
 */
#include <varno/ktest.h>
#include <varno/printk.h>
#include "ktest_uprog.h"

namespace {

void bench_ps(const struct kbench *b)
{
	const u64 floor = ktest_uprog::bench_result("proc_ps_bench", "floor");
	const u64 ps = ktest_uprog::bench_result("proc_ps_bench", "ps");
	pr_info("kbench: proc_ps_1000: ps %llu ns, floor %llu ns (%llu.%02llux)\n", (unsigned long long)ps,
		(unsigned long long)floor, floor ? (unsigned long long)(ps / floor) : 0ULL,
		floor ? (unsigned long long)(ps * 100 / floor % 100) : 0ULL);
	kbench_report(b, "ns/pass", floor && ps ? ps : 0);
}

void bench_ps_floor(const struct kbench *b)
{
	kbench_report(b, "ns/pass", ktest_uprog::bench_result("proc_ps_bench", "floor"));
}

} // namespace

KBENCH(proc_ps_floor, bench_ps_floor);
KBENCH(proc_ps_1000, bench_ps);
