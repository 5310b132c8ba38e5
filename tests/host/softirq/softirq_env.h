/* Fakes the softirq and irq_work code calls, and their records. */
#pragma once
#include <vector>

#include "host_prefix.h"
#include <varno/interrupt.h>
#include <varno/kernel_stat.h>
#include <varno/irq_work.h>
#include <varno/preempt.h>
#include <varno/irqflags.h>
#include "softirq.h"
#include <varno/tick.h>
#include <varno/rcutree.h>
#include "host_unprefix.h"

namespace softirq_env {
/* Calls of the fakes, reset by reset(). */
extern std::vector<struct task_struct *> woken;
extern int msleeps;
extern void (*on_msleep)();
extern int irq_work_raises;
extern bool tick_stopped;
extern std::vector<int> ipis;
/* What the scheduler fakes answer: the current task is the idle task, a reschedule is due. */
extern bool idle;
extern bool resched;
/* What softirq_runner_busy answers for every runner. */
extern bool runner_busy;
/* What softirq_lock_waiters_raised answers for every local lock. */
extern unsigned int waiters_raised;
/* Calls of the read-copy-update, tick and migration fakes. */
extern int rcu_irq_enters, rcu_irq_exits, rcu_quiescent_states;
extern int tick_irq_enters, tick_nohz_irq_exits;
extern int migrate_disabled;
/* What the last softirq_thread_set_fifo call asked. */
extern bool fifo;
/* What softirq_rt_throttled answers: this processor's real-time queue is throttled. */
extern bool rt_throttled;

/* Empties every list and per-CPU softirq state and the records. */
void reset();
}

extern "C" {
DECLARE_PER_CPU(struct llist_head, raised_list);
DECLARE_PER_CPU(struct llist_head, lazy_list);
}
