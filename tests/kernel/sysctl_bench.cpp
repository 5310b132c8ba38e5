/*
 * A sysctl read (open, read and close of /proc/sys/kernel/ostype) in ns
 * per round (guest instructions under icount), beside the floor measured
 * in the same boot: the same of a small file on the root file system.
 */
#include <varno/ktest.h>
#include <varno/printk.h>
#include "ktest_uprog.h"

namespace {

void bench_sysctl_read(const struct kbench *b)
{
	const u64 floor = ktest_uprog::bench_result("sysctl_bench", "floor");
	const u64 ostype = ktest_uprog::bench_result("sysctl_bench", "ostype");
	pr_info("kbench: sysctl_read_ostype: plain file %llu ns, sysctl file %llu ns (%llu.%02llux)\n",
		(unsigned long long)floor, (unsigned long long)ostype,
		floor ? (unsigned long long)(ostype / floor) : 0ULL,
		floor ? (unsigned long long)(ostype * 100 / floor % 100) : 0ULL);
	kbench_report(b, "ns/read", floor && ostype ? ostype : 0);
}

void bench_sysctl_floor(const struct kbench *b)
{
	kbench_report(b, "ns/read", ktest_uprog::bench_result("sysctl_bench", "floor"));
}

} // namespace

KBENCH(sysctl_read_floor, bench_sysctl_floor);
KBENCH(sysctl_read_ostype, bench_sysctl_read);
