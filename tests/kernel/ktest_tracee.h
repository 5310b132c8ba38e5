/*
 * A stopped task for the tracing suites: a kernel thread that sleeps
 * uninterruptibly until it is stopped, so that its saved user frame and
 * thread state hold still while a suite reads and writes them, and no
 * signal a suite leaves pending can wake it.
 */
#pragma once
#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/string.h>
#include "ktest_threads.h"

namespace ktest_tracee {

inline int sleep_until_stopped(void *)
{
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

class [[nodiscard]] Tracee {
public:
	Tracee() : task_(kthread_create(sleep_until_stopped, nullptr, "ktest_tracee"))
	{
		if (IS_ERR(task_)) {
			task_ = nullptr;
			return;
		}
		get_task_struct(task_);
		/* The default actions of a user process, not a kernel thread's ignored signals. */
		flush_signal_handlers(task_, 1);
		/* Settled in its sleep before anyone looks at it. */
		ktest_threads::yield_until([this] { return ktest_threads::is_asleep(task_); });
		memset(task_pt_regs(task_), 0, sizeof(struct pt_regs));
	}
	~Tracee()
	{
		if (!task_)
			return;
		/* Nothing a suite left behind may follow the thread into its exit. */
		flush_signals(task_);
		task_->flags |= PF_KTHREAD;
		kthread_stop(task_);
		put_task_struct(task_);
	}
	Tracee(const Tracee &) = delete;
	Tracee &operator=(const Tracee &) = delete;

	struct task_struct *task() const { return task_; }
	struct pt_regs *regs() const { return task_pt_regs(task_); }

private:
	struct task_struct *task_;
};

} // namespace ktest_tracee
