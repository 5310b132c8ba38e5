/*
 * fork+execve+exit+wait of a static program, in ns per round (guest
 * instructions under icount), beside the floor measured in the same boot:
 * fork+exit+wait without the exec.
 */
#include <varno/ktest.h>
#include <varno/printk.h>
#include "ktest_uprog.h"

namespace {

void bench_fork_exec(const struct kbench *b)
{
	const u64 floor = ktest_uprog::bench_result("exec_fork_bench", "fork");
	const u64 exec = ktest_uprog::bench_result("exec_fork_bench", "exec");
	pr_info("kbench: exec_fork_exec_wait: fork+exit+wait %llu ns, fork+exec+exit+wait %llu ns, exec adds %lld ns\n",
		(unsigned long long)floor, (unsigned long long)exec, (long long)(exec - floor));
	kbench_report(b, "ns/round", floor && exec ? exec : 0);
}

} // namespace

KBENCH(exec_fork_exec_wait, bench_fork_exec);
