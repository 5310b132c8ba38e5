/*
 * The uncontended turns of a mutex in line, for a hot path that takes the
 * same mutex once or twice per operation (a unix stream reader's lock):
 * the owner word's compare-and-exchange, exactly as mutex_lock() and
 * mutex_unlock() begin; a mutex that is held or has waiters goes to those
 * calls, which try the exchange once more and then take their slow paths.
 */
#pragma once
#include <varno/compiler.h>
#include <varno/mutex.h>

#if VARNO_SLEEPING_MUTEX
#include <asm/current.h>

/*
 * The turns of the mutex at byte Off of *obj, its owner word addressed
 * from obj (see rt_mutex_owner_exchange_at):
 * mutex_lock_member(obj, member) takes obj->member.
 */
template <unsigned long Off, typename T>
static __always_inline void mutex_lock_at(T *obj)
{
	if (likely(rt_mutex_owner_exchange_at<Off + offsetof(struct mutex, lock)>(obj, nullptr, current)))
		return;
	_mutex_lock(rt_lock_member_at<struct mutex, Off>(obj));
}

template <unsigned long Off, typename T>
static __always_inline void mutex_unlock_at(T *obj)
{
	if (likely(rt_mutex_owner_exchange_at<Off + offsetof(struct mutex, lock)>(obj, current, nullptr)))
		return;
	_mutex_unlock(rt_lock_member_at<struct mutex, Off>(obj));
}

#define mutex_lock_member(obj, member)	 mutex_lock_at<__builtin_offsetof(__typeof__(*(obj)), member)>(obj)
#define mutex_unlock_member(obj, member) mutex_unlock_at<__builtin_offsetof(__typeof__(*(obj)), member)>(obj)
#else
#define mutex_lock_member(obj, member)	 mutex_lock(&(obj)->member)
#define mutex_unlock_member(obj, member) mutex_unlock(&(obj)->member)
#endif
