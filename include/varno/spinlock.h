/*
 * Spinning and sleeping spinlocks.
 *
 * raw_spinlock_t is a queued spinlock taken with preemption (and, in the
 * _irq/_irqsave forms, interrupts) off; its holder must not sleep.
 *
 * spinlock_t: with VARNO_SLEEPING_SPINLOCKS (spinlock_types.h) it is an
 * rt_mutex: a contender sleeps and lends its priority to the holder, the
 * holder stays preemptible but pinned to its CPU (migrate_disable), and the
 * _irq/_irqsave forms leave interrupts alone (the saved flags are 0).
 * Without it, spinlock_t is a raw spinlock under the same names.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/irqflags.h>
#include <varno/preempt.h>
#include <varno/bottom_half.h>
#include <varno/spinlock_types.h>
#include <varno/lockdep.h>
#include <varno/lock_guard.h>
#include <asm/qspinlock.h>

/* The architecture lock, for the few users below the raw-lock layer (oops serialisation). */
static __always_inline void arch_spin_lock(arch_spinlock_t *l) { queued_spin_lock(l); }
static __always_inline bool arch_spin_trylock(arch_spinlock_t *l) { return queued_spin_trylock(l); }
static __always_inline void arch_spin_unlock(arch_spinlock_t *l) { queued_spin_unlock(l); }
static __always_inline bool arch_spin_is_locked(const arch_spinlock_t *l) { return queued_spin_is_locked(l); }

#ifdef __cplusplus
extern "C" {
#endif
/* Out-of-line entry points; their text range is what in_lock_functions() tests. */
void _raw_spin_lock(raw_spinlock_t *lock);
void _raw_spin_lock_irq(raw_spinlock_t *lock);
unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *lock);
void _raw_spin_lock_bh(raw_spinlock_t *lock);
int _raw_spin_trylock(raw_spinlock_t *lock);
int _raw_spin_trylock_bh(raw_spinlock_t *lock);
void _raw_spin_unlock_irq(raw_spinlock_t *lock);
void _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags);
void _raw_spin_unlock_bh(raw_spinlock_t *lock);
int in_lock_functions(unsigned long addr);
#ifdef __cplusplus
}
#endif

/* Only for units that say they hold lock text (site_in_lock_text, <varno/preempt.h>). */
#if defined(VARNO_LOCK_TEXT_UNIT) || defined(VARNO_LOCK_TEXT_MIXED)
#define __lockfunc __attribute__((section(".spinlock.text"))) noinline
#endif

static __always_inline void raw_spin_lock_init(raw_spinlock_t *l)
{
	*l = (raw_spinlock_t)__RAW_SPIN_LOCK_UNLOCKED(*l);
}

/* The inline forms; the _raw_spin_* entry points are built from these. */
static __always_inline void __raw_spin_lock(raw_spinlock_t *l)
{
	preempt_disable();
	queued_spin_lock(&l->raw_lock);
}
static __always_inline void __raw_spin_unlock(raw_spinlock_t *l)
{
	queued_spin_unlock(&l->raw_lock);
	preempt_enable();
}
static __always_inline int __raw_spin_trylock(raw_spinlock_t *l)
{
	preempt_disable();
	if (queued_spin_trylock(&l->raw_lock))
		return 1;
	preempt_enable();
	return 0;
}
/*
 * The interrupt forms: the interrupts-off and preemption-off tracers share
 * one key, tested once; while it is off (the common case) the interrupt
 * change and the preempt count change make no test of it of their own.
 */
/* With interrupts just turned off: the tracers' notice of it, the preempt count, the lock. */
static __always_inline void __raw_spin_lock_irqs_off(raw_spinlock_t *l)
{
	if (unlikely(trace_irqflags_hooked())) {
		trace_irqflags_off();
		preempt_disable();
	} else {
		preempt_disable_untraced();
	}
	queued_spin_lock(&l->raw_lock);
}
static __always_inline void __raw_spin_lock_irq(raw_spinlock_t *l)
{
	raw_local_irq_disable();
	__raw_spin_lock_irqs_off(l);
}
static __always_inline unsigned long __raw_spin_lock_irqsave(raw_spinlock_t *l)
{
	unsigned long flags;

	raw_local_irq_save(flags);
	__raw_spin_lock_irqs_off(l);
	return flags;
}
static __always_inline void __raw_spin_unlock_irq(raw_spinlock_t *l)
{
	queued_spin_unlock(&l->raw_lock);
	if (unlikely(trace_irqflags_hooked())) {
		local_irq_enable();
		preempt_enable();
	} else {
		raw_local_irq_enable();
		preempt_enable_untraced();
	}
}
static __always_inline void __raw_spin_unlock_irqrestore(raw_spinlock_t *l, unsigned long flags)
{
	queued_spin_unlock(&l->raw_lock);
	if (unlikely(trace_irqflags_hooked())) {
		local_irq_restore(flags);
		preempt_enable();
	} else {
		raw_local_irq_restore(flags);
		preempt_enable_untraced();
	}
}
/*
 * The bottom-half forms. Disabling bottom halves only pins the task here
 * (bottom_half.h), so they disable preemption themselves: a holder that
 * could be preempted would leave a task of its processor spinning on the
 * lock for good, and a waiter that could be would share its processor's
 * queue nodes with the task that preempted it.
 */
