/*
 * The common cases of migrate_disable/migrate_enable, inline: a task in task
 * context, interrupts on, no atomic-context disable open, no deferred
 * affinity change, and its processor not being taken down. There the whole
 * work is the task's nesting depth, its lazy-preemption count and the
 * processor's pin count, under a raised preempt count. Every other case
 * returns false and the caller takes the full path, which warns, waits or
 * applies what is pending.
 *
 * Sleeping spinlocks take these on every lock and unlock; everything else
 * goes through migrate_disable()/migrate_enable().
 */
#pragma once
#include <varno/compiler.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/irqflags.h>
#include <varno/sched.h>
#include <varno/migrate_disable.h>

/*
 * A processor's pins against its take-down (kernel/cpu_pin.cpp). Changed
 * only on their own processor, under a raised preempt count.
 */
struct cpu_pin {
	struct task_struct *unplug; /* the task draining the pins, or null */
	int refcount;               /* pins held */
};
DECLARE_PER_CPU(struct cpu_pin, cpu_pin);

extern "C" {
void pin_current_cpu(void);
void unpin_current_cpu(void);
}

/* Task context with interrupts on and no atomic-context disable open. */
static __always_inline bool migrate_plain_context(const struct task_struct *p)
{
	return (preempt_count_raw() & 0x7fffffff) == 0 && !p->migrate_disable_atomic && !irqs_disabled();
}

/*
 * Raise the preempt count from zero as preempt_disable() does, recording
 * `where` (the code that disabled preemption) for the atomic-sleep reports.
 */
static __always_inline void migrate_pin_preempt_off(struct task_struct *p, void (*where)(void))
{
	__preempt_count_add(1);
	barrier();
	p->preempt_disable_ip = (unsigned long)where;
}

static __always_inline bool migrate_disable_fast(void)
{
	struct task_struct *p = current;

	if (unlikely(!migrate_plain_context(p)))
		return false;
	if (p->migrate_disable) {
		p->migrate_disable++;
		return true;
	}
	migrate_pin_preempt_off(p, migrate_disable);
	p->thread_info.preempt_lazy_count++;
	barrier();
	struct cpu_pin *pin = this_cpu_ptr(&cpu_pin);
	if (likely(!pin->unplug))
		pin->refcount++;
	else
		pin_current_cpu();
	p->migrate_disable = 1;
	barrier();
	__preempt_count_sub(1);
	/* A lazy request waits for the lazy count just raised: only an immediate one preempts. */
	if (unlikely(preempt_count_raw() == 0))
		preempt_schedule();
	return true;
}

static __always_inline bool migrate_enable_fast(void)
{
	struct task_struct *p = current;

	if (unlikely(!migrate_plain_context(p)))
		return false;
	int depth = p->migrate_disable;
	if (depth > 1) {
		p->migrate_disable = depth - 1;
		return true;
	}
	if (unlikely(depth != 1 || p->migrate_disable_update))
		return false;
	migrate_pin_preempt_off(p, migrate_enable);
	p->migrate_disable = 0;
	struct cpu_pin *pin = this_cpu_ptr(&cpu_pin);
	if (likely(!pin->unplug && pin->refcount > 0))
		pin->refcount--;
	else
		unpin_current_cpu();
	barrier();
	__preempt_count_sub(1);
	/* The lazy count is still raised: only an immediate request preempts here. */
	if (unlikely(preempt_count_raw() == 0))
		preempt_schedule();
	/* The preempt test with the lazy count dropped, on the task at hand. */
	int lazy = --p->thread_info.preempt_lazy_count;
	barrier();
	int word = preempt_count_raw();
	if (unlikely(word == 0 ||
		     (word == PREEMPT_ENABLED && !lazy &&
		      ((__atomic_load_n(&p->thread_info.flags, __ATOMIC_RELAXED) >> THREAD_FLAG_NEED_RESCHED_LAZY) & 1))))
		preempt_schedule();
	return true;
}
