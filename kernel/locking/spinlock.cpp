/*
 * Out-of-line raw spinlock entry points. They live in their own text range
 * so that profilers and the preemption tracer can attribute time spent
 * inside them to the caller (in_lock_functions).
 */
/* Lock functions only: every preemption-disable site here records 0 (site_in_lock_text). */
#define VARNO_LOCK_TEXT_UNIT 1
#include <varno/export.h>
#include <varno/spinlock.h>

extern "C" {
extern char __lock_text_start[], __lock_text_end[];

__lockfunc void _raw_spin_lock(raw_spinlock_t *lock) { __raw_spin_lock(lock); }
__lockfunc void _raw_spin_lock_irq(raw_spinlock_t *lock) { __raw_spin_lock_irq(lock); }
__lockfunc unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *lock)
{
	return __raw_spin_lock_irqsave(lock);
}
__lockfunc void _raw_spin_lock_bh(raw_spinlock_t *lock) { __raw_spin_lock_bh(lock); }
__lockfunc int _raw_spin_trylock(raw_spinlock_t *lock) { return __raw_spin_trylock(lock); }
__lockfunc int _raw_spin_trylock_bh(raw_spinlock_t *lock) { return __raw_spin_trylock_bh(lock); }
__lockfunc void _raw_spin_unlock_irq(raw_spinlock_t *lock) { __raw_spin_unlock_irq(lock); }
__lockfunc void _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags)
{
	__raw_spin_unlock_irqrestore(lock, flags);
}
__lockfunc void _raw_spin_unlock_bh(raw_spinlock_t *lock) { __raw_spin_unlock_bh(lock); }

int in_lock_functions(unsigned long addr)
{
	return addr >= (unsigned long)__lock_text_start && addr < (unsigned long)__lock_text_end;
}
}
/* The bounds preempt_count_add tests inline, in modules too. */
EXPORT_SYMBOL(__lock_text_start);
EXPORT_SYMBOL(__lock_text_end);
