/*
 * Spinning locks.
 *
 * raw_spinlock_t is the real thing: a ticket lock taken with preemption (and,
 * in the _irq/_irqsave forms, interrupts) off.
 *
 * STAND-IN: spinlock_t is a raw spinlock until the priority-inheriting
 * rt_mutex family lands, which turns it into a sleeping lock. Callers use the
 * specified spin_lock* API only, so nothing changes for them.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/irqflags.h>
#include <varno/preempt.h>

typedef struct {
	u16 owner;
	u16 next;
} arch_spinlock_t;

typedef struct raw_spinlock {
	arch_spinlock_t raw_lock;
} raw_spinlock_t;

#define __RAW_SPIN_LOCK_UNLOCKED(name) { { 0, 0 } }
#define DEFINE_RAW_SPINLOCK(name) raw_spinlock_t name = __RAW_SPIN_LOCK_UNLOCKED(name)

static __always_inline void arch_spin_lock(arch_spinlock_t *l)
{
	u16 me = __atomic_fetch_add(&l->next, 1, __ATOMIC_ACQUIRE);
	while (__atomic_load_n(&l->owner, __ATOMIC_ACQUIRE) != me)
		cpu_relax();
}
static __always_inline bool arch_spin_trylock(arch_spinlock_t *l)
{
	u16 owner = __atomic_load_n(&l->owner, __ATOMIC_RELAXED);
	u16 expected = owner;
	return __atomic_compare_exchange_n(&l->next, &expected, (u16)(owner + 1), false,
					   __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}
static __always_inline void arch_spin_unlock(arch_spinlock_t *l)
{
	__atomic_store_n(&l->owner, (u16)(l->owner + 1), __ATOMIC_RELEASE);
}
static __always_inline bool arch_spin_is_locked(const arch_spinlock_t *l)
{
	return __atomic_load_n(&l->owner, __ATOMIC_RELAXED) != __atomic_load_n(&l->next, __ATOMIC_RELAXED);
}

static __always_inline void raw_spin_lock_init(raw_spinlock_t *l) { l->raw_lock = {0, 0}; }
static __always_inline void raw_spin_lock(raw_spinlock_t *l) { preempt_disable(); arch_spin_lock(&l->raw_lock); }
static __always_inline void raw_spin_unlock(raw_spinlock_t *l) { arch_spin_unlock(&l->raw_lock); preempt_enable(); }
static __always_inline bool raw_spin_trylock(raw_spinlock_t *l)
{
	preempt_disable();
	if (arch_spin_trylock(&l->raw_lock))
		return true;
	preempt_enable();
	return false;
}
static __always_inline void raw_spin_lock_irq(raw_spinlock_t *l) { local_irq_disable(); raw_spin_lock(l); }
static __always_inline void raw_spin_unlock_irq(raw_spinlock_t *l) { raw_spin_unlock(l); local_irq_enable(); }
#define raw_spin_lock_irqsave(l, flags) \
	do { local_irq_save(flags); raw_spin_lock(l); } while (0)
#define raw_spin_trylock_irqsave(l, flags) \
	({ local_irq_save(flags); raw_spin_trylock(l) ? true : ({ local_irq_restore(flags); false; }); })
static __always_inline void raw_spin_unlock_irqrestore(raw_spinlock_t *l, unsigned long flags)
{
	raw_spin_unlock(l);
	local_irq_restore(flags);
}
static __always_inline bool raw_spin_is_locked(raw_spinlock_t *l) { return arch_spin_is_locked(&l->raw_lock); }

/* STAND-IN: spinlock_t over the raw lock (see above). */
typedef struct spinlock {
	raw_spinlock_t rlock;
} spinlock_t;
#define __SPIN_LOCK_UNLOCKED(name) { __RAW_SPIN_LOCK_UNLOCKED(name) }
#define DEFINE_SPINLOCK(name) spinlock_t name = __SPIN_LOCK_UNLOCKED(name)
static __always_inline void spin_lock_init(spinlock_t *l) { raw_spin_lock_init(&l->rlock); }
static __always_inline void spin_lock(spinlock_t *l) { raw_spin_lock(&l->rlock); }
static __always_inline void spin_unlock(spinlock_t *l) { raw_spin_unlock(&l->rlock); }
static __always_inline bool spin_trylock(spinlock_t *l) { return raw_spin_trylock(&l->rlock); }
static __always_inline void spin_lock_irq(spinlock_t *l) { raw_spin_lock_irq(&l->rlock); }
static __always_inline void spin_unlock_irq(spinlock_t *l) { raw_spin_unlock_irq(&l->rlock); }
#define spin_lock_irqsave(l, flags) raw_spin_lock_irqsave(&(l)->rlock, flags)
static __always_inline void spin_unlock_irqrestore(spinlock_t *l, unsigned long f) { raw_spin_unlock_irqrestore(&l->rlock, f); }

#ifdef __cplusplus
/* Scoped raw spinlock with interrupts saved and restored. */
class [[nodiscard]] RawSpinLockIrqSave {
public:
	explicit RawSpinLockIrqSave(raw_spinlock_t &l) : lock_(l) { raw_spin_lock_irqsave(&lock_, flags_); }
	~RawSpinLockIrqSave() { raw_spin_unlock_irqrestore(&lock_, flags_); }
	RawSpinLockIrqSave(const RawSpinLockIrqSave &) = delete;
	RawSpinLockIrqSave &operator=(const RawSpinLockIrqSave &) = delete;
private:
	raw_spinlock_t &lock_;
	unsigned long flags_;
};
class [[nodiscard]] SpinLockIrqSave {
public:
	explicit SpinLockIrqSave(spinlock_t &l) : lock_(l) { spin_lock_irqsave(&lock_, flags_); }
	~SpinLockIrqSave() { spin_unlock_irqrestore(&lock_, flags_); }
	SpinLockIrqSave(const SpinLockIrqSave &) = delete;
	SpinLockIrqSave &operator=(const SpinLockIrqSave &) = delete;
private:
	spinlock_t &lock_;
	unsigned long flags_;
};
#endif
