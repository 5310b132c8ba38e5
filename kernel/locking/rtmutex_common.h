/*
 * Internals of the rt_mutex shared by the sleeping spinlocks, the mutex,
 * rw-semaphore and wound/wait forms and the priority-inheritance futexes.
 */
#pragma once
#include <varno/rtmutex.h>
#include <varno/sched.h>
#include <varno/sched/wake_q.h>
#include <varno/atomic.h>

struct ww_acquire_ctx;

/*
 * Markers in task_struct::pi_blocked_on besides a real waiter: a woken
 * requeue-PI waiter, and a task a proxy is enqueuing on a lock.
 */
#define BLOCKED_ON_WAKING    ((struct rt_mutex_waiter *)1)
#define BLOCKED_ON_REQUEUING ((struct rt_mutex_waiter *)2)

static inline bool rt_mutex_real_waiter(const struct rt_mutex_waiter *waiter)
{
	return (unsigned long)waiter > 2;
}

/* Steal modes of __try_to_take_rt_mutex. */
enum rt_mutex_steal_mode {
	STEAL_NORMAL = 0,
	STEAL_LATERAL = 1,
};

#ifdef __cplusplus
extern "C" {
#endif
int __try_to_take_rt_mutex(struct rt_mutex *lock, struct task_struct *task,
			   struct rt_mutex_waiter *waiter, int mode);
int task_blocks_on_rt_mutex(struct rt_mutex *lock, struct rt_mutex_waiter *waiter,
			    struct task_struct *task, enum rtmutex_chainwalk chwalk);
void remove_waiter(struct rt_mutex *lock, struct rt_mutex_waiter *waiter);
int rt_mutex_adjust_prio_chain(struct task_struct *task, enum rtmutex_chainwalk chwalk,
			       struct rt_mutex *orig_lock, struct rt_mutex *next_lock,
			       struct rt_mutex_waiter *orig_waiter, struct task_struct *top_task);
void mark_wakeup_next_waiter(struct wake_q_head *wake_q, struct wake_q_head *wake_sleeper_q,
			     struct rt_mutex *lock);
int rt_mutex_slowlock(struct rt_mutex *lock, int state, struct hrtimer_sleeper *timeout,
		      enum rtmutex_chainwalk chwalk, struct ww_acquire_ctx *ww_ctx);
int rt_mutex_slowlock_locked(struct rt_mutex *lock, int state, struct hrtimer_sleeper *timeout,
			     enum rtmutex_chainwalk chwalk, struct ww_acquire_ctx *ww_ctx,
			     struct rt_mutex_waiter *waiter);
int __rt_mutex_slowlock(struct rt_mutex *lock, int state, struct hrtimer_sleeper *timeout,
			struct rt_mutex_waiter *waiter, struct ww_acquire_ctx *ww_ctx);
bool rt_mutex_slowunlock(struct rt_mutex *lock, struct wake_q_head *wake_q,
			 struct wake_q_head *wake_sleeper_q);
/* The release of a lock with waiters, or not owned by the caller (warned and left alone). */
void rt_mutex_unlock_slowpath(struct rt_mutex *lock);
void rt_mutex_postunlock(struct wake_q_head *wake_q, struct wake_q_head *wake_sleeper_q);
void fixup_rt_mutex_waiters(struct rt_mutex *lock);
struct rt_mutex_waiter *rt_mutex_top_waiter(struct rt_mutex *lock);
bool rt_mutex_waiter_less(const struct rt_mutex_waiter *left, const struct rt_mutex_waiter *right);
bool rt_mutex_waiter_equal(const struct rt_mutex_waiter *left, const struct rt_mutex_waiter *right);
bool rt_mutex_steal(struct rt_mutex *lock, struct rt_mutex_waiter *waiter, int mode);

/* Locking on behalf of another task, for the priority-inheritance futexes (rtmutex_proxy.cpp). */
void rt_mutex_proxy_unlock(struct rt_mutex *lock, struct task_struct *owner);
int __rt_mutex_start_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter,
				struct task_struct *task);
int rt_mutex_start_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter,
			      struct task_struct *task);
int rt_mutex_wait_proxy_lock(struct rt_mutex *lock, struct hrtimer_sleeper *to,
			     struct rt_mutex_waiter *waiter);
bool rt_mutex_cleanup_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter);
int rt_mutex_futex_trylock(struct rt_mutex *lock);
bool __rt_mutex_futex_unlock(struct rt_mutex *lock, struct wake_q_head *wake_q,
			     struct wake_q_head *wake_sleeper_q);
void rt_mutex_futex_unlock(struct rt_mutex *lock);
#ifdef __cplusplus
}
#endif

static inline bool task_has_pi_waiters(const struct task_struct *p)
{
	return p->pi_waiters.rb_node != nullptr;
}

static inline struct rt_mutex_waiter *task_top_pi_waiter(const struct task_struct *p)
{
	return rb_entry(p->pi_waiters_leftmost, struct rt_mutex_waiter, pi_tree_entry);
}

/* The owner word's compare-and-exchange: taking a free lock (acquire), releasing one without waiters (release). */
static inline bool rt_mutex_cmpxchg_acquire(struct rt_mutex *lock, struct task_struct *old,
					    struct task_struct *newowner)
{
	return AtomicRef(lock->owner).compare_exchange(old, newowner,
						       MemoryOrder::Acquire, MemoryOrder::Relaxed);
}

static inline bool rt_mutex_cmpxchg_release(struct rt_mutex *lock, struct task_struct *old,
					    struct task_struct *newowner)
{
	return AtomicRef(lock->owner).compare_exchange(old, newowner,
						       MemoryOrder::Release, MemoryOrder::Relaxed);
}

/*
 * A free lock is taken with one compare-and-exchange; a held one in the
 * slow path (which first flushes the task's block plug), sleeping in state.
 */
static inline int rt_mutex_fastlock(struct rt_mutex *lock, int state)
{
	if (__builtin_expect(rt_mutex_cmpxchg_acquire(lock, nullptr, current), 1))
		return 0;
	return rt_mutex_slowlock(lock, state, nullptr, RT_MUTEX_MIN_CHAINWALK, nullptr);
}

/* The owner's release of a lock nobody waits for is one compare-and-exchange. */
static inline void rt_mutex_fastunlock(struct rt_mutex *lock)
{
	if (__builtin_expect(rt_mutex_cmpxchg_release(lock, current, nullptr), 1))
		return;
	rt_mutex_unlock_slowpath(lock);
}