static __always_inline void __raw_spin_lock_bh(raw_spinlock_t *l)
{
	__local_bh_disable();
	preempt_disable();
	queued_spin_lock(&l->raw_lock);
}
static __always_inline void __raw_spin_unlock_bh(raw_spinlock_t *l)
{
	queued_spin_unlock(&l->raw_lock);
	preempt_enable();
	__local_bh_enable();
}
static __always_inline int __raw_spin_trylock_bh(raw_spinlock_t *l)
{
	__local_bh_disable();
	preempt_disable();
	if (queued_spin_trylock(&l->raw_lock))
		return 1;
	preempt_enable();
	__local_bh_enable();
	return 0;
}

#define raw_spin_lock(l)   __raw_spin_lock(l)
#define raw_spin_unlock(l) __raw_spin_unlock(l)
#define raw_spin_lock_nested(l, subclass) __raw_spin_lock(l)
#if defined(__VARNO_HOST_TEST)
#define raw_spin_trylock(l)                    __raw_spin_trylock(l)
#define raw_spin_lock_irq(l)                   __raw_spin_lock_irq(l)
#define raw_spin_unlock_irq(l)                 __raw_spin_unlock_irq(l)
#define raw_spin_lock_irqsave(l, flags)        do { (flags) = __raw_spin_lock_irqsave(l); } while (0)
#define raw_spin_unlock_irqrestore(l, flags)   __raw_spin_unlock_irqrestore(l, flags)
#define raw_spin_lock_bh(l)                    __raw_spin_lock_bh(l)
#define raw_spin_unlock_bh(l)                  __raw_spin_unlock_bh(l)
#define raw_spin_trylock_bh(l)                 __raw_spin_trylock_bh(l)
#else
#define raw_spin_trylock(l)                    _raw_spin_trylock(l)
#define raw_spin_lock_irq(l)                   _raw_spin_lock_irq(l)
#define raw_spin_unlock_irq(l)                 _raw_spin_unlock_irq(l)
#define raw_spin_lock_irqsave(l, flags)        do { (flags) = _raw_spin_lock_irqsave(l); } while (0)
#define raw_spin_unlock_irqrestore(l, flags)   _raw_spin_unlock_irqrestore(l, flags)
#define raw_spin_lock_bh(l)                    _raw_spin_lock_bh(l)
#define raw_spin_unlock_bh(l)                  _raw_spin_unlock_bh(l)
#define raw_spin_trylock_bh(l)                 _raw_spin_trylock_bh(l)
#endif
/*
 * The interrupt-saving turns in line, for a caller that takes a raw lock
 * this way once per operation on a hot path: the bodies the entry points
 * _raw_spin_lock_irqsave()/_raw_spin_unlock_irqrestore() are built from, so
 * the two never differ but in where they stand. Outside the lock text, the
 * preemption-disable site recorded is the caller's own.
 */
#define raw_spin_lock_irqsave_inline(l, flags) do { (flags) = __raw_spin_lock_irqsave(l); } while (0)
#define raw_spin_unlock_irqrestore_inline(l, flags) __raw_spin_unlock_irqrestore(l, flags)
#define raw_spin_lock_irqsave_nested(l, flags, subclass) raw_spin_lock_irqsave(l, flags)
#define raw_spin_trylock_irqsave(l, flags) \
	({ local_irq_save(flags); raw_spin_trylock(l) ? 1 : ({ local_irq_restore(flags); 0; }); })
#define raw_spin_is_locked(l)    queued_spin_is_locked(&(l)->raw_lock)
#define raw_spin_is_contended(l) queued_spin_is_contended(&(l)->raw_lock)
#define raw_spin_unlock_wait(l)  queued_spin_unlock_wait(&(l)->raw_lock)

