/*
 * The common cases of migrate_disable/migrate_enable, inline: a task in task
 * context, interrupts on, no atomic-context disable open, no deferred
 * affinity change, and its processor not being taken down. There the whole
 * work is the task's nesting depth, its lazy-preemption count and the
 * processor's pin count, under a raised preempt count. Every other case
 * changes nothing and sends the caller to the full path, which warns,
 * waits or applies what is pending.
 *
 * Sleeping spinlocks take these on every lock and unlock; bottom-half
 * sections, the softirqs run at their end and the receive queue's enqueue
 * through migrate_disable_inline()/migrate_enable_inline() below;
 * everything else goes through migrate_disable()/migrate_enable().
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
bool pin_current_cpu_nowait(void);
void unpin_current_cpu(void);
}

/*
 * Task context with interrupts on (the task's own counts tested apart);
 * irqs_on: the caller has just turned interrupts on itself, so only the
 * preempt count is read.
 */
static __always_inline bool migrate_plain_context(bool irqs_on = false)
{
	bool atomic;

	asm volatile("testl $0x7fffffff, %%gs:%1" : "=@ccnz"(atomic) : "m"(__preempt_count));
	return !atomic && (irqs_on || !irqs_disabled());
}

/*
 * An int of the task and the one after it as one 64-bit value, for a
 * single comparison of both.
 */
static __always_inline u64 migrate_int_pair(const int *first)
{
	u64 pair;

	__builtin_memcpy(&pair, first, sizeof(pair));
	return pair;
}

/*
 * Raise the preempt count from zero as preempt_disable() does, recording
 * `where` (the code that disabled preemption) for the atomic-sleep reports.
 */
static __always_inline void migrate_pin_preempt_off(struct task_struct *p, void (*where)(void))
{
	__preempt_count_add(1);
	barrier();
	p->thread_info.preempt_disable_ip = (unsigned long)where;
}

/* Lower the count raised above without a preempt test (nothing was changed). */
static __always_inline void migrate_pin_preempt_back(void)
{
	barrier();
	__preempt_count_sub(1);
}

/* Under a raised count: is a take-down of this processor draining its pins? */
static __always_inline bool cpu_pin_unplugging(void)
{
	bool unplug;

	asm volatile("cmpq $0, %%gs:%1" : "=@ccnz"(unplug) : "m"(cpu_pin.unplug));
	return unplug;
}

static __always_inline void cpu_pin_get_local(void)
{
	asm volatile("incl %%gs:%0" : "+m"(cpu_pin.refcount));
}

/* Drops a pin; false (and nothing changed) when none is held. */
static __always_inline bool cpu_pin_put_local(void)
{
	bool negative;

	asm volatile("decl %%gs:%0" : "+m"(cpu_pin.refcount), "=@ccs"(negative));
	if (unlikely(negative)) {
		cpu_pin_get_local();
		return false;
	}
	return true;
}

enum migrate_fast {
	MIGRATE_FAST_DONE,    /* done */
	MIGRATE_FAST_RESCHED, /* done; the closing preempt test asks for preempt_schedule() */
	MIGRATE_FAST_NO,      /* nothing done: take the full path */
};

/*
 * The common case of migrate_disable() on p (current). Without calls of
 * its own, so that a caller inlining it keeps a leaf's frame.
 */
static __always_inline enum migrate_fast migrate_disable_try(struct task_struct *p)
{
	static_assert(__builtin_offsetof(struct task_struct, migrate_disable) ==
			      __builtin_offsetof(struct task_struct, migrate_disable_atomic) + sizeof(int),
		      "the atomic-context count and the depth are tested in one load");
	if (unlikely(!migrate_plain_context()))
		return MIGRATE_FAST_NO;
	/* No atomic-context disable open and depth 0, the common case, in one comparison. */
	if (unlikely(migrate_int_pair(&p->migrate_disable_atomic))) {
		if (p->migrate_disable_atomic)
			return MIGRATE_FAST_NO;
		p->migrate_disable++;
		return MIGRATE_FAST_DONE;
	}
	migrate_pin_preempt_off(p, migrate_disable);
	if (unlikely(cpu_pin_unplugging())) {
		migrate_pin_preempt_back();
		return MIGRATE_FAST_NO;
	}
	p->thread_info.preempt_lazy_count++;
	cpu_pin_get_local();
	p->migrate_disable = 1;
	barrier();
	/* A lazy request waits for the lazy count just raised: only an immediate one preempts. */
	if (unlikely(__preempt_count_dec_and_test()))
		return MIGRATE_FAST_RESCHED;
	return MIGRATE_FAST_DONE;
}

/*
 * The common case of migrate_enable() on p (current): the unpin, the
 * preempt-count drop with its test, then the lazy count's drop with the
 * test again.
 */
