/*
 * The uncontended sleeping-lock acquire and release, inline for the hot
 * paths that take such a lock once per operation (the page-fault pte lock,
 * the wait queues, a unix stream's message locks, the locks of fork and
 * exit): the migration pin and one exchange each, exactly as rt_spin_lock(),
 * rt_spin_unlock() and the rwlock turns, which are built from these; every
 * other turn goes to the out-of-line rest.
 */
#pragma once
#include <varno/compiler.h>
#include <varno/spinlock.h>

#if VARNO_SLEEPING_SPINLOCKS
#include <varno/preempt.h>
#include <varno/migrate_disable.h>
#include <varno/sched/migrate_pin.h>
#include <varno/atomic.h>

extern "C" {
void rt_spin_lock_rest(spinlock_t *lock, int pinned);
void rt_spin_unlock_rest(spinlock_t *lock);
void rt_write_lock_rest(rwlock_t *rwlock, int pinned);
void rt_write_unlock_rest(rwlock_t *rwlock);
}

/* The owner exchanges of the uncontended turns. */
static __always_inline bool rt_spin_fastlock_by(struct rt_mutex *lock, struct task_struct *self)
{
	struct task_struct *none = nullptr;

	return AtomicRef(lock->owner).compare_exchange(none, self, MemoryOrder::Acquire, MemoryOrder::Relaxed);
}

static __always_inline bool rt_spin_fastunlock_by(struct rt_mutex *lock, struct task_struct *self)
{
	return AtomicRef(lock->owner).compare_exchange(self, (struct task_struct *)nullptr, MemoryOrder::Release,
						       MemoryOrder::Relaxed);
}

/*
 * The uncontended turns of a sleeping lock: the pin, then the owner
 * exchange exchange(self); anything else goes to the lock's out-of-line
 * rest. rt_lock_turn and rt_unlock_turn: of the rt_mutex m.
 */
template <typename Exchange, typename Rest>
static __always_inline void rt_lock_turn_by(Exchange exchange, Rest rest)
{
	struct task_struct *self = get_current_fresh();
	enum migrate_fast pinned = migrate_disable_try(self);

	if (likely(pinned == MIGRATE_FAST_DONE) && likely(exchange(self)))
		return;
	rest(pinned);
}

template <typename Exchange, typename Rest>
static __always_inline void rt_unlock_turn_by(Exchange exchange, Rest rest)
{
	struct task_struct *const self = get_current_fresh();

	if (unlikely(!exchange(self)))
		return rest();
	migrate_enable_inline_by(self);
}

template <typename Rest>
static __always_inline void rt_lock_turn(struct rt_mutex *m, Rest rest)
{
	rt_lock_turn_by([m](struct task_struct *self)
				__attribute__((always_inline)) { return rt_spin_fastlock_by(m, self); },
			rest);
}

template <typename Rest>
static __always_inline void rt_unlock_turn(struct rt_mutex *m, Rest rest)
{
	rt_unlock_turn_by([m](struct task_struct *self)
				  __attribute__((always_inline)) { return rt_spin_fastunlock_by(m, self); },
			  rest);
}

/*
 * The turns of a task that is already pinned (a bottom-half section, a
 * softirq run): the owner exchange alone, no pin of the lock's own.
 */
static __always_inline void rt_spin_lock_pinned_by(spinlock_t *lock, struct task_struct *self)
{
	if (unlikely(!rt_spin_fastlock_by(&lock->lock, self)))
		rt_spin_lock__no_mg(lock);
}

static __always_inline void rt_spin_unlock_pinned_by(spinlock_t *lock, struct task_struct *self)
{
	if (unlikely(!rt_spin_fastunlock_by(&lock->lock, self)))
		rt_spin_unlock__no_mg(lock);
}

/* The owner read afresh at each turn (see get_current_fresh). */
static __always_inline void rt_spin_lock_pinned_inline(spinlock_t *lock)
{
	rt_spin_lock_pinned_by(lock, get_current_fresh());
}

static __always_inline void rt_spin_unlock_pinned_inline(spinlock_t *lock)
{
	rt_spin_unlock_pinned_by(lock, get_current_fresh());
}

static __always_inline void rt_spin_lock_inline(spinlock_t *lock)
{
	rt_lock_turn(&lock->lock, [lock](enum migrate_fast pinned) { rt_spin_lock_rest(lock, pinned); });
}

/*
 * The turns of the spin lock at byte Off of *obj, its owner word addressed
 * from obj (see rt_mutex_owner_exchange_at): rt_spin_lock_member(obj,
 * member) and the others below take the lock obj->member.
 */
template <unsigned long Off, typename T>
static __always_inline void rt_spin_lock_at(T *obj)
{
	rt_lock_turn_by(
		[obj](struct task_struct *self) __attribute__((always_inline)) {
			return rt_mutex_owner_exchange_at<Off + offsetof(spinlock_t, lock)>(obj, nullptr, self);
		},
		[obj](enum migrate_fast pinned) { rt_spin_lock_rest(rt_lock_member_at<spinlock_t, Off>(obj), pinned); });
}

template <unsigned long Off, typename T>
static __always_inline void rt_spin_lock_pinned_at(T *obj)
{
	if (unlikely(!rt_mutex_owner_exchange_at<Off + offsetof(spinlock_t, lock)>(obj, nullptr, get_current_fresh())))
		rt_spin_lock__no_mg(rt_lock_member_at<spinlock_t, Off>(obj));
}

template <unsigned long Off, typename T>
static __always_inline void rt_spin_unlock_pinned_at(T *obj)
{
	if (unlikely(!rt_mutex_owner_exchange_at<Off + offsetof(spinlock_t, lock)>(obj, get_current_fresh(), nullptr)))
		rt_spin_unlock__no_mg(rt_lock_member_at<spinlock_t, Off>(obj));
}