#if VARNO_SLEEPING_SPINLOCKS
#include <varno/spinlock_rt.h>
#else
static __always_inline void spin_lock_init(spinlock_t *l) { raw_spin_lock_init(&l->rlock); }
static __always_inline void spin_lock(spinlock_t *l) { raw_spin_lock(&l->rlock); }
static __always_inline void spin_unlock(spinlock_t *l) { raw_spin_unlock(&l->rlock); }
static __always_inline int spin_trylock(spinlock_t *l) { return raw_spin_trylock(&l->rlock); }
static __always_inline void spin_lock_irq(spinlock_t *l) { raw_spin_lock_irq(&l->rlock); }
static __always_inline void spin_unlock_irq(spinlock_t *l) { raw_spin_unlock_irq(&l->rlock); }
static __always_inline void spin_lock_bh(spinlock_t *l) { raw_spin_lock_bh(&l->rlock); }
static __always_inline void spin_unlock_bh(spinlock_t *l) { raw_spin_unlock_bh(&l->rlock); }
#define spin_lock_irqsave(l, flags) raw_spin_lock_irqsave(&(l)->rlock, flags)
#define spin_trylock_irqsave(l, flags) raw_spin_trylock_irqsave(&(l)->rlock, flags)
static __always_inline void spin_unlock_irqrestore(spinlock_t *l, unsigned long f)
{
	raw_spin_unlock_irqrestore(&l->rlock, f);
}
static __always_inline bool spin_is_locked(spinlock_t *l) { return raw_spin_is_locked(&l->rlock); }
#define spin_lock_nested(l, subclass) spin_lock(l)
#endif

#ifdef __cplusplus
/*
 * Scoped holders (varno/lock_guard.h), one per acquire/release pair:
 *   RawSpinLock guard(desc->lock);    ... raw_spin_lock() / raw_spin_unlock()
 * The _irq forms disable and re-enable interrupts; the _irqsave forms restore
 * the state they found.
 */
struct RawSpinLockOps {
	using State = LockGuardNoState;
	static void lock(raw_spinlock_t &l, State &) { raw_spin_lock(&l); }
	static void unlock(raw_spinlock_t &l, State &) { raw_spin_unlock(&l); }
};
struct RawSpinLockIrqOps {
	using State = LockGuardNoState;
	static void lock(raw_spinlock_t &l, State &) { raw_spin_lock_irq(&l); }
	static void unlock(raw_spinlock_t &l, State &) { raw_spin_unlock_irq(&l); }
};
struct RawSpinLockIrqSaveOps {
	using State = unsigned long;
	static void lock(raw_spinlock_t &l, State &flags) { raw_spin_lock_irqsave(&l, flags); }
	static void unlock(raw_spinlock_t &l, State &flags) { raw_spin_unlock_irqrestore(&l, flags); }
};
struct SpinLockOps {
	using State = LockGuardNoState;
	static void lock(spinlock_t &l, State &) { spin_lock(&l); }
	static void unlock(spinlock_t &l, State &) { spin_unlock(&l); }
};
struct SpinLockBhOps {
	using State = LockGuardNoState;
	static void lock(spinlock_t &l, State &) { spin_lock_bh(&l); }
	static void unlock(spinlock_t &l, State &) { spin_unlock_bh(&l); }
};
struct SpinLockIrqOps {
	using State = LockGuardNoState;
	static void lock(spinlock_t &l, State &) { spin_lock_irq(&l); }
	static void unlock(spinlock_t &l, State &) { spin_unlock_irq(&l); }
};
struct SpinLockIrqSaveOps {
	using State = unsigned long;
	static void lock(spinlock_t &l, State &flags) { spin_lock_irqsave(&l, flags); }
	static void unlock(spinlock_t &l, State &flags) { spin_unlock_irqrestore(&l, flags); }
};
using RawSpinLock = LockGuard<raw_spinlock_t, RawSpinLockOps>;
using RawSpinLockIrq = LockGuard<raw_spinlock_t, RawSpinLockIrqOps>;
using RawSpinLockIrqSave = LockGuard<raw_spinlock_t, RawSpinLockIrqSaveOps>;
using SpinLock = LockGuard<spinlock_t, SpinLockOps>;
using SpinLockBh = LockGuard<spinlock_t, SpinLockBhOps>;
using SpinLockIrq = LockGuard<spinlock_t, SpinLockIrqOps>;
using SpinLockIrqSave = LockGuard<spinlock_t, SpinLockIrqSaveOps>;
#endif
