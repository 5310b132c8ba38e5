/*
 * Softirq internals shared by kernel/softirq.cpp, its start-up stand-in
 * (kernel/softirq_standin.cpp) and the host tests.
 */
#pragma once
#include <varno/interrupt.h>
#include <varno/percpu.h>
#include <asm/hardirq.h>

/* Task flags this code reads and writes. */
#define PF_IN_SOFTIRQ 0x00000001U /* inside a softirq handler */
#define PF_MEMALLOC   0x00000800U /* may dip into the memory reserves */

/*
 * STAND-IN for the softirq fields of task_struct until tasks exist: every
 * processor runs one task, its boot task, whose record is boot_softirq_task;
 * softirq_curr, when set, names another record as the running task (the
 * softirq threads, once they run). With the scheduler these fields move into
 * task_struct and softirq_current() becomes "current".
 */
struct softirq_task {
	int softirq_nestcnt;      /* depth of bottom-half-disabled sections */
	unsigned int softirqs_raised; /* softirqs this task has been asked to run */
	unsigned int flags;       /* PF_IN_SOFTIRQ, PF_MEMALLOC */
};

/* Which task runs softirq N on this processor, or null. */
struct softirq_runner {
	struct softirq_task *runner[NR_SOFTIRQS];
};

extern "C" {
DECLARE_PER_CPU(struct softirq_task, boot_softirq_task);
DECLARE_PER_CPU(struct softirq_task *, softirq_curr);
/* The two threads of each processor; null until they exist. */
DECLARE_PER_CPU(struct softirq_task *, ksoftirqd);
DECLARE_PER_CPU(struct softirq_task *, ktimer_softirqd);
DECLARE_PER_CPU(struct softirq_runner, softirq_runners);
DECLARE_PER_CPU(struct tasklet_head, tasklet_vec);
DECLARE_PER_CPU(struct tasklet_head, tasklet_hi_vec);
/* STAND-IN for the per-CPU kstat softirq counts until kernel statistics exist. */
DECLARE_PER_CPU(unsigned int[NR_SOFTIRQS], softirq_kstat);

/* Runs the current task's raised softirqs; interrupts off, nesting count >= 1. */
void do_current_softirqs(void);

/* The thread functions of "ksoftirqd/%u" and "ktimersoftd/%u". */
int ksoftirqd_should_run(unsigned int cpu);
int ktimer_softirqd_should_run(unsigned int cpu);
void run_ksoftirqd(unsigned int cpu);
void ksoftirqd_set_sched_params(unsigned int cpu);
void ktimer_softirqd_set_sched_params(unsigned int cpu);
void ktimer_softirqd_clr_sched_params(unsigned int cpu, bool online);

/*
 * STAND-IN until the scheduler exists (kernel/softirq_standin.cpp):
 * softirq_task_wake() stands for wake_up_process() of a softirq thread;
 * softirq_standin_kick() is called where a thread would be woken but none
 * exists yet, and arranges for softirq_standin_run() at the next quiescent
 * point.
 */
void softirq_task_wake(struct softirq_task *thread);
void softirq_standin_kick(void);
}

static inline struct softirq_task *softirq_current(void)
{
	struct softirq_task *t = this_cpu_read(softirq_curr);
	return t ? t : this_cpu_ptr(&boot_softirq_task);
}

static inline unsigned int local_softirq_pending(void)
{
	return this_cpu_read(irq_stat.__softirq_pending);
}

static inline void set_softirq_pending(unsigned int mask)
{
	this_cpu_write(irq_stat.__softirq_pending, mask);
}
