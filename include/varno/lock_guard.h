/*
 * Scoped lock holding for C++ callers.
 *
 * A guard takes its lock when constructed and releases it when its scope
 * ends, on every return path. unlock() releases it early, for the work that
 * must run after the lock is dropped but still inside the function (a
 * wake-up, a free, a call that takes another lock); the destructor then does
 * nothing. A guard cannot be copied, and discarding it unnamed
 * (`RawSpinLock{lock};`, which would unlock at once) is a warning.
 *
 * The guards themselves are declared next to their locks: RawSpinLock,
 * RawSpinLockIrq, RawSpinLockIrqSave, SpinLock, SpinLockBh, SpinLockIrq
 * and SpinLockIrqSave (spinlock.h), MutexGuard (mutex.h), RwSemReadGuard and
 * RwSemWriteGuard (rwsem.h).
 */
#pragma once
#include <varno/compiler.h>

#ifdef __cplusplus
/* Guard state for locks whose release needs nothing saved at acquisition. */
struct LockGuardNoState {};

/*
 * Ops provides the lock's acquire and release:
 *   using State = ...;               what the release needs (saved flags)
 *   static void lock(Lock &, State &);
 *   static void unlock(Lock &, State &);
 */
template <typename Lock, typename Ops>
class [[nodiscard]] LockGuard {
public:
	[[nodiscard]] __always_inline explicit LockGuard(Lock &l) : lock_(&l) { Ops::lock(l, state_); }
	/* Always inline: an out-of-line copy in a traced unit leaves a discarded section behind. */
	__always_inline ~LockGuard()
	{
		if (lock_)
			Ops::unlock(*lock_, state_);
	}
	/* Release before the end of the scope; the guard is spent afterwards. */
	__always_inline void unlock()
	{
		Ops::unlock(*lock_, state_);
		lock_ = nullptr;
	}
	LockGuard(const LockGuard &) = delete;
	LockGuard &operator=(const LockGuard &) = delete;
private:
	Lock *lock_;
	[[no_unique_address]] typename Ops::State state_;
};
#endif
