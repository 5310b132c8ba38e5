/*
 * Small helpers for the in-kernel suites that run real threads: giving the
 * processor away until something has happened, telling a sleeping thread
 * from one still on its way to sleep, and the tail a test thread ends with
 * so that kthread_stop() always finds it.
 */
#ifndef VARNO_TESTS_KERNEL_KTEST_THREADS_H
#define VARNO_TESTS_KERNEL_KTEST_THREADS_H

#include <varno/kthread.h>
#include <varno/sched.h>
#include <varno/sched/clock.h>
#include <varno/cpumask.h>
#include <varno/sched/affinity.h>
#include <varno/atomic.h>

namespace ktest_threads {

/*
 * Scenarios written for one processor (queue order, priority order, one
 * run queue) keep the test thread, and each thread it makes (pin()), on
 * CPU 0 while they run; other processors would run the threads at once.
 */
class OnBootCpu {
public:
	OnBootCpu()
	{
		cpumask_copy(&saved_, &current->cpus_allowed);
		set_cpus_allowed_ptr(current, cpumask_of(0));
	}
	~OnBootCpu() { set_cpus_allowed_ptr(current, &saved_); }
	OnBootCpu(const OnBootCpu &) = delete;
	OnBootCpu &operator=(const OnBootCpu &) = delete;

	static void pin(struct task_struct *p) { set_cpus_allowed_ptr(p, cpumask_of(0)); }

private:
	struct cpumask saved_;
};

/* The highest-numbered online processor other than this one (a hot-plug test's victim), -1 when there is none. */
inline int other_online_cpu(void)
{
	int found = -1, cpu;

	for_each_online_cpu(cpu)
		if (cpu != (int)raw_smp_processor_id())
			found = cpu;
	return found;
}

constexpr u64 DEFAULT_WAIT_NS = 2000000000ULL;

/* Gives the processor away until cond holds; false once limit_ns have passed. */
template <typename Cond>
inline bool yield_until(Cond cond, u64 limit_ns = DEFAULT_WAIT_NS)
{
	u64 start = local_clock();

	while (!cond()) {
		if (local_clock() - start > limit_ns)
			return false;
		schedule();
	}
	return true;
}

/*
 * A thread's "done" flag, set once its results are stored: a release, so
 * that neither the compiler nor the processor moves those stores past it
 * (a plain WRITE_ONCE orders only against other such accesses, and the
 * compiler may sink a plain result store below it). Read with is_done(),
 * an acquire, before the results.
 */
template <typename T> inline void set_done(T &flag)
{
	AtomicRef(flag).store(true, MemoryOrder::Release);
}

template <typename T> inline bool is_done(T &flag)
{
	return AtomicRef(flag).load(MemoryOrder::Acquire);
}

/* Asleep and fully switched out: neither queued nor still running its last switch. */
inline bool is_asleep(const struct task_struct *t)
{
	return READ_ONCE(t->state) != TASK_RUNNING && !READ_ONCE(t->on_rq) && !READ_ONCE(t->on_cpu);
}

/* For threads taking turns: sleeps until *turn names this thread (me). */
inline void wait_for_turn(const volatile int *turn, int me)
{
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (READ_ONCE(*turn) == me)
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

/*
 * A test thread's tail: sleeps until kthread_stop(), so that a thread done
 * early is still there to be stopped. Returns 0 for thread functions to
 * pass on as their exit code.
 */
inline int park_until_stopped(void)
{
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop())
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

} // namespace ktest_threads

#endif