static __always_inline enum migrate_fast migrate_enable_try(struct task_struct *p, bool irqs_on = false)
{
	static_assert(__builtin_offsetof(struct task_struct, migrate_disable_atomic) ==
			      __builtin_offsetof(struct task_struct, migrate_disable_update) + sizeof(int),
		      "the deferred update and the atomic-context count are tested in one load");
	if (unlikely(!migrate_plain_context(irqs_on)))
		return MIGRATE_FAST_NO;
	/* Depth 1, no deferred update and no atomic-context disable open, the common case. */
	if (unlikely(migrate_int_pair(&p->migrate_disable_update) ||
		     p->migrate_disable != 1)) {
		/* Read again here, so that the common test above compares in memory. */
		int depth = __atomic_load_n(&p->migrate_disable, __ATOMIC_RELAXED);
		if (!p->migrate_disable_atomic && depth > 1) {
			p->migrate_disable = depth - 1;
			return MIGRATE_FAST_DONE;
		}
		return MIGRATE_FAST_NO;
	}
	migrate_pin_preempt_off(p, migrate_enable);
	/*
	 * The deferred update is tested again with preemption off: the
	 * stopper an affinity change sends here may have set it since, and
	 * can run again only once the depth below is 0, when it finishes a
	 * change this test did not see.
	 */
	if (unlikely(cpu_pin_unplugging() || READ_ONCE(p->migrate_disable_update) || !cpu_pin_put_local())) {
		migrate_pin_preempt_back();
		return MIGRATE_FAST_NO;
	}
	p->migrate_disable = 0;
	barrier();
	if (unlikely(__preempt_count_dec_and_test())) {
		/* Preempted next: the lazy count drops before, which changes nothing then. */
		p->thread_info.preempt_lazy_count--;
		return MIGRATE_FAST_RESCHED;
	}
	/*
	 * Then the lazy count drops, with the preempt test again. The lazy
	 * request, rarely set, is tested first: the count (still held only
	 * when pins nest, also rare) and the preempt count are read only when
	 * there is one.
	 */
	asm volatile("decl %0" : "+m"(p->thread_info.preempt_lazy_count) : : "memory", "cc");
	if (unlikely(test_bit_const(THREAD_FLAG_NEED_RESCHED_LAZY, &p->thread_info.flags))) {
		bool enabled;
		if (p->thread_info.preempt_lazy_count)
			return MIGRATE_FAST_DONE;
		asm volatile("cmpl %2, %%gs:%1" : "=@ccz"(enabled) : "m"(__preempt_count), "i"(PREEMPT_ENABLED));
		if (enabled)
			return MIGRATE_FAST_RESCHED;
	}
	return MIGRATE_FAST_DONE;
}

/*
 * migrate_disable() for the common case, by the running task self (for a
 * caller that has it at hand already); false: nothing done, take the full path.
 */
static __always_inline bool migrate_disable_fast_by(struct task_struct *self)
{
	enum migrate_fast r = migrate_disable_try(self);

	if (unlikely(r == MIGRATE_FAST_RESCHED))
		preempt_schedule();
	return r != MIGRATE_FAST_NO;
}

/*
 * migrate_enable() for the common case, by the running task self; false:
 * take the full path. irqs_on: the caller turned interrupts on just before
 * (the end of a bottom-half section), so their state is not read again.
 */
static __always_inline bool migrate_enable_fast_by(struct task_struct *self, bool irqs_on = false)
{
	enum migrate_fast r = migrate_enable_try(self, irqs_on);

	if (unlikely(r == MIGRATE_FAST_RESCHED))
		preempt_schedule();
	return r != MIGRATE_FAST_NO;
}

static __always_inline bool migrate_disable_fast(void) { return migrate_disable_fast_by(current); }
static __always_inline bool migrate_enable_fast(void) { return migrate_enable_fast_by(current); }

/* migrate_disable() and migrate_enable() with the common case inline, for the hottest callers. */
static __always_inline void migrate_disable_inline(void)
{
	if (likely(migrate_disable_fast()))
		return;
	migrate_disable();
}

/* migrate_enable_inline() by the running task self (for a caller that has it at hand already). */
static __always_inline void migrate_enable_inline_by(struct task_struct *self)
{
	if (likely(migrate_enable_fast_by(self)))
		return;
	migrate_enable();
}

static __always_inline void migrate_enable_inline(void)
{
	migrate_enable_inline_by(current);
}

/* Whether the task holds a migration pin already. */
static __always_inline bool task_migrate_pinned(const struct task_struct *task)
{
	return __atomic_load_n(&task->migrate_disable, __ATOMIC_RELAXED) > 0;
}

/*
 * A section that only needs the processor kept, for a caller that may be
 * pinned already (a pin of its own would only nest under that one and be
 * dropped before it): migrate_disable_inline() unless the task is pinned;
 * true when it pinned itself here, to be handed to the matching release.
 */
static __always_inline bool migrate_disable_unless_pinned(void)
{
	if (task_migrate_pinned(current))
		return false;
	migrate_disable_inline();
	return true;
}

static __always_inline void migrate_enable_if_pinned_here(bool pinned_here)
{
	if (pinned_here)
		migrate_enable_inline();
}
