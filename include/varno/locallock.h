/*
 * Per-processor local locks: protect per-processor data (preload pools) in
 * a way that keeps the holder on its processor.
 *
 * A local lock is a sleeping per-processor lock: the taker disables
 * migration, and unless it already owns the lock takes the spinlock (without
 * a second migration pin) and becomes its owner; a nesting count lets the
 * owner take it again. The holder stays preemptible, and a contender sleeps
 * and lends it its priority.
 */
#pragma once
#include <varno/percpu.h>
#include <varno/spinlock.h>
#include <varno/smp.h>
#include <varno/cpumask.h>
#include <varno/migrate_disable.h>
#include <asm/current.h>

struct local_irq_lock {
	spinlock_t lock;
	void *owner;
	int nestcnt;
	unsigned long flags;
};

#define DEFINE_LOCAL_IRQ_LOCK(lvar) \
	DEFINE_PER_CPU(struct local_irq_lock, lvar) = { __SPIN_LOCK_UNLOCKED((lvar).lock), nullptr, 0, 0 }
#define DECLARE_LOCAL_IRQ_LOCK(lvar) DECLARE_PER_CPU(struct local_irq_lock, lvar)

/* The owner and nesting steps around the lock's own turn (Lock/Unlock: already pinned). */
template <void (*Lock)(spinlock_t *)>
static __always_inline void __local_lock_with(struct local_irq_lock *lv)
{
	if (lv->owner != current) {
		Lock(&lv->lock);
		lv->owner = current;
	}
	lv->nestcnt++;
}

template <void (*Unlock)(spinlock_t *)>
static __always_inline void __local_unlock_with(struct local_irq_lock *lv)
{
	if (--lv->nestcnt)
		return;
	lv->owner = nullptr;
	Unlock(&lv->lock);
}

static inline void __local_lock(struct local_irq_lock *lv) { __local_lock_with<rt_spin_lock__no_mg>(lv); }
static inline void __local_unlock(struct local_irq_lock *lv) { __local_unlock_with<rt_spin_unlock__no_mg>(lv); }

#define local_lock(lvar)                                                   \
	do {                                                               \
		migrate_disable();                                         \
		__local_lock(this_cpu_ptr(&(lvar)));                       \
	} while (0)

#define local_unlock(lvar)                                                 \
	do {                                                               \
		__local_unlock(this_cpu_ptr(&(lvar)));                     \
		migrate_enable();                                          \
	} while (0)

/* Another processor's instance (draining that processor's per-CPU data). */
#define local_lock_on(lvar, cpu)                                           \
	do {                                                               \
		migrate_disable();                                         \
		__local_lock(&per_cpu(lvar, cpu));                         \
	} while (0)

#define local_unlock_on(lvar, cpu)                                         \
	do {                                                               \
		__local_unlock(&per_cpu(lvar, cpu));                       \
		migrate_enable();                                          \
	} while (0)

/* Puts one instance in the unlocked state (one of a per-CPU allocation, say). */
static inline void local_irq_lock_init_one(struct local_irq_lock *lv)
{
	spin_lock_init(&lv->lock);
	lv->owner = nullptr;
	lv->nestcnt = 0;
}

/* Puts every possible processor's instance in the unlocked state. */
#define local_irq_lock_init(lvar)                                          \
	do {                                                               \
		int __cpu;                                                 \
		for_each_possible_cpu(__cpu)                               \
			local_irq_lock_init_one(&per_cpu(lvar, __cpu));    \
	} while (0)

/*
 * The interrupt-disabling forms: with interrupts threaded and spinlocks
 * sleeping, a local lock already excludes every other user on the
 * processor, so these take it as the plain form does (flags stays 0).
 */
#define local_lock_irqsave(lvar, flags)                                    \
	do {                                                               \
		(flags) = 0;                                               \
		local_lock(lvar);                                          \
	} while (0)
#define local_unlock_irqrestore(lvar, flags)                               \
	do {                                                               \
		(void)(flags);                                             \
		local_unlock(lvar);                                        \
	} while (0)
#define local_lock_irqsave_on(lvar, flags, cpu)                            \
	do {                                                               \
		(flags) = 0;                                               \
		local_lock_on(lvar, cpu);                                  \
	} while (0)
#define local_unlock_irqrestore_on(lvar, flags, cpu)                       \
	do {                                                               \
		(void)(flags);                                             \
		local_unlock_on(lvar, cpu);                                \
	} while (0)
