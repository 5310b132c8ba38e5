/*
 * What the futex core, the priority-inheritance futexes and the robust
 * lists share: the waiter, bucket and PI-state records and the helpers of
 * each part the others call.
 */
#pragma once
#include <varno/types.h>
#include <varno/kernel.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/printk.h>
#include <varno/init.h>
#include <varno/list.h>
#include <varno/plist.h>
#include <varno/jhash.h>
#include <varno/slab.h>
#include <varno/cpumask.h>
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/sched/wake_q.h>
#include <varno/spinlock.h>
#include <varno/hrtimer.h>
#include <varno/timekeeping.h>
#include <varno/time.h>
#include <varno/timer.h>
#include <varno/rcupdate.h>
#include <varno/pid.h>
#include <varno/rtmutex.h>
#include <varno/migrate_disable.h>
#include <varno/page_services.h>
#include <varno/uaccess.h>
#include <varno/syscalls.h>
#include <varno/futex.h>
#include <varno/atomic.h>
#include <asm/futex.h>
#include "../locking/rtmutex_common.h"

/*
 * Internal result of attaching to an owner that is exiting: the caller
 * lets the owner finish its exit and tries again (never returned).
 */
#define FUTEX_OWNER_EXITING (-EBUSY)

extern "C" {
/* Makes the word's page present and writable, as a write fault would; 0 or an error. */
int fault_in_user_writeable(u32 __user *uaddr);
}

struct futex_pi_state {
	struct list_head list;        /* in the owner's pi_state_list */
	struct rt_mutex pi_mutex;     /* the kernel mirror of the user-space lock */
	struct task_struct *owner;
	atomic_t refcount;
	union futex_key key;
};

struct futex_q {
	struct plist_node list;
	struct task_struct *task;
	spinlock_t *lock_ptr;         /* the bucket lock; none once a waker dequeued it */
	union futex_key key;
	struct futex_pi_state *pi_state;
	struct rt_mutex_waiter *rt_waiter;
	union futex_key *requeue_pi_key;
	u32 bitset;
};

struct alignas(128) futex_hash_bucket {
	atomic_t waiters;
	spinlock_t lock;
	struct plist_head chain;
};

static_assert(sizeof(struct futex_hash_bucket) == 128);

extern struct futex_data {
	struct futex_hash_bucket *queues;
	unsigned long hashsize;
} __futex_data;

static inline void futex_q_init(struct futex_q *q)
{
	*q = {};
	plist_node_init(&q->list, 0);
	q->bitset = FUTEX_BITSET_ANY;
}

/* Bucket waiter counts. */

static inline void hb_waiters_inc(struct futex_hash_bucket *hb)
{
	atomic_inc(&hb->waiters); /* a full barrier */
}

static inline void hb_waiters_dec(struct futex_hash_bucket *hb)
{
	atomic_dec(&hb->waiters);
}

static inline bool hb_waiters_pending(struct futex_hash_bucket *hb)
{
	return atomic_read(&hb->waiters) != 0;
}

static inline bool match_futex(const union futex_key *a, const union futex_key *b)
{
	return a && b && a->both.word == b->both.word && a->both.ptr == b->both.ptr &&
	       a->both.offset == b->both.offset;
}

/* futex.cpp */
struct futex_hash_bucket *hash_futex(const union futex_key *key);
void get_futex_key_refs(union futex_key *key);
void drop_futex_key_refs(union futex_key *key);
int get_futex_key(u32 __user *uaddr, bool shared, union futex_key *key, int rw);
int cmpxchg_futex_value_locked(u32 *curval, u32 __user *uaddr, u32 uval, u32 newval);
int get_futex_value_locked(u32 *dest, u32 __user *from);
struct futex_q *futex_top_waiter(struct futex_hash_bucket *hb, union futex_key *key);
struct futex_hash_bucket *queue_lock(struct futex_q *q);
void queue_unlock(struct futex_hash_bucket *hb);
void __queue_me(struct futex_q *q, struct futex_hash_bucket *hb);
void __unqueue_futex(struct futex_q *q);
void lock_entry_bucket(struct futex_q *q);
int futex_wait_setup(u32 __user *uaddr, u32 val, unsigned int flags, struct futex_q *q,
		struct futex_hash_bucket **hb);
void futex_wait_queue_me(struct futex_hash_bucket *hb, struct futex_q *q,
		struct hrtimer_sleeper *timeout);
void futex_setup_timer(struct hrtimer_sleeper *to, ktime_t abs_time, unsigned int flags, u64 slack);
int futex_wake(u32 __user *uaddr, unsigned int flags, int nr_wake, u32 bitset);

/* futex_pi.cpp */
int refill_pi_state_cache(void);
void get_pi_state(struct futex_pi_state *pi_state);
void put_pi_state(struct futex_pi_state *pi_state);
int lookup_pi_state(u32 __user *uaddr, u32 uval, struct futex_hash_bucket *hb, union futex_key *key,
		struct futex_pi_state **ps);
int futex_lock_pi_atomic(u32 __user *uaddr, struct futex_hash_bucket *hb, union futex_key *key,
		struct futex_pi_state **ps, struct task_struct *task, int set_waiters);
void futex_wait_for_owner_exit(void);
int futex_lock_pi(u32 __user *uaddr, unsigned int flags, ktime_t *time, int trylock);
int futex_unlock_pi(u32 __user *uaddr, unsigned int flags);
int futex_wait_requeue_pi(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time,
		u32 bitset, u32 __user *uaddr2);
