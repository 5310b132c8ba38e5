/*
 * Reader-writer locks. In this kernel an rwlock_t is exclusive: readers and
 * writers take the one lock; only its holder may take further read holds.
 * With VARNO_SLEEPING_SPINLOCKS it is a sleeping rt_mutex (see
 * spinlock_rt.h), otherwise a raw spinlock under the rwlock names.
 */
#pragma once
#include <varno/spinlock.h>

#if !VARNO_SLEEPING_SPINLOCKS
static inline void rwlock_init(rwlock_t *l) { raw_spin_lock_init(&l->rlock); }
static inline void read_lock(rwlock_t *l) { raw_spin_lock(&l->rlock); }
static inline void read_unlock(rwlock_t *l) { raw_spin_unlock(&l->rlock); }
static inline void write_lock(rwlock_t *l) { raw_spin_lock(&l->rlock); }
static inline void write_unlock(rwlock_t *l) { raw_spin_unlock(&l->rlock); }
static inline int read_trylock(rwlock_t *l) { return raw_spin_trylock(&l->rlock); }
static inline int write_trylock(rwlock_t *l) { return raw_spin_trylock(&l->rlock); }
static inline void read_lock_irq(rwlock_t *l) { raw_spin_lock_irq(&l->rlock); }
static inline void read_unlock_irq(rwlock_t *l) { raw_spin_unlock_irq(&l->rlock); }
static inline void write_lock_irq(rwlock_t *l) { raw_spin_lock_irq(&l->rlock); }
static inline void write_unlock_irq(rwlock_t *l) { raw_spin_unlock_irq(&l->rlock); }
#define read_lock_irqsave(l, flags)  raw_spin_lock_irqsave(&(l)->rlock, flags)
#define write_lock_irqsave(l, flags) raw_spin_lock_irqsave(&(l)->rlock, flags)
static inline void read_unlock_irqrestore(rwlock_t *l, unsigned long f) { raw_spin_unlock_irqrestore(&l->rlock, f); }
static inline void write_unlock_irqrestore(rwlock_t *l, unsigned long f) { raw_spin_unlock_irqrestore(&l->rlock, f); }
#endif
