/*
 * Priority-inheriting sleeping mutex.
 *
 * Every sleeping lock of this kernel (spinlock_t, rwlock_t, mutex,
 * ww_mutex, rw_semaphore) is an rt_mutex underneath. Its owner inherits the
 * best priority of the tasks blocked on it, along the whole chain of owners
 * that are themselves blocked on further rt_mutexes.
 *
 * The owner word holds the owning task with bit 0 as the has-waiters bit:
 * while that bit is set, neither lock nor unlock can complete by their
 * single compare-and-exchange fast path, so everything else is serialised
 * by wait_lock.
 */
#pragma once
#include <varno/types.h>
#include <varno/rbtree.h>
#include <varno/spinlock_types_raw.h>

struct task_struct;
struct hrtimer_sleeper;

struct rt_mutex {
	raw_spinlock_t wait_lock;
	struct rb_root waiters;
	struct rb_node *waiters_leftmost;
	struct task_struct *owner;
	int save_state;
};

/* One blocked task's entry; lives on the blocked task's stack. */
struct rt_mutex_waiter {
	struct rb_node tree_entry;
	struct rb_node pi_tree_entry;
	struct task_struct *task;
	struct rt_mutex *lock;
	bool savestate;
	int prio;
	u64 deadline;
};

#define RT_MUTEX_HAS_WAITERS 1UL

/* Chain-walk modes: the full walk also reports deadlocks not involving the top waiter. */
enum rtmutex_chainwalk {
	RT_MUTEX_MIN_CHAINWALK = 0,
	RT_MUTEX_FULL_CHAINWALK = 1,
};

#define __RT_MUTEX_INITIALIZER_PLAIN(mutexname) \
	__RAW_SPIN_LOCK_UNLOCKED(mutexname.wait_lock), { nullptr }, nullptr, nullptr

#define __RT_MUTEX_INITIALIZER(mutexname) { __RT_MUTEX_INITIALIZER_PLAIN(mutexname), 0 }
/* Static sleeping-spinlock form: marks the lock's kind only. */
#define __RT_MUTEX_INITIALIZER_SAVE_STATE(mutexname) { __RT_MUTEX_INITIALIZER_PLAIN(mutexname), 1 }

#define DEFINE_RT_MUTEX(mutexname) struct rt_mutex mutexname = __RT_MUTEX_INITIALIZER(mutexname)

#ifdef __cplusplus
extern "C" {
#endif

/* Longest owner chain the priority-inheritance walk follows (sysctl "max_lock_depth"). */
extern int max_lock_depth;

void __rt_mutex_init(struct rt_mutex *lock, const char *name, void *key);
void rt_mutex_destroy(struct rt_mutex *lock);

void rt_mutex_lock(struct rt_mutex *lock);
int rt_mutex_lock_interruptible(struct rt_mutex *lock);
int rt_mutex_lock_killable(struct rt_mutex *lock);
int rt_mutex_lock_state(struct rt_mutex *lock, int state);
int rt_mutex_timed_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout);
int rt_mutex_trylock(struct rt_mutex *lock);
void rt_mutex_unlock(struct rt_mutex *lock);

void rt_mutex_adjust_pi(struct task_struct *task);
struct task_struct *rt_mutex_next_owner(struct rt_mutex *lock);
void rt_mutex_init_proxy_locked(struct rt_mutex *lock, struct task_struct *owner);
void rt_mutex_init_waiter(struct rt_mutex_waiter *waiter, bool savestate);

/* Sleeping-spinlock acquisition on a bare rt_mutex (the rwlock and spinlock forms use them). */
void __rt_spin_lock(struct rt_mutex *lock);
void __rt_spin_lock__no_mg(struct rt_mutex *lock);
void __rt_spin_unlock(struct rt_mutex *lock);

#ifdef __cplusplus
}
#endif

/* Unowned, no waiters: the stores of __rt_mutex_init, inline for the many locks made at run time. */
static inline void rt_mutex_init_unowned(struct rt_mutex *lock)
{
	lock->owner = nullptr;
	lock->waiters = RB_ROOT;
	lock->waiters_leftmost = nullptr;
}

static inline void rt_mutex_init(struct rt_mutex *lock)
{
	lock->wait_lock = (raw_spinlock_t)__RAW_SPIN_LOCK_UNLOCKED(lock->wait_lock);
	rt_mutex_init_unowned(lock);
}

static inline bool rt_mutex_is_locked(struct rt_mutex *lock)
{
	return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) != nullptr;
}

/* The owning task, without the has-waiters bit. */
static inline struct task_struct *rt_mutex_owner(struct rt_mutex *lock)
{
	unsigned long owner = (unsigned long)__atomic_load_n(&lock->owner, __ATOMIC_RELAXED);
	return (struct task_struct *)(owner & ~RT_MUTEX_HAS_WAITERS);
}

static inline bool rt_mutex_has_waiters(struct rt_mutex *lock)
{
	return lock->waiters.rb_node != nullptr;
}

/*
 * The owner word's exchange (old for nw) of the rt_mutex at byte Off of
 * *obj, the word addressed from obj itself: a long function that takes a
 * lock held in an object whose pointer it keeps anyway then keeps no
 * pointer to the lock or to its owner word besides, in a register or a
 * stack slot. A full barrier, as the fast paths' locked exchange is.
 */
template <unsigned long Off, typename T>
static __always_inline bool rt_mutex_owner_exchange_at(T *obj, struct task_struct *old, struct task_struct *nw)
{
	bool done;

	asm volatile("lock cmpxchgq %[nw], %c[off](%[obj])"
		     : "+a"(old), "=@ccz"(done), "+m"(*obj)
		     : [nw] "r"(nw), [off] "i"(Off + __builtin_offsetof(struct rt_mutex, owner)), [obj] "r"(obj)
		     : "memory");
	return done;
}

/*
 * The lock of type L at byte Off of *obj, for an out-of-line rest: its
 * address is made where the rest is called, from obj, and is not one
 * value the compiler keeps across the whole function for every turn.
 */
template <typename L, unsigned long Off, typename T>
static __always_inline L *rt_lock_member_at(T *obj)
{
	char *p = reinterpret_cast<char *>(obj);

	asm("" : "+r"(p));
	return reinterpret_cast<L *>(p + Off);
}
