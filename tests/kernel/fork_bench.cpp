/*
 * Cost of a kernel thread's whole life: fork, first run, exit, reaping by its
 * parent and the deferred free of its task and stack. Those frees run in RCU
 * batches a few hundred threads behind, so the figure is the mean of 8,000
 * lives timed after 2,000 untimed ones: by then every timed round pays for one
 * earlier thread's free, and where the last batches fall moves the mean little.
 */
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/uaccess.h>
#include <uapi/varno/sched.h>

namespace {

constexpr int WARMUP = 2000;
constexpr int ROUNDS = 8000;

int exit_at_once(void *)
{
	do_exit(0);
}

void bench_kernel_thread(const struct kbench *b)
{
	mm_segment_t old = get_fs();
	int status;

	set_fs(KERNEL_DS);
	u64 start = 0;
	for (int i = 0; i < WARMUP + ROUNDS; i++) {
		if (i == WARMUP)
			start = kbench_clock_ns();
		pid_t pid = kernel_thread(exit_at_once, nullptr, CLONE_FS | CLONE_FILES | SIGCHLD);
		if (pid > 0)
			(void)kernel_wait4(pid, &status, 0, nullptr);
	}
	u64 elapsed = kbench_clock_ns() - start;
	set_fs(old);
	kbench_report(b, "ns", elapsed / ROUNDS);
}

}  // namespace

KBENCH(kernel_thread_create_exit, bench_kernel_thread);
