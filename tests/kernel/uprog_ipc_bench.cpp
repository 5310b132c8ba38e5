/*
 * IPC round trips seen from a user program (tests/user/ipc_bench.c), in ns
 * (guest instructions under icount), two processes on one processor: a
 * System V semaphore hand-over and a POSIX message-queue round trip, each
 * beside the pipe round trip of the same boot (tests/user/fd_bench.c); each
 * the lowest of three runs.
 */
#include <varno/ktest.h>
#include <varno/printk.h>
#include "ktest_uprog.h"

namespace {

/* The lowest of three runs of program's benchmark what; 0 when a run failed. */
u64 best_of_three(const char *program, const char *what)
{
	u64 best = 0;
	for (int i = 0; i < 3; i++) {
		u64 v = ktest_uprog::bench_result(program, what);
		if (!v)
			return 0;
		if (!best || v < best)
			best = v;
	}
	return best;
}

void report_beside_pipe(const struct kbench *b, const char *what)
{
	u64 rt = best_of_three("ipc_bench", what), pipe = best_of_three("fd_bench", "pipe_rt_same");
	pr_info("kbench: %s: pipe round trip of the same boot %llu ns; round trip %llu ns\n", b->name,
		(unsigned long long)pipe, (unsigned long long)rt);
	kbench_report(b, "ns/round trip", rt);
}

void bench_semop_rt_same(const struct kbench *b) { report_beside_pipe(b, "semop_rt_same"); }
void bench_mq_rt_same(const struct kbench *b) { report_beside_pipe(b, "mq_rt_same"); }

} // namespace

KBENCH(ipc_semop_rt_same, bench_semop_rt_same);
KBENCH(ipc_mq_rt_same, bench_mq_rt_same);
