/*
 * Lock-protected reference counts, and the decrement that takes a lock only
 * for the final drop to zero.
 */
#include <varno/lockref.h>
#include <varno/export.h>
#include <varno/atomic.h>
#include <varno/bug.h>

/* Takes a reference when the count is at least min. */
static inline int lockref_get_from(struct lockref *lockref, int min)
{
	SpinLock guard(lockref->lock);
	if (lockref->count < min)
		return 0;
	lockref->count++;
	return 1;
}

extern "C" {

void lockref_get(struct lockref *lockref)
{
	SpinLock guard(lockref->lock);
	lockref->count++;
}
EXPORT_SYMBOL(lockref_get);

int lockref_get_not_zero(struct lockref *lockref)
{
	return lockref_get_from(lockref, 1);
}

int lockref_get_not_dead(struct lockref *lockref)
{
	return lockref_get_from(lockref, 0);
}

/*
 * Refuses at a count of zero or below, and then returns with the lock held
 * (explicit calls: the lock is handed to the caller).
 */
int lockref_get_or_lock(struct lockref *lockref)
{
	spin_lock(&lockref->lock);
	if (lockref->count <= 0)
		return 0;
	lockref->count++;
	spin_unlock(&lockref->lock);
	return 1;
}

/* Refuses to drop the last reference, and then returns with the lock held (handed to the caller). */
int lockref_put_or_lock(struct lockref *lockref)
{
	spin_lock(&lockref->lock);
	if (lockref->count <= 1)
		return 0;
	lockref->count--;
	spin_unlock(&lockref->lock);
	return 1;
}

/* Nothing can be done without the lock here: callers take the locked path. */
int lockref_put_return(struct lockref *lockref)
{
	return -1;
}

void lockref_mark_dead(struct lockref *lockref)
{
	BUG_ON(!spin_is_locked(&lockref->lock));
	lockref->count = -128;
}

int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock)
{
	/* Not the last reference: drop it without the lock. */
	int old = atomic_read(atomic);
	while (old != 1) {
		const int seen = atomic_cmpxchg(atomic, old, old - 1);
		if (seen == old)
			return 0;
		old = seen;
	}

	/* Explicit calls: on the last reference the lock is handed to the caller. */
	spin_lock(lock);
	if (atomic_dec_and_test(atomic))
		return 1;
	spin_unlock(lock);
	return 0;
}

} // extern "C"
