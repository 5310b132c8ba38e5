/*
 * Softirq internals shared by kernel/softirq.cpp, the thread wake-up
 * (kernel/softirq_wake.cpp) and the host tests.
 */
#pragma once
#include <varno/interrupt.h>
#include <varno/percpu.h>
#include <asm/hardirq.h>
#include <varno/bottom_half_raise.h>
#include <varno/spinlock_types.h>

#ifdef __VARNO_HOST_TEST
/*
 * The host tests model a task by the three fields this code uses; every
 * processor runs its boot task unless softirq_curr names another one.
 */
#define PF_IN_SOFTIRQ 0x00000001U /* inside a softirq handler */
#define PF_MEMALLOC   0x00000800U /* may dip into the memory reserves */
struct task_struct {
	int softirq_nestcnt;      /* depth of bottom-half-disabled sections */
	unsigned int softirqs_raised; /* softirqs this task has been asked to run */
	unsigned int flags;       /* PF_IN_SOFTIRQ, PF_MEMALLOC */
};
extern "C" {
DECLARE_PER_CPU(struct task_struct, boot_softirq_task);
DECLARE_PER_CPU(struct task_struct *, softirq_curr);
}
static inline struct task_struct *softirq_current(void)
{
	struct task_struct *t = this_cpu_read(softirq_curr);
	return t ? t : this_cpu_ptr(&boot_softirq_task);
}
/* What the interrupt bracket asks the scheduler; the host tests answer. */
bool is_idle_task(const struct task_struct *p);
bool need_resched(void);
extern "C" int idle_cpu(int cpu);
#else
#include <varno/sched.h>
static inline struct task_struct *softirq_current(void) { return current; }
#endif

/* Which task runs softirq N on this processor, or null. */
struct softirq_runner {
	struct task_struct *runner[NR_SOFTIRQS];
};

extern "C" {
/* The two threads of each processor; null until they exist. */
DECLARE_PER_CPU(struct task_struct *, ksoftirqd);
DECLARE_PER_CPU(struct task_struct *, ktimer_softirqd);
DECLARE_PER_CPU(struct softirq_runner, softirq_runners);
DECLARE_PER_CPU(struct tasklet_head, tasklet_vec);
DECLARE_PER_CPU(struct tasklet_head, tasklet_hi_vec);

/* Runs the current task's raised softirqs; interrupts off, nesting count >= 1. */
void do_current_softirqs(void);

/* The thread functions of "ksoftirqd/%u" and "ktimersoftd/%u". */
int ksoftirqd_should_run(unsigned int cpu);
int ktimer_softirqd_should_run(unsigned int cpu);
void run_ksoftirqd(unsigned int cpu);
void ksoftirqd_set_sched_params(unsigned int cpu);
void ktimer_softirqd_set_sched_params(unsigned int cpu);
void ktimer_softirqd_clr_sched_params(unsigned int cpu, bool online);

/* Wakes a softirq thread unless it is running (the host tests record the call instead). */
void softirq_task_wake(struct task_struct *thread);
/* Whether a softirq's runner is running or waits on a lock, and so has the softirq in hand. */
bool softirq_runner_busy(struct task_struct *tsk);
/*
 * The softirqs tasks queued on a local lock have been asked to run: each
 * runs them once it has the lock.
 */
unsigned int softirq_lock_waiters_raised(spinlock_t *lock);
/*
 * This processor's pending softirqs that no busy task has in hand (those
 * the idle entry reports). Interrupts are disabled.
 */
unsigned int softirq_pending_not_in_hand(void);
/* Makes the current thread real-time (SCHED_FIFO, priority 1) or gives it back SCHED_NORMAL. */
void softirq_thread_set_fifo(bool fifo);
/* Whether this processor's real-time queue is throttled, "ktimersoftd/%u" with it. */
bool softirq_rt_throttled(void);
}

