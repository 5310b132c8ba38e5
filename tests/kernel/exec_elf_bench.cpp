/*
 * Starting a dynamically linked program (Debian's busybox, its dynamic
 * loader and C library) to main and exit, in ns per fork+execve+exit+wait
 * (guest instructions under icount), beside the floor measured in the same
 * boot: the same for a static program whose main returns at once.
 */
#include <varno/ktest.h>
#include <varno/printk.h>
#include "ktest_uprog.h"

namespace {

void bench_exec_dynamic(const struct kbench *b)
{
	const u64 floor = ktest_uprog::bench_result("exec_bench", "static");
	const u64 dyn = ktest_uprog::bench_result("exec_bench", "dynamic");
	pr_info("kbench: exec_dynamic_to_main: static program %llu ns, dynamic program %llu ns (%llu.%02llux)\n",
		(unsigned long long)floor, (unsigned long long)dyn, floor ? (unsigned long long)(dyn / floor) : 0ULL,
		floor ? (unsigned long long)(dyn * 100 / floor % 100) : 0ULL);
	kbench_report(b, "ns/exec", floor && dyn ? dyn : 0);
}

void bench_exec_static(const struct kbench *b)
{
	kbench_report(b, "ns/exec", ktest_uprog::bench_result("exec_bench", "static"));
}

} // namespace

KBENCH(exec_static_floor, bench_exec_static);
KBENCH(exec_dynamic_to_main, bench_exec_dynamic);
