/*
 * Lock-protected reference counts: a lock and a count in one structure.
 * The lock here is too large to share one 64-bit word with the count, so
 * there is no lock-free fast path: every operation takes the lock.
 * A negative count marks the object dead.
 */
#pragma once
#include <varno/types.h>
#include <varno/spinlock.h>

struct lockref {
	spinlock_t lock;
	int count;
};

#ifdef __cplusplus
extern "C" {
#endif
void lockref_get(struct lockref *lockref);
int lockref_get_not_zero(struct lockref *lockref);
int lockref_get_not_dead(struct lockref *lockref);
int lockref_get_or_lock(struct lockref *lockref);
int lockref_put_or_lock(struct lockref *lockref);
int lockref_put_return(struct lockref *lockref);
void lockref_mark_dead(struct lockref *lockref);

int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock);
#ifdef __cplusplus
}
#endif

#define atomic_dec_and_lock(atomic, lock) _atomic_dec_and_lock((atomic), (lock))

static inline bool __lockref_is_dead(const struct lockref *l) { return l->count < 0; }
