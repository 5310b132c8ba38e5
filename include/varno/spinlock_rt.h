/*
 * Sleeping spinlock_t and rwlock_t (included by spinlock.h when
 * VARNO_SLEEPING_SPINLOCKS is set). A holder stays preemptible but pinned to
 * its CPU; interrupts are never disabled and the "saved flags" are 0.
 */
#pragma once
#include <varno/types.h>
#include <varno/atomic.h>
#include <varno/spinlock_types.h>

#ifdef __cplusplus
extern "C" {
#endif
/* Takes the migration pin first, then swaps the owner word from null to the current task; if
   either step fails, the out-of-line rest finishes the job, told how the pin attempt went. */
void rt_spin_lock(spinlock_t *lock);
/* For a task that is already pinned: the owner exchange alone. Release with the matching __no_mg
   form, because rt_spin_unlock() would also drop a pin this lock never took. */
void rt_spin_lock__no_mg(spinlock_t *lock);
void rt_spin_unlock(spinlock_t *lock);
void rt_spin_unlock__no_mg(spinlock_t *lock);
int rt_spin_trylock(spinlock_t *lock);
int rt_spin_trylock__no_mg(spinlock_t *lock);
int rt_spin_trylock_bh(spinlock_t *lock);
int rt_spin_trylock_irqsave(spinlock_t *lock, unsigned long *flags);
void rt_spin_unlock_wait(spinlock_t *lock);
int atomic_dec_and_spin_lock(atomic_t *atomic, spinlock_t *lock);
void __rt_spin_lock_init(spinlock_t *lock, const char *name, void *key);

void rt_write_lock(rwlock_t *rwlock);
unsigned long rt_write_lock_irqsave(rwlock_t *rwlock);
int rt_write_trylock(rwlock_t *rwlock);
int rt_write_trylock_irqsave(rwlock_t *rwlock, unsigned long *flags);
void rt_write_unlock(rwlock_t *rwlock);
/* Readers exclude each other too, as the lock is one rt_mutex; only its owner may nest. Two nested
   reads take read_depth 0, 1, 2, and the unlock that brings it back to 0 releases the mutex. A
   read inside a write hold goes 0 to -1 and back to 0, with the mutex still held. */
void rt_read_lock(rwlock_t *rwlock);
unsigned long rt_read_lock_irqsave(rwlock_t *rwlock);
int rt_read_trylock(rwlock_t *rwlock);
void rt_read_unlock(rwlock_t *rwlock);
void __rt_rwlock_init(rwlock_t *rwlock, const char *name, void *key);
#ifdef __cplusplus
}
#endif

/* Unnamed locks carry no name or class for __rt_spin_lock_init to record. */
static inline void spin_lock_init(spinlock_t *l)
{
	rt_mutex_init(&l->lock);
}
#define spin_lock(l)                 rt_spin_lock(l)
#define spin_lock_nested(l, sub)     rt_spin_lock(l)
#define spin_unlock(l)               rt_spin_unlock(l)
#define spin_trylock(l)              rt_spin_trylock(l)
/* Same as the plain lock, so a hard interrupt handler can still run on this CPU inside the
   section; data shared with one needs a raw_spinlock_t. */
#define spin_lock_irq(l)             rt_spin_lock(l)
#define spin_unlock_irq(l)           rt_spin_unlock(l)
#define spin_lock_irqsave(l, flags)  do { (flags) = 0; rt_spin_lock(l); } while (0)
/* An expression, since callers test the result; flags must be an unsigned long lvalue because its
   address is passed. */
#define spin_trylock_irqsave(l, flags) rt_spin_trylock_irqsave(l, &(flags))
#define spin_unlock_irqrestore(l, flags) do { (void)(flags); rt_spin_unlock(l); } while (0)
/* Bottom halves go off before the lock is taken and come back on only after it is released, so the
   whole hold lies inside the bottom-half section. */
#define spin_lock_bh(l)              do { local_bh_disable(); rt_spin_lock(l); } while (0)
#define spin_unlock_bh(l)            do { rt_spin_unlock(l); local_bh_enable(); } while (0)
#define spin_trylock_bh(l)           rt_spin_trylock_bh(l)
static inline bool spin_is_locked(spinlock_t *l) { return rt_mutex_is_locked(&l->lock); }

static inline void rwlock_init(rwlock_t *l)
{
	rt_mutex_init(&l->lock);
	__rt_rwlock_init(l, nullptr, nullptr);
}
#define read_lock(l)                 rt_read_lock(l)
#define read_unlock(l)               rt_read_unlock(l)
#define read_trylock(l)              rt_read_trylock(l)
#define write_lock(l)                rt_write_lock(l)
#define write_unlock(l)              rt_write_unlock(l)
#define write_trylock(l)             rt_write_trylock(l)
#define read_lock_irq(l)             rt_read_lock(l)
#define read_unlock_irq(l)           rt_read_unlock(l)
#define write_lock_irq(l)            rt_write_lock(l)
#define write_unlock_irq(l)          rt_write_unlock(l)
#define read_lock_irqsave(l, flags)  do { (flags) = rt_read_lock_irqsave(l); } while (0)
#define write_lock_irqsave(l, flags) do { (flags) = rt_write_lock_irqsave(l); } while (0)
#define read_unlock_irqrestore(l, flags)  do { (void)(flags); rt_read_unlock(l); } while (0)
#define write_unlock_irqrestore(l, flags) do { (void)(flags); rt_write_unlock(l); } while (0)
