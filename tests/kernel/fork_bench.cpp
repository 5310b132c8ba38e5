/*
 * Cost of a kernel thread's whole life: fork, first run, exit and reaping
 * by its parent (mean of 1,000).
 */
#include <varno/ktest.h>
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/uaccess.h>
#include <uapi/varno/sched.h>

namespace {

constexpr int ROUNDS = 1000;

int exit_at_once(void *)
{
	do_exit(0);
}

void bench_kernel_thread(const struct kbench *b)
{
	mm_segment_t old = get_fs();
	int status;

	set_fs(KERNEL_DS);
	u64 start = kbench_clock_ns();
	for (int i = 0; i < ROUNDS; i++) {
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