template <unsigned long Off, typename T>
static __always_inline void rt_spin_unlock_at(T *obj)
{
	rt_unlock_turn_by(
		[obj](struct task_struct *self) __attribute__((always_inline)) {
			return rt_mutex_owner_exchange_at<Off + offsetof(spinlock_t, lock)>(obj, self, nullptr);
		},
		[obj] { rt_spin_unlock_rest(rt_lock_member_at<spinlock_t, Off>(obj)); });
}

#define rt_spin_lock_member(obj, member)	rt_spin_lock_at<__builtin_offsetof(__typeof__(*(obj)), member)>(obj)
#define rt_spin_lock_pinned_member(obj, member) rt_spin_lock_pinned_at<__builtin_offsetof(__typeof__(*(obj)), member)>(obj)
#define rt_spin_unlock_pinned_member(obj, member)                                                        \
	rt_spin_unlock_pinned_at<__builtin_offsetof(__typeof__(*(obj)), member)>(obj)
#define rt_spin_unlock_member(obj, member) rt_spin_unlock_at<__builtin_offsetof(__typeof__(*(obj)), member)>(obj)

static __always_inline void rt_spin_unlock_inline(spinlock_t *lock)
{
	rt_unlock_turn(&lock->lock, [lock] { rt_spin_unlock_rest(lock); });
}

/*
 * The same turns for an rwlock_t (one rt_mutex whose owner may nest read
 * holds), as rt_write_lock(), rt_write_unlock(), rt_read_lock() and
 * rt_read_unlock() are built from them.
 */
static __always_inline void rt_write_lock_inline(rwlock_t *rwlock)
{
	rt_lock_turn(&rwlock->lock, [rwlock](enum migrate_fast pinned) { rt_write_lock_rest(rwlock, pinned); });
}

static __always_inline void rt_write_unlock_inline(rwlock_t *rwlock)
{
	rt_unlock_turn(&rwlock->lock, [rwlock] { rt_write_unlock_rest(rwlock); });
}

/*
 * The owner's read holds count up from 0; read holds taken inside a write
 * hold count down from 0, so that the last of them leaves the write hold in
 * place rather than releasing the lock under its writer.
 */
static __always_inline void rt_read_lock_inline(rwlock_t *rwlock)
{
	if (rt_mutex_owner(&rwlock->lock) != current)
		rt_write_lock_inline(rwlock);
	else if (rwlock->read_depth <= 0) {
		rwlock->read_depth--;
		return;
	}
	rwlock->read_depth++;
}

static __always_inline void rt_read_unlock_inline(rwlock_t *rwlock)
{
	if (rwlock->read_depth < 0)
		rwlock->read_depth++;
	else if (--rwlock->read_depth == 0)
		rt_write_unlock_inline(rwlock);
}
#else
#include <varno/rwlock.h>

static __always_inline void rt_spin_lock_inline(spinlock_t *lock) { spin_lock(lock); }
static __always_inline void rt_spin_unlock_inline(spinlock_t *lock) { spin_unlock(lock); }
static __always_inline void rt_spin_lock_pinned_inline(spinlock_t *lock) { spin_lock(lock); }
static __always_inline void rt_spin_unlock_pinned_inline(spinlock_t *lock) { spin_unlock(lock); }
static __always_inline void rt_write_lock_inline(rwlock_t *rwlock) { write_lock(rwlock); }
static __always_inline void rt_write_unlock_inline(rwlock_t *rwlock) { write_unlock(rwlock); }
static __always_inline void rt_read_lock_inline(rwlock_t *rwlock) { read_lock(rwlock); }
static __always_inline void rt_read_unlock_inline(rwlock_t *rwlock) { read_unlock(rwlock); }
#define rt_spin_lock_member(obj, member)	  spin_lock(&(obj)->member)
#define rt_spin_lock_pinned_member(obj, member)	  spin_lock(&(obj)->member)
#define rt_spin_unlock_pinned_member(obj, member) spin_unlock(&(obj)->member)
#define rt_spin_unlock_member(obj, member)	  spin_unlock(&(obj)->member)
#endif

/*
 * A section under a sleeping spin lock with its uncontended turns in line:
 * the pinned turns (the owner exchange alone) for a caller whose hold of
 * another sleeping lock already pins it, else the full turns with the pin.
 */
template <bool Pinned, typename Body>
static __always_inline void rt_spin_locked_inline(spinlock_t *lock, Body body)
{
	if constexpr (Pinned)
		rt_spin_lock_pinned_inline(lock);
	else
		rt_spin_lock_inline(lock);
	body();
	if constexpr (Pinned)
		rt_spin_unlock_pinned_inline(lock);
	else
		rt_spin_unlock_inline(lock);
}

/*
 * The in-line turns for a caller that may be pinned already (a completion
 * inside a queue run, which pins the task): the pinned turns when it is,
 * else the full ones. True when the pinned turns were taken; the caller
 * hands that to the release, as the outer pin outlives the section and
 * both ends must see the same answer.
 */
static __always_inline bool rt_spin_lock_maybe_pinned_inline(spinlock_t *lock)
{
#if VARNO_SLEEPING_SPINLOCKS
	if (task_migrate_pinned(current)) {
		rt_spin_lock_pinned_inline(lock);
		return true;
	}
#endif
	rt_spin_lock_inline(lock);
	return false;
}

static __always_inline void rt_spin_unlock_maybe_pinned_inline(spinlock_t *lock, bool pinned)
{
#if VARNO_SLEEPING_SPINLOCKS
	if (pinned) {
		rt_spin_unlock_pinned_inline(lock);
		return;
	}
#endif
	(void)pinned;
	rt_spin_unlock_inline(lock);
}
