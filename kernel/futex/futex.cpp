/*
 * Futexes: sleeping on, waking and moving waiters of 32-bit words in user
 * memory, the priority-inheriting user-space mutexes mirrored in kernel
 * rt_mutexes, and the robust lists released when a thread dies.
 *
 * Waiters sit in a global table of hash buckets, each a priority-sorted
 * list under a lock (a sleeping spinlock in this kernel, so futex
 * operations run in task context only). A waiter increments its bucket's
 * waiters count before it reads the futex word under the bucket lock, and
 * a waker changes the word before it looks at that count: a waker that sees
 * no waiters is sure the waiter will read the new value.
 *
 * Lock order: bucket lock (two buckets lower address first), then a PI
 * state's rt_mutex wait_lock, then any task's pi_lock.
 */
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
#include "futex_standin.h"

/*
 * Internal result of attaching to an owner that is exiting: the caller
 * lets the owner finish its exit and tries again (never returned).
 */
#define FUTEX_OWNER_EXITING (-EBUSY)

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

static struct {
	struct futex_hash_bucket *queues;
	unsigned long hashsize;
} __futex_data;

extern "C" {
int futex_cmpxchg_enabled;
}

static void futex_q_init(struct futex_q *q)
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

/* Keys. */

static struct futex_hash_bucket *hash_futex(const union futex_key *key)
{
	u32 hash = jhash2((const u32 *)&key->both.word,
			  (sizeof(key->both.word) + sizeof(key->both.ptr)) / 4, (u32)key->both.offset);

	return &__futex_data.queues[hash & (__futex_data.hashsize - 1)];
}

static inline bool match_futex(const union futex_key *a, const union futex_key *b)
{
	return a && b && a->both.word == b->both.word && a->both.ptr == b->both.ptr &&
	       a->both.offset == b->both.offset;
}

/*
 * Only private keys exist until pages can be pinned: they hold no
 * reference, and taking one is a full barrier (see the file comment).
 */
static void get_futex_key_refs(union futex_key *key)
{
	if (!key->both.ptr)
		return;
	smp_mb();
}

static void drop_futex_key_refs(union futex_key *key)
{
	WARN_ON_ONCE(!key->both.ptr);
}

static int get_futex_key(u32 __user *uaddr, bool shared, union futex_key *key, int rw)
{
	unsigned long address = (unsigned long)uaddr;
	int ret;

	key->both.offset = (int)(address % PAGE_SIZE);
	if (unlikely(address % sizeof(u32)))
		return -EINVAL;
	address -= (unsigned long)key->both.offset;

	if (unlikely(!access_ok(rw, uaddr, sizeof(u32))))
		return -EFAULT;

	if (!shared) {
		key->private_.mm = futex_key_owner();
		key->private_.address = address;
		get_futex_key_refs(key);
		return 0;
	}
	ret = futex_get_shared_key(address, key, rw == VERIFY_WRITE);
	if (!ret)
		get_futex_key_refs(key);
	return ret;
}

/* User accesses under the bucket lock: page faults disabled. */

static int cmpxchg_futex_value_locked(u32 *curval, u32 __user *uaddr, u32 uval, u32 newval)
{
	int ret;

	pagefault_disable();
	ret = futex_atomic_cmpxchg_inatomic(curval, uaddr, uval, newval);
	pagefault_enable();
	return ret;
}

static int get_futex_value_locked(u32 *dest, u32 __user *from)
{
	int ret;

	if (!access_ok(VERIFY_READ, from, sizeof(u32)))
		return -EFAULT;
	pagefault_disable();
	ret = __uaccess_get_nocheck(dest, from);
	pagefault_enable();
	return ret;
}

/* Queueing. */

static struct futex_q *futex_top_waiter(struct futex_hash_bucket *hb, union futex_key *key)
{
	struct futex_q *q;

	list_for_each_entry(q, &hb->chain.node_list, list.node_list) {
		if (match_futex(&q->key, key))
			return q;
	}
	return nullptr;
}

static struct futex_hash_bucket *queue_lock(struct futex_q *q)
{
	struct futex_hash_bucket *hb = hash_futex(&q->key);

	hb_waiters_inc(hb);
	q->lock_ptr = &hb->lock;
	spin_lock(&hb->lock);
	return hb;
}

static void queue_unlock(struct futex_hash_bucket *hb)
{
	spin_unlock(&hb->lock);
	hb_waiters_dec(hb);
}

static void __queue_me(struct futex_q *q, struct futex_hash_bucket *hb)
{
	int prio = min(current->normal_prio, MAX_RT_PRIO);

	plist_node_init(&q->list, prio);
	plist_add(&q->list, &hb->chain);
	q->task = current;
}

static void queue_me(struct futex_q *q, struct futex_hash_bucket *hb)
{
	__queue_me(q, hb);
	spin_unlock(&hb->lock);
}

static void __unqueue_futex(struct futex_q *q)
{
	struct futex_hash_bucket *hb;

	if (WARN_ON_ONCE(!q->lock_ptr || !spin_is_locked(q->lock_ptr) || plist_node_empty(&q->list)))
		return;
	hb = container_of(q->lock_ptr, struct futex_hash_bucket, lock);
	plist_del(&q->list, &hb->chain);
	hb_waiters_dec(hb);
}

/* The waiter may vanish once lock_ptr is cleared: its task is held by the wake queue. */
static void mark_wake_futex(struct wake_q_head *wake_q, struct futex_q *q)
{
	if (WARN(q->pi_state || q->rt_waiter, "refusing to wake PI futex\n"))
		return;
	wake_q_add(wake_q, q->task);
	__unqueue_futex(q);
	AtomicRef(q->lock_ptr).store((spinlock_t *)nullptr, MemoryOrder::Release);
}

/* 1 when the waiter took itself off the chain, 0 when a waker had done so. */
static int unqueue_me(struct futex_q *q)
{
	spinlock_t *lock_ptr;
	int ret = 0;

retry:
	lock_ptr = AtomicRef(q->lock_ptr).load(MemoryOrder::Acquire);
	if (lock_ptr) {
		spin_lock(lock_ptr);
		/* A requeue moved the entry to another bucket meanwhile. */
		if (unlikely(lock_ptr != q->lock_ptr)) {
			spin_unlock(lock_ptr);
			goto retry;
		}
		__unqueue_futex(q);
		BUG_ON(q->pi_state);
		spin_unlock(lock_ptr);
		ret = 1;
	}
	drop_futex_key_refs(&q->key);
	return ret;
}

/* Locks the bucket the entry is queued in, following a requeue that moves it meanwhile. */
static void lock_entry_bucket(struct futex_q *q)
{
	for (;;) {
		spinlock_t *lock_ptr = AtomicRef(q->lock_ptr).load(MemoryOrder::Acquire);

		spin_lock(lock_ptr);
		if (likely(lock_ptr == q->lock_ptr))
			return;
		spin_unlock(lock_ptr);
	}
}

static void double_lock_hb(struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2)
{
	if (hb1 > hb2) {
		struct futex_hash_bucket *t = hb1;
		hb1 = hb2;
		hb2 = t;
	}
	spin_lock(&hb1->lock);
	if (hb1 != hb2)
		spin_lock(&hb2->lock);
}

static void double_unlock_hb(struct futex_hash_bucket *hb1, struct futex_hash_bucket *hb2)
{
	spin_unlock(&hb1->lock);
	if (hb1 != hb2)
		spin_unlock(&hb2->lock);
}

/* PI states. */

static int refill_pi_state_cache(void)
{
	struct futex_pi_state *pi_state;

	if (likely(current->pi_state_cache))
		return 0;
	pi_state = (struct futex_pi_state *)kzalloc(sizeof(*pi_state), GFP_KERNEL);
	if (!pi_state)
		return -ENOMEM;
	INIT_LIST_HEAD(&pi_state->list);
	rt_mutex_init(&pi_state->pi_mutex);
	pi_state->owner = nullptr;
	atomic_set(&pi_state->refcount, 1);
	current->pi_state_cache = pi_state;
	return 0;
}

static struct futex_pi_state *alloc_pi_state(void)
{
	struct futex_pi_state *pi_state = current->pi_state_cache;

	WARN_ON_ONCE(!pi_state);
	current->pi_state_cache = nullptr;
	return pi_state;
}

static void get_pi_state(struct futex_pi_state *pi_state)
{
	int old = atomic_read(&pi_state->refcount);

	do {
		if (WARN_ON_ONCE(old == 0))
			return;
	} while (!AtomicRef(pi_state->refcount.counter).compare_exchange(old, old + 1, MemoryOrder::SeqCst,
									 MemoryOrder::Relaxed));
}

static void put_pi_state(struct futex_pi_state *pi_state)
{
	if (!pi_state)
		return;
	if (!atomic_dec_and_test(&pi_state->refcount))
		return;

	/* The last reference: the mirror is released and the state leaves its owner. */
	if (pi_state->owner) {
		struct task_struct *owner = pi_state->owner;
		unsigned long flags;

		raw_spin_lock_irqsave(&owner->pi_lock, flags);
		list_del_init(&pi_state->list);
		raw_spin_unlock_irqrestore(&owner->pi_lock, flags);
		rt_mutex_proxy_unlock(&pi_state->pi_mutex, owner);
	}

	if (current->pi_state_cache) {
		kfree(pi_state);
	} else {
		pi_state->owner = nullptr;
		atomic_set(&pi_state->refcount, 1);
		current->pi_state_cache = pi_state;
	}
}

/* Joins an existing state when it agrees with the futex word uval. */
static int attach_to_pi_state(u32 __user *uaddr, u32 uval, struct futex_pi_state *pi_state,
			      struct futex_pi_state **ps)
{
	pid_t pid = (pid_t)(uval & FUTEX_WORD_TID_MASK);
	u32 uval2;
	int ret;

	if (unlikely(!pi_state))
		return -EINVAL;
	WARN_ON(!atomic_read(&pi_state->refcount));

	raw_spin_lock_irq(&pi_state->pi_mutex.wait_lock);
	if (get_futex_value_locked(&uval2, uaddr)) {
		ret = -EFAULT;
		goto out_error;
	}
	if (uval != uval2) {
		ret = -EAGAIN;
		goto out_error;
	}

	if (uval & FUTEX_WORD_OWNER_DIED) {
		/* The owner died and its state was released: only an unowned word fits. */
		if (!pi_state->owner) {
			if (pid)
				goto out_einval;
			goto out_attach;
		}
		/* The owner died and the word was taken over by the exit walk. */
		if (!pid)
			goto out_attach;
	} else if (!pi_state->owner) {
		goto out_einval;
	}

	if (pid != task_pid_vnr(pi_state->owner))
		goto out_einval;

out_attach:
	get_pi_state(pi_state);
	raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
	*ps = pi_state;
	return 0;

out_einval:
	ret = -EINVAL;
out_error:
	raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
	return ret;
}

/* The first kernel-side waiter of a futex owned in user space creates its state. */
static int attach_to_pi_owner(u32 uval, union futex_key *key, struct futex_pi_state **ps)
{
	pid_t pid = (pid_t)(uval & FUTEX_WORD_TID_MASK);
	struct futex_pi_state *pi_state;
	struct task_struct *p;

	if (!pid)
		return -ESRCH;
	rcu_read_lock();
	p = find_task_by_vpid(pid);
	if (p)
		get_task_struct(p);
	rcu_read_unlock();
	if (!p)
		return -ESRCH;

	if (unlikely(p->flags & PF_KTHREAD)) {
		put_task_struct(p);
		return -EPERM;
	}

	/* An exiting owner may be releasing its states right now: no new one may join it. */
	raw_spin_lock_irq(&p->pi_lock);
	if (unlikely(p->flags & PF_EXITING)) {
		int ret = (p->flags & PF_EXITPIDONE) ? -ESRCH : FUTEX_OWNER_EXITING;

		raw_spin_unlock_irq(&p->pi_lock);
		put_task_struct(p);
		return ret;
	}

	pi_state = alloc_pi_state();
	rt_mutex_init_proxy_locked(&pi_state->pi_mutex, p);
	pi_state->key = *key;
	WARN_ON(!list_empty(&pi_state->list));
	list_add(&pi_state->list, &p->pi_state_list);
	pi_state->owner = p;
	raw_spin_unlock_irq(&p->pi_lock);

	put_task_struct(p);
	*ps = pi_state;
	return 0;
}

static int lookup_pi_state(u32 __user *uaddr, u32 uval, struct futex_hash_bucket *hb,
			   union futex_key *key, struct futex_pi_state **ps)
{
	struct futex_q *top_waiter = futex_top_waiter(hb, key);

	if (top_waiter)
		return attach_to_pi_state(uaddr, uval, top_waiter->pi_state, ps);
	return attach_to_pi_owner(uval, key, ps);
}

static int lock_pi_update_atomic(u32 __user *uaddr, u32 uval, u32 newval)
{
	u32 curval;

	if (unlikely(cmpxchg_futex_value_locked(&curval, uaddr, uval, newval)))
		return -EFAULT;
	return curval != uval ? -EAGAIN : 0;
}

/*
 * Takes the futex for task when it is free (1), or finds or creates the
 * state to block on (0); bucket lock held.
 */
static int futex_lock_pi_atomic(u32 __user *uaddr, struct futex_hash_bucket *hb,
				union futex_key *key, struct futex_pi_state **ps,
				struct task_struct *task, int set_waiters)
{
	u32 uval, newval, vpid = (u32)task_pid_vnr(task);
	struct futex_q *top_waiter;
	int ret;

	if (get_futex_value_locked(&uval, uaddr))
		return -EFAULT;
	if ((uval & FUTEX_WORD_TID_MASK) == vpid)
		return -EDEADLK;

	top_waiter = futex_top_waiter(hb, key);
	if (top_waiter)
		return attach_to_pi_state(uaddr, uval, top_waiter->pi_state, ps);

	if (!(uval & FUTEX_WORD_TID_MASK)) {
		newval = (uval & FUTEX_WORD_OWNER_DIED) | vpid;
		if (set_waiters)
			newval |= FUTEX_WORD_WAITERS;
		ret = lock_pi_update_atomic(uaddr, uval, newval);
		return ret < 0 ? ret : 1;
	}

	/* Owned: the owner must come into the kernel to release it. */
	newval = uval | FUTEX_WORD_WAITERS;
	ret = lock_pi_update_atomic(uaddr, uval, newval);
	if (ret)
		return ret;
	return attach_to_pi_owner(uval, key, ps);
}

/* Moves the state to newowner and writes its id into the word; bucket lock held. */
static int fixup_pi_state_owner(u32 __user *uaddr, struct futex_q *q, struct task_struct *newowner)
{
	u32 newtid = (u32)task_pid_vnr(newowner) | FUTEX_WORD_WAITERS;
	struct futex_pi_state *pi_state = q->pi_state;
	struct task_struct *oldowner;
	u32 uval, curval, newval;
	int ret;

	raw_spin_lock_irq(&pi_state->pi_mutex.wait_lock);
	oldowner = pi_state->owner;
	if (!oldowner)
		newtid |= FUTEX_WORD_OWNER_DIED;

retry:
	if (get_futex_value_locked(&uval, uaddr))
		goto handle_fault;
	for (;;) {
		newval = (uval & FUTEX_WORD_OWNER_DIED) | newtid;
		if (cmpxchg_futex_value_locked(&curval, uaddr, uval, newval))
			goto handle_fault;
		if (curval == uval)
			break;
		uval = curval;
	}

	if (pi_state->owner) {
		raw_spin_lock(&pi_state->owner->pi_lock);
		WARN_ON(list_empty(&pi_state->list));
		list_del_init(&pi_state->list);
		raw_spin_unlock(&pi_state->owner->pi_lock);
	}
	pi_state->owner = newowner;
	raw_spin_lock(&newowner->pi_lock);
	WARN_ON(!list_empty(&pi_state->list));
	list_add(&pi_state->list, &newowner->pi_state_list);
	raw_spin_unlock(&newowner->pi_lock);
	raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
	return 0;

handle_fault:
	raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
	spin_unlock(q->lock_ptr);
	ret = fault_in_user_writeable(uaddr);
	spin_lock(q->lock_ptr);
	raw_spin_lock_irq(&pi_state->pi_mutex.wait_lock);

	/* Someone else fixed the owner meanwhile. */
	if (pi_state->owner != oldowner)
		ret = 0;
	else if (!ret)
		goto retry;
	raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
	return ret;
}

/* After a PI lock attempt: 1 when locked (owner fixed up), 0 when not, or an error. */
static int fixup_owner(u32 __user *uaddr, struct futex_q *q, int locked)
{
	if (locked) {
		/* Taken by stealing or handed over by a requeue before the state followed. */
		if (q->pi_state->owner != current) {
			int ret = fixup_pi_state_owner(uaddr, q, current);
			return ret ? ret : 1;
		}
		return 1;
	}
	if (rt_mutex_owner(&q->pi_state->pi_mutex) == current)
		printk(KERN_ERR "fixup_owner: ret = %d pi-mutex: %p pi-state %p\n", 0,
		       rt_mutex_owner(&q->pi_state->pi_mutex), q->pi_state->owner);
	return 0;
}

/* Unqueues a PI waiter, drops its state reference and releases the bucket lock. */
static void unqueue_me_pi(struct futex_q *q)
{
	__unqueue_futex(q);
	BUG_ON(!q->pi_state);
	put_pi_state(q->pi_state);
	q->pi_state = nullptr;
	spin_unlock(q->lock_ptr);
}

/*
 * An owner that is exiting releases its PI states shortly: give it the
 * processor (it may have a lower priority than the caller) and try again.
 */
static void futex_wait_for_owner_exit(void)
{
	schedule_timeout_uninterruptible(1);
}

/* Waiting and waking. */

static int futex_wait_setup(u32 __user *uaddr, u32 val, unsigned int flags, struct futex_q *q,
			    struct futex_hash_bucket **hb)
{
	u32 uval;
	int ret;

retry:
	ret = get_futex_key(uaddr, flags & FUTEX_FL_SHARED, &q->key, VERIFY_READ);
	if (unlikely(ret))
		return ret;

retry_private:
	*hb = queue_lock(q);
	ret = get_futex_value_locked(&uval, uaddr);
	if (ret) {
		queue_unlock(*hb);
		ret = get_user(uval, uaddr);
		if (ret)
			goto out;
		if (!(flags & FUTEX_FL_SHARED))
			goto retry_private;
		drop_futex_key_refs(&q->key);
		goto retry;
	}
	if (uval != val) {
		queue_unlock(*hb);
		ret = -EAGAIN;
	}
out:
	if (ret)
		drop_futex_key_refs(&q->key);
	return ret;
}

static void futex_wait_queue_me(struct futex_hash_bucket *hb, struct futex_q *q,
				struct hrtimer_sleeper *timeout)
{
	set_current_state(TASK_INTERRUPTIBLE);
	queue_me(q, hb);
	if (timeout)
		hrtimer_start_expires(&timeout->timer, HRTIMER_MODE_ABS);

	/* A waker may have dequeued the entry already; an expired timer needs no sleep. */
	if (likely(!plist_node_empty(&q->list))) {
		/* No freezer exists yet that would have to skip this sleeper. */
		if (!timeout || timeout->task)
			schedule();
	}
	__set_current_state(TASK_RUNNING);
}

static void futex_setup_timer(struct hrtimer_sleeper *to, ktime_t abs_time, unsigned int flags,
			      u64 slack)
{
	hrtimer_init(&to->timer, (flags & FUTEX_FL_CLOCKRT) ? CLOCK_REALTIME : CLOCK_MONOTONIC,
		     HRTIMER_MODE_ABS);
	hrtimer_init_sleeper(to, current);
	hrtimer_set_expires_range_ns(&to->timer, abs_time, slack);
}

static int futex_wait(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset)
{
	struct hrtimer_sleeper timeout, *to = nullptr;
	struct restart_block *restart;
	struct futex_hash_bucket *hb;
	struct futex_q q;
	int ret;

	if (!bitset)
		return -EINVAL;
	futex_q_init(&q);
	q.bitset = bitset;

	if (abs_time) {
		to = &timeout;
		futex_setup_timer(to, *abs_time, flags, current->timer_slack_ns);
	}

retry:
	ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
	if (ret)
		goto out;

	futex_wait_queue_me(hb, &q, to);

	ret = 0;
	if (!unqueue_me(&q))
		goto out;
	ret = -ETIMEDOUT;
	if (to && !to->task)
		goto out;
	/* A spurious wake-up: wait again. */
	if (!signal_pending(current))
		goto retry;

	ret = -ERESTARTSYS;
	if (!abs_time)
		goto out;

	restart = &current->restart_block;
	restart->fn = futex_wait_restart;
	restart->futex.uaddr = uaddr;
	restart->futex.val = val;
	restart->futex.time = (u64)*abs_time;
	restart->futex.bitset = bitset;
	restart->futex.flags = flags | FUTEX_FL_HAS_TIMEOUT;
	ret = -ERESTART_RESTARTBLOCK;

out:
	if (to)
		hrtimer_cancel(&to->timer);
	return ret;
}

/* A restarted timed wait keeps the deadline of the first call. */
extern "C" long futex_wait_restart(struct restart_block *restart)
{
	u32 __user *uaddr = restart->futex.uaddr;
	ktime_t t, *tp = nullptr;

	if (restart->futex.flags & FUTEX_FL_HAS_TIMEOUT) {
		t = (ktime_t)restart->futex.time;
		tp = &t;
	}
	restart->fn = do_no_restart_syscall;
	return futex_wait(uaddr, restart->futex.flags, restart->futex.val, tp, restart->futex.bitset);
}

/* Wakes matching waiters of one bucket up to nr_wake (at least one); -EINVAL on a PI waiter. */
static int wake_bucket(struct wake_q_head *wake_q, struct futex_hash_bucket *hb,
		       union futex_key *key, int nr_wake, u32 bitset)
{
	struct futex_q *fq, *next;
	int ret = 0;

	list_for_each_entry_safe(fq, next, &hb->chain.node_list, list.node_list) {
		if (!match_futex(&fq->key, key))
			continue;
		if (fq->pi_state || fq->rt_waiter)
			return -EINVAL;
		if (!(fq->bitset & bitset))
			continue;
		mark_wake_futex(wake_q, fq);
		if (++ret >= nr_wake)
			break;
	}
	return ret;
}

static int futex_wake(u32 __user *uaddr, unsigned int flags, int nr_wake, u32 bitset)
{
	struct futex_hash_bucket *hb;
	union futex_key key = {};
	WAKE_Q(wake_q);
	int ret;

	if (!bitset)
		return -EINVAL;
	ret = get_futex_key(uaddr, flags & FUTEX_FL_SHARED, &key, VERIFY_READ);
	if (unlikely(ret))
		return ret;

	hb = hash_futex(&key);
	if (!hb_waiters_pending(hb))
		goto out;

	spin_lock(&hb->lock);
	ret = wake_bucket(&wake_q, hb, &key, nr_wake, bitset);
	spin_unlock(&hb->lock);
	wake_up_q(&wake_q);
out:
	drop_futex_key_refs(&key);
	return ret;
}

static inline int sign_extend12(u32 v)
{
	return (int)(v << 20) >> 20;
}

/* Applies the encoded operation to *uaddr; the comparison's truth (0 or 1) or an error. */
static int futex_atomic_op_inuser(u32 encoded_op, u32 __user *uaddr)
{
	int op = (int)((encoded_op >> 28) & 7);
	int cmp = (int)((encoded_op >> 24) & 15);
	int oparg = sign_extend12(encoded_op >> 12);
	int cmparg = sign_extend12(encoded_op);
	u32 oldval = 0;
	int ret;

	if (encoded_op & ((u32)WAKE_OP_OPARG_SHIFT << 28))
		oparg = (int)(1u << (oparg & 31));

	if (!access_ok(VERIFY_WRITE, uaddr, sizeof(u32)))
		return -EFAULT;

	pagefault_disable();
	ret = arch_futex_atomic_op_inuser(op, (u32)oparg, &oldval, uaddr);
	pagefault_enable();
	if (ret)
		return ret;

	switch (cmp) {
	case WAKE_CMP_EQ: return (int)oldval == cmparg;
	case WAKE_CMP_NE: return (int)oldval != cmparg;
	case WAKE_CMP_LT: return (int)oldval < cmparg;
	case WAKE_CMP_LE: return (int)oldval <= cmparg;
	case WAKE_CMP_GT: return (int)oldval > cmparg;
	case WAKE_CMP_GE: return (int)oldval >= cmparg;
	default: return -ENOSYS;
	}
}

static int futex_wake_op(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake,
			 int nr_wake2, u32 op)
{
	union futex_key key1 = {}, key2 = {};
	struct futex_hash_bucket *hb1, *hb2;
	WAKE_Q(wake_q);
	int ret, op_ret;

retry:
	ret = get_futex_key(uaddr1, flags & FUTEX_FL_SHARED, &key1, VERIFY_READ);
	if (unlikely(ret))
		return ret;
	ret = get_futex_key(uaddr2, flags & FUTEX_FL_SHARED, &key2, VERIFY_WRITE);
	if (unlikely(ret))
		goto out_put_key1;

	hb1 = hash_futex(&key1);
	hb2 = hash_futex(&key2);

retry_private:
	double_lock_hb(hb1, hb2);
	op_ret = futex_atomic_op_inuser(op, uaddr2);
	if (unlikely(op_ret < 0)) {
		double_unlock_hb(hb1, hb2);
		if (op_ret != -EFAULT) {
			ret = op_ret;
			goto out_put_keys;
		}
		ret = fault_in_user_writeable(uaddr2);
		if (ret)
			goto out_put_keys;
		if (!(flags & FUTEX_FL_SHARED))
			goto retry_private;
		drop_futex_key_refs(&key2);
		drop_futex_key_refs(&key1);
		goto retry;
	}

	ret = wake_bucket(&wake_q, hb1, &key1, nr_wake, FUTEX_BITSET_ANY);
	if (ret >= 0 && op_ret > 0) {
		int ret2 = wake_bucket(&wake_q, hb2, &key2, nr_wake2, FUTEX_BITSET_ANY);

		ret = ret2 < 0 ? ret2 : ret + ret2;
	}
	double_unlock_hb(hb1, hb2);
	wake_up_q(&wake_q);
out_put_keys:
	drop_futex_key_refs(&key2);
out_put_key1:
	drop_futex_key_refs(&key1);
	return ret;
}

/* Requeue. */

static void requeue_futex(struct futex_q *q, struct futex_hash_bucket *hb1,
			  struct futex_hash_bucket *hb2, union futex_key *key2)
{
	if (likely(hb1 != hb2)) {
		plist_del(&q->list, &hb1->chain);
		hb_waiters_dec(hb1);
		hb_waiters_inc(hb2);
		plist_add(&q->list, &hb2->chain);
		q->lock_ptr = &hb2->lock;
	}
	get_futex_key_refs(key2);
	q->key = *key2;
}

/* A requeue-PI waiter that now owns the PI futex: it wakes holding the lock. */
static void requeue_pi_wake_futex(struct futex_q *q, union futex_key *key, struct futex_hash_bucket *hb)
{
	get_futex_key_refs(key);
	q->key = *key;
	__unqueue_futex(q);
	WARN_ON(!q->rt_waiter);
	q->rt_waiter = nullptr;
	q->lock_ptr = &hb->lock;
	wake_up_state(q->task, TASK_NORMAL);
}

/*
 * Tries to give the PI futex to the first waiter of key1: its thread id
 * when it got it, 0 when it did not (or there is none), or an error.
 */
static int futex_proxy_trylock_atomic(u32 __user *pifutex, struct futex_hash_bucket *hb1,
				      struct futex_hash_bucket *hb2, union futex_key *key1,
				      union futex_key *key2, struct futex_pi_state **ps,
				      int set_waiters)
{
	struct futex_q *top_waiter;
	u32 curval;
	int ret, vpid;

	if (get_futex_value_locked(&curval, pifutex))
		return -EFAULT;

	top_waiter = futex_top_waiter(hb1, key1);
	if (!top_waiter)
		return 0;
	if (!match_futex(top_waiter->requeue_pi_key, key2))
		return -EINVAL;

	vpid = task_pid_vnr(top_waiter->task);
	ret = futex_lock_pi_atomic(pifutex, hb2, key2, ps, top_waiter->task, set_waiters);
	if (ret == 1) {
		requeue_pi_wake_futex(top_waiter, key2, hb2);
		return vpid;
	}
	return ret;
}

static int futex_requeue(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake,
			 int nr_requeue, u32 *cmpval, int requeue_pi)
{
	union futex_key key1 = {}, key2 = {};
	int drop_count = 0, task_count = 0, ret;
	struct futex_pi_state *pi_state = nullptr;
	struct futex_hash_bucket *hb1, *hb2;
	struct futex_q *fq, *next;
	WAKE_Q(wake_q);

	if (nr_wake < 0 || nr_requeue < 0)
		return -EINVAL;

	if (requeue_pi) {
		if (uaddr1 == uaddr2)
			return -EINVAL;
		if (refill_pi_state_cache())
			return -ENOMEM;
		/* The first waiter gets the lock or blocks on it; nobody is woken otherwise. */
		if (nr_wake != 1)
			return -EINVAL;
	}

retry:
	ret = get_futex_key(uaddr1, flags & FUTEX_FL_SHARED, &key1, VERIFY_READ);
	if (unlikely(ret))
		goto out;
	ret = get_futex_key(uaddr2, flags & FUTEX_FL_SHARED, &key2,
			    requeue_pi ? VERIFY_WRITE : VERIFY_READ);
	if (unlikely(ret))
		goto out_put_key1;

	if (requeue_pi && match_futex(&key1, &key2)) {
		ret = -EINVAL;
		goto out_put_keys;
	}

	hb1 = hash_futex(&key1);
	hb2 = hash_futex(&key2);

retry_private:
	hb_waiters_inc(hb2);
	double_lock_hb(hb1, hb2);

	if (likely(cmpval != nullptr)) {
		u32 curval;

		ret = get_futex_value_locked(&curval, uaddr1);
		if (unlikely(ret)) {
			double_unlock_hb(hb1, hb2);
			hb_waiters_dec(hb2);
			ret = get_user(curval, uaddr1);
			if (ret)
				goto out_put_keys;
			if (!(flags & FUTEX_FL_SHARED))
				goto retry_private;
			drop_futex_key_refs(&key2);
			drop_futex_key_refs(&key1);
			goto retry;
		}
		if (curval != *cmpval) {
			ret = -EAGAIN;
			goto out_unlock;
		}
	}

	if (requeue_pi && (task_count - nr_wake < nr_requeue)) {
		ret = futex_proxy_trylock_atomic(uaddr2, hb1, hb2, &key1, &key2, &pi_state, nr_requeue);
		if (ret > 0) {
			/* The first waiter owns the futex now; the others block on its state. */
			WARN_ON(pi_state);
			drop_count++;
			task_count++;
			ret = lookup_pi_state(uaddr2, (u32)ret, hb2, &key2, &pi_state);
		}

		switch (ret) {
		case 0:
			break;
		case -EFAULT:
			double_unlock_hb(hb1, hb2);
			hb_waiters_dec(hb2);
			drop_futex_key_refs(&key2);
			drop_futex_key_refs(&key1);
			ret = fault_in_user_writeable(uaddr2);
			if (!ret)
				goto retry;
			goto out;
		case -EAGAIN:
		case FUTEX_OWNER_EXITING:
			double_unlock_hb(hb1, hb2);
			hb_waiters_dec(hb2);
			drop_futex_key_refs(&key2);
			drop_futex_key_refs(&key1);
			if (ret == FUTEX_OWNER_EXITING)
				futex_wait_for_owner_exit();
			goto retry;
		default:
			goto out_unlock;
		}
	}

	list_for_each_entry_safe(fq, next, &hb1->chain.node_list, list.node_list) {
		if (task_count - nr_wake >= nr_requeue)
			break;
		if (!match_futex(&fq->key, &key1))
			continue;

		/* Plain and PI operations do not mix. */
		if ((requeue_pi && !fq->rt_waiter) || (!requeue_pi && fq->rt_waiter) ||
		    fq->pi_state) {
			ret = -EINVAL;
			break;
		}

		if (++task_count <= nr_wake && !requeue_pi) {
			mark_wake_futex(&wake_q, fq);
			continue;
		}

		if (requeue_pi && !match_futex(fq->requeue_pi_key, &key2)) {
			ret = -EINVAL;
			break;
		}

		if (requeue_pi) {
			/* The waiter keeps the reference it gets here. */
			get_pi_state(pi_state);
			fq->pi_state = pi_state;
			ret = rt_mutex_start_proxy_lock(&pi_state->pi_mutex, fq->rt_waiter, fq->task);
			if (ret == 1) {
				requeue_pi_wake_futex(fq, &key2, hb2);
				drop_count++;
				ret = 0;
				continue;
			} else if (ret == -EAGAIN) {
				/* It woke on its own and leaves its wait as one never requeued. */
				fq->pi_state = nullptr;
				put_pi_state(pi_state);
				ret = 0;
				continue;
			} else if (ret) {
				fq->pi_state = nullptr;
				put_pi_state(pi_state);
				break;
			}
		}
		requeue_futex(fq, hb1, hb2, &key2);
		drop_count++;
	}

out_unlock:
	put_pi_state(pi_state);
	double_unlock_hb(hb1, hb2);
	wake_up_q(&wake_q);
	hb_waiters_dec(hb2);

	/* The requeued and handed-over waiters each held a reference to key1. */
	while (--drop_count >= 0)
		drop_futex_key_refs(&key1);

out_put_keys:
	drop_futex_key_refs(&key2);
out_put_key1:
	drop_futex_key_refs(&key1);
out:
	return ret ? ret : task_count;
}

/* Priority-inheritance futexes. */

static int futex_lock_pi(u32 __user *uaddr, unsigned int flags, ktime_t *time, int trylock)
{
	struct hrtimer_sleeper timeout, *to = nullptr;
	struct futex_pi_state *pi_state = nullptr;
	struct rt_mutex_waiter rt_waiter;
	struct futex_hash_bucket *hb;
	struct futex_q q;
	int res, ret;

	futex_q_init(&q);
	if (refill_pi_state_cache())
		return -ENOMEM;

	if (time) {
		to = &timeout;
		hrtimer_init(&to->timer, CLOCK_REALTIME, HRTIMER_MODE_ABS);
		hrtimer_init_sleeper(to, current);
		hrtimer_set_expires(&to->timer, *time);
	}

retry:
	ret = get_futex_key(uaddr, flags & FUTEX_FL_SHARED, &q.key, VERIFY_WRITE);
	if (unlikely(ret))
		goto out;

retry_private:
	hb = queue_lock(&q);

	ret = futex_lock_pi_atomic(uaddr, hb, &q.key, &q.pi_state, current, 0);
	if (unlikely(ret)) {
		switch (ret) {
		case 1:
			ret = 0;
			goto out_unlock_put_key;
		case -EFAULT:
			goto uaddr_faulted;
		case -EAGAIN:
		case FUTEX_OWNER_EXITING:
			queue_unlock(hb);
			drop_futex_key_refs(&q.key);
			if (ret == FUTEX_OWNER_EXITING)
				futex_wait_for_owner_exit();
			goto retry;
		default:
			goto out_unlock_put_key;
		}
	}

	WARN_ON(!q.pi_state);
	__queue_me(&q, hb);

	if (trylock) {
		ret = rt_mutex_futex_trylock(&q.pi_state->pi_mutex);
		ret = ret ? 0 : -EAGAIN;
		goto no_block;
	}

	rt_mutex_init_waiter(&rt_waiter, false);

	/*
	 * The sleeping bucket lock must not be held while this task blocks on
	 * the mirror, or it would sit in the priority chain. wait_lock, taken
	 * first, keeps an unlocker from handing the lock over in between; the
	 * extra migrate_disable keeps the release of the bucket lock with
	 * interrupts off from ending the pinning that came with taking it.
	 */
	raw_spin_lock_irq(&q.pi_state->pi_mutex.wait_lock);
	migrate_disable();
	spin_unlock(q.lock_ptr);
	ret = __rt_mutex_start_proxy_lock(&q.pi_state->pi_mutex, &rt_waiter, current);
	raw_spin_unlock_irq(&q.pi_state->pi_mutex.wait_lock);
	migrate_enable();

	if (ret) {
		if (ret == 1)
			ret = 0;
		spin_lock(q.lock_ptr);
		goto no_block;
	}

	if (unlikely(to))
		hrtimer_start_expires(&to->timer, HRTIMER_MODE_ABS);

	ret = rt_mutex_wait_proxy_lock(&q.pi_state->pi_mutex, to, &rt_waiter);

	spin_lock(q.lock_ptr);
	/* Handed over between the failed wait and now: the wait succeeded. */
	if (ret && !rt_mutex_cleanup_proxy_lock(&q.pi_state->pi_mutex, &rt_waiter))
		ret = 0;

no_block:
	res = fixup_owner(uaddr, &q, !ret);
	if (res)
		ret = (res < 0) ? res : 0;

	/* The owner could not be fixed up: the mirror is released below. */
	if (ret && rt_mutex_owner(&q.pi_state->pi_mutex) == current) {
		pi_state = q.pi_state;
		get_pi_state(pi_state);
	}

	unqueue_me_pi(&q);

	if (pi_state) {
		rt_mutex_futex_unlock(&pi_state->pi_mutex);
		put_pi_state(pi_state);
	}
	goto out_put_key;

out_unlock_put_key:
	queue_unlock(hb);

out_put_key:
	drop_futex_key_refs(&q.key);
out:
	if (to)
		hrtimer_cancel(&to->timer);
	return ret != -EINTR ? ret : -ERESTARTNOINTR;

uaddr_faulted:
	queue_unlock(hb);
	ret = fault_in_user_writeable(uaddr);
	if (ret)
		goto out_put_key;
	if (!(flags & FUTEX_FL_SHARED))
		goto retry_private;
	drop_futex_key_refs(&q.key);
	goto retry;
}

/*
 * Hands the lock to the mirror's top waiter: its id and the waiters bit go
 * into the word, and the state moves to it. wait_lock held; released here.
 */
static int wake_futex_pi(u32 __user *uaddr, u32 uval, struct futex_pi_state *pi_state)
{
	struct task_struct *new_owner;
	bool postunlock = false;
	WAKE_Q(wake_q);
	WAKE_Q(wake_sleeper_q);
	u32 curval, newval;
	int ret = 0;

	new_owner = rt_mutex_next_owner(&pi_state->pi_mutex);
	if (WARN_ON_ONCE(!new_owner)) {
		/* A waiter is queued on the bucket but not yet on the mirror: try again. */
		ret = -EAGAIN;
		goto out_unlock;
	}

	newval = FUTEX_WORD_WAITERS | (u32)task_pid_vnr(new_owner);
	if (unlikely(cmpxchg_futex_value_locked(&curval, uaddr, uval, newval))) {
		ret = -EFAULT;
	} else if (curval != uval) {
		/* Only the waiters bit may have appeared meanwhile; anything else is corruption. */
		if ((curval & FUTEX_WORD_TID_MASK) == (uval & FUTEX_WORD_TID_MASK))
			ret = -EAGAIN;
		else
			ret = -EINVAL;
	}
	if (ret)
		goto out_unlock;

	raw_spin_lock(&pi_state->owner->pi_lock);
	WARN_ON(list_empty(&pi_state->list));
	list_del_init(&pi_state->list);
	raw_spin_unlock(&pi_state->owner->pi_lock);

	raw_spin_lock(&new_owner->pi_lock);
	WARN_ON(!list_empty(&pi_state->list));
	list_add(&pi_state->list, &new_owner->pi_state_list);
	pi_state->owner = new_owner;
	raw_spin_unlock(&new_owner->pi_lock);

	postunlock = __rt_mutex_futex_unlock(&pi_state->pi_mutex, &wake_q, &wake_sleeper_q);

out_unlock:
	raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
	if (postunlock)
		rt_mutex_postunlock(&wake_q, &wake_sleeper_q);
	return ret;
}

static int futex_unlock_pi(u32 __user *uaddr, unsigned int flags)
{
	u32 curval, uval, vpid = (u32)task_pid_vnr(current);
	union futex_key key = {};
	struct futex_hash_bucket *hb;
	struct futex_q *top_waiter;
	int ret;

retry:
	if (get_user(uval, uaddr))
		return -EFAULT;
	if ((uval & FUTEX_WORD_TID_MASK) != vpid)
		return -EPERM;

	ret = get_futex_key(uaddr, flags & FUTEX_FL_SHARED, &key, VERIFY_WRITE);
	if (ret)
		return ret;

	hb = hash_futex(&key);
	spin_lock(&hb->lock);

	top_waiter = futex_top_waiter(hb, &key);
	if (top_waiter) {
		struct futex_pi_state *pi_state = top_waiter->pi_state;

		ret = -EINVAL;
		if (!pi_state || pi_state->owner != current)
			goto out_unlock;

		get_pi_state(pi_state);
		/* See futex_lock_pi: wait_lock before the sleeping bucket lock goes. */
		raw_spin_lock_irq(&pi_state->pi_mutex.wait_lock);
		migrate_disable();
		spin_unlock(&hb->lock);
		ret = wake_futex_pi(uaddr, uval, pi_state);
		migrate_enable();
		put_pi_state(pi_state);

		if (!ret)
			goto out_putkey;
		if (ret == -EFAULT)
			goto pi_faulted;
		if (ret == -EAGAIN) {
			drop_futex_key_refs(&key);
			goto retry;
		}
		goto out_putkey;
	}

	/* No kernel-side waiter: the word goes back to 0, waiters and owner-died bits too. */
	if (cmpxchg_futex_value_locked(&curval, uaddr, uval, 0)) {
		spin_unlock(&hb->lock);
		goto pi_faulted;
	}
	ret = (curval == uval) ? 0 : -EAGAIN;

out_unlock:
	spin_unlock(&hb->lock);
out_putkey:
	drop_futex_key_refs(&key);
	return ret;

pi_faulted:
	drop_futex_key_refs(&key);
	ret = fault_in_user_writeable(uaddr);
	if (!ret)
		goto retry;
	return ret;
}

/* A requeue-PI waiter woken before any requeue; bucket lock held. */
static int handle_early_requeue_pi_wakeup(struct futex_hash_bucket *hb, struct futex_q *q,
					  struct hrtimer_sleeper *timeout)
{
	int ret;

	WARN_ON_ONCE(q->lock_ptr && (&hb->lock != q->lock_ptr));
	plist_del(&q->list, &hb->chain);
	hb_waiters_dec(hb);

	ret = -EAGAIN;
	if (timeout && !timeout->task)
		ret = -ETIMEDOUT;
	else if (signal_pending(current))
		ret = -ERESTARTNOINTR;
	return ret;
}

static int futex_wait_requeue_pi(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time,
				 u32 bitset, u32 __user *uaddr2)
{
	struct hrtimer_sleeper timeout, *to = nullptr;
	struct futex_pi_state *pi_state = nullptr, *held = nullptr;
	struct rt_mutex_waiter rt_waiter;
	struct futex_hash_bucket *hb;
	union futex_key key2 = {};
	struct futex_q q;
	int res, ret;

	if (uaddr == uaddr2)
		return -EINVAL;
	if (!bitset)
		return -EINVAL;
	futex_q_init(&q);

	if (abs_time) {
		to = &timeout;
		futex_setup_timer(to, *abs_time, flags, current->timer_slack_ns);
	}

	rt_mutex_init_waiter(&rt_waiter, false);

	ret = get_futex_key(uaddr2, flags & FUTEX_FL_SHARED, &key2, VERIFY_WRITE);
	if (unlikely(ret))
		goto out;

	q.bitset = bitset;
	q.rt_waiter = &rt_waiter;
	q.requeue_pi_key = &key2;

	ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
	if (ret)
		goto out_key2;

	if (match_futex(&q.key, &key2)) {
		queue_unlock(hb);
		ret = -EINVAL;
		goto out_put_keys;
	}

	futex_wait_queue_me(hb, &q, to);

	/*
	 * Woken by a requeue, a timeout or a signal. A requeuer enqueues this
	 * task on the mirror only while pi_blocked_on is 0; marking it
	 * BLOCKED_ON_WAKING shuts that door. BLOCKED_ON_REQUEUING is set by a
	 * requeuer inside its wait_lock section with interrupts off, so it
	 * clears within a few instructions: wait for its outcome.
	 */
	for (;;) {
		raw_spin_lock_irq(&current->pi_lock);
		if (current->pi_blocked_on != BLOCKED_ON_REQUEUING)
			break;
		raw_spin_unlock_irq(&current->pi_lock);
		cpu_relax();
	}
	if (!current->pi_blocked_on) {
		current->pi_blocked_on = BLOCKED_ON_WAKING;
		raw_spin_unlock_irq(&current->pi_lock);

		spin_lock(&hb->lock);

		raw_spin_lock_irq(&current->pi_lock);
		current->pi_blocked_on = nullptr;
		raw_spin_unlock_irq(&current->pi_lock);

		if (!match_futex(&q.key, &key2)) {
			ret = handle_early_requeue_pi_wakeup(hb, &q, to);
			spin_unlock(&hb->lock);
			goto out_put_keys;
		}
		spin_unlock(&hb->lock);
	} else {
		/*
		 * Enqueued on the mirror by a requeuer, which may still fail
		 * (a deadlock found by its chain walk) and then take back the
		 * state it gave this waiter: hold the state until the outcome
		 * is known.
		 */
		held = q.pi_state;
		get_pi_state(held);
		raw_spin_unlock_irq(&current->pi_lock);
	}

	if (!q.rt_waiter) {
		/* The requeue gave this task the lock; the state may still name the old owner. */
		if (q.pi_state && q.pi_state->owner != current) {
			lock_entry_bucket(&q);
			ret = fixup_pi_state_owner(uaddr2, &q, current);
			if (ret && rt_mutex_owner(&q.pi_state->pi_mutex) == current) {
				pi_state = q.pi_state;
				get_pi_state(pi_state);
			}
			put_pi_state(q.pi_state);
			q.pi_state = nullptr;
			spin_unlock(q.lock_ptr);
		} else if (q.pi_state) {
			lock_entry_bucket(&q);
			put_pi_state(q.pi_state);
			q.pi_state = nullptr;
			spin_unlock(q.lock_ptr);
		}
	} else {
		struct rt_mutex *pi_mutex = &held->pi_mutex;

		/* Blocked on the mirror by proxy: finish the acquisition. */
		ret = rt_mutex_wait_proxy_lock(pi_mutex, to, &rt_waiter);

		/* The requeue may still be moving the entry: lock the bucket it ends in. */
		lock_entry_bucket(&q);
		if (unlikely(!q.pi_state)) {
			/*
			 * The requeuer's start failed and took the waiter off the
			 * mirror: this wait was never requeued. A lock taken in
			 * between belongs to nobody's futex word and goes back.
			 */
			bool owns = rt_mutex_owner(pi_mutex) == current;

			ret = handle_early_requeue_pi_wakeup(
				container_of(q.lock_ptr, struct futex_hash_bucket, lock), &q, to);
			spin_unlock(q.lock_ptr);
			if (owns)
				rt_mutex_futex_unlock(pi_mutex);
			put_pi_state(held);
			goto out_put_keys;
		}
		if (ret && !rt_mutex_cleanup_proxy_lock(pi_mutex, &rt_waiter))
			ret = 0;

		res = fixup_owner(uaddr2, &q, !ret);
		if (res)
			ret = (res < 0) ? res : 0;

		if (ret && rt_mutex_owner(pi_mutex) == current) {
			pi_state = q.pi_state;
			get_pi_state(pi_state);
		}
		unqueue_me_pi(&q);
		put_pi_state(held);
	}

	if (pi_state) {
		rt_mutex_futex_unlock(&pi_state->pi_mutex);
		put_pi_state(pi_state);
	}

	/* Already requeued: a restart would only find the first word changed. */
	if (ret == -EINTR)
		ret = -EAGAIN;

out_put_keys:
	drop_futex_key_refs(&q.key);
out_key2:
	drop_futex_key_refs(&key2);
out:
	if (to)
		hrtimer_cancel(&to->timer);
	return ret;
}

/* Exit clean-up. */

extern "C" void exit_pi_state_list(struct task_struct *curr)
{
	struct list_head *next, *head = &curr->pi_state_list;
	struct futex_pi_state *pi_state;
	struct futex_hash_bucket *hb;
	union futex_key key = {};

	if (!futex_cmpxchg_enabled)
		return;

	raw_spin_lock_irq(&curr->pi_lock);
	while (!list_empty(head)) {
		next = head->next;
		pi_state = list_entry(next, struct futex_pi_state, list);
		key = pi_state->key;
		hb = hash_futex(&key);

		/* The bucket lock sleeps: it comes first, without pi_lock. */
		raw_spin_unlock_irq(&curr->pi_lock);
		spin_lock(&hb->lock);
		raw_spin_lock_irq(&curr->pi_lock);

		if (head->next != next) {
			raw_spin_unlock_irq(&curr->pi_lock);
			spin_unlock(&hb->lock);
			raw_spin_lock_irq(&curr->pi_lock);
			continue;
		}

		WARN_ON(pi_state->owner != curr);
		WARN_ON(list_empty(&pi_state->list));
		list_del_init(&pi_state->list);
		pi_state->owner = nullptr;
		raw_spin_unlock_irq(&curr->pi_lock);

		get_pi_state(pi_state);
		spin_unlock(&hb->lock);

		/* The top waiter takes the mirror and marks the word owner-died. */
		rt_mutex_futex_unlock(&pi_state->pi_mutex);
		put_pi_state(pi_state);

		raw_spin_lock_irq(&curr->pi_lock);
	}
	raw_spin_unlock_irq(&curr->pi_lock);
}

/* Marks a futex the dying task holds owner-died and wakes one waiter: 0, or -1 to end the walk. */
extern "C" int handle_futex_death(u32 __user *uaddr, struct task_struct *curr, int pi)
{
	u32 uval, nval, mval;

retry:
	if (get_user(uval, uaddr))
		return -1;
	if ((uval & FUTEX_WORD_TID_MASK) != (u32)task_pid_vnr(curr))
		return 0;

	mval = (uval & FUTEX_WORD_WAITERS) | FUTEX_WORD_OWNER_DIED;
	if (cmpxchg_futex_value_locked(&nval, uaddr, uval, mval)) {
		if (fault_in_user_writeable(uaddr))
			return -1;
		goto retry;
	}
	if (nval != uval)
		goto retry;

	/* PI futexes are handed over by exit_pi_state_list. */
	if (!pi && (uval & FUTEX_WORD_WAITERS))
		futex_wake(uaddr, FUTEX_FL_SHARED, 1, FUTEX_BITSET_ANY);
	return 0;
}

/* Reads a list pointer and splits off its PI flag. */
static int fetch_robust_entry(struct robust_list __user **entry, struct robust_list __user *__user *head,
			      unsigned int *pi)
{
	unsigned long uentry;

	if (get_user(uentry, (unsigned long __user *)head))
		return -EFAULT;
	*entry = (struct robust_list __user *)(uentry & ~1UL);
	*pi = uentry & 1;
	return 0;
}

extern "C" void exit_robust_list(struct task_struct *curr)
{
	struct robust_list_head __user *head = curr->robust_list;
	struct robust_list __user *entry, *next_entry, *pending;
	unsigned int limit = ROBUST_LIST_MAX_ENTRIES, pi, pip, next_pi = 0;
	long futex_offset;
	int rc;

	if (!futex_cmpxchg_enabled)
		return;

	if (fetch_robust_entry(&entry, &head->list.next, &pi))
		return;
	if (get_user(futex_offset, &head->futex_offset))
		return;
	if (fetch_robust_entry(&pending, &head->list_op_pending, &pip))
		return;

	next_entry = nullptr;
	while (entry != &head->list) {
		/* The next pointer first: the lock may be freed once it is released. */
		rc = fetch_robust_entry(&next_entry, &entry->next, &next_pi);
		if (entry != pending)
			if (handle_futex_death((u32 __user *)((unsigned long)entry + (unsigned long)futex_offset),
					       curr, (int)pi))
				return;
		if (rc)
			return;
		entry = next_entry;
		pi = next_pi;
		if (!--limit)
			break;
	}

	if (pending)
		handle_futex_death((u32 __user *)((unsigned long)pending + (unsigned long)futex_offset), curr,
				   (int)pip);
}

static int compat_fetch_robust_entry(u32 *uentry, u32 *entry, u32 __user *head, unsigned int *pi)
{
	if (get_user(*uentry, head))
		return -EFAULT;
	*entry = *uentry & ~1u;
	*pi = *uentry & 1;
	return 0;
}

/* The 32-bit lists: 32-bit pointers, and the word's address wraps at 4 GiB. */
extern "C" void compat_exit_robust_list(struct task_struct *curr)
{
	struct compat_robust_list_head __user *head = curr->compat_robust_list;
	u32 entry, next_entry, pending, uentry, next_uentry, upending;
	unsigned int limit = ROBUST_LIST_MAX_ENTRIES, pi, pip, next_pi = 0;
	u32 head_addr = (u32)(unsigned long)&head->list;
	s32 futex_offset;
	int rc;

	if (!futex_cmpxchg_enabled)
		return;

	if (compat_fetch_robust_entry(&uentry, &entry, &head->list.next, &pi))
		return;
	if (get_user(futex_offset, &head->futex_offset))
		return;
	if (compat_fetch_robust_entry(&upending, &pending, &head->list_op_pending, &pip))
		return;

	next_entry = 0;
	while (entry != head_addr) {
		rc = compat_fetch_robust_entry(&next_uentry, &next_entry,
					       (u32 __user *)(unsigned long)entry, &next_pi);
		if (entry != pending) {
			u32 uaddr = entry + (u32)futex_offset;

			if (handle_futex_death((u32 __user *)(unsigned long)uaddr, curr, (int)pi))
				return;
		}
		if (rc)
			return;
		entry = next_entry;
		pi = next_pi;
		if (!--limit)
			break;
	}

	if (pending) {
		u32 uaddr = pending + (u32)futex_offset;

		handle_futex_death((u32 __user *)(unsigned long)uaddr, curr, (int)pip);
	}
}

extern "C" void futex_mm_release(struct task_struct *tsk)
{
	if (unlikely(tsk->robust_list)) {
		exit_robust_list(tsk);
		tsk->robust_list = nullptr;
	}
	if (unlikely(tsk->compat_robust_list)) {
		compat_exit_robust_list(tsk);
		tsk->compat_robust_list = nullptr;
	}
	if (unlikely(!list_empty(&tsk->pi_state_list)))
		exit_pi_state_list(tsk);
}

/* The system calls. */

extern "C" long do_futex(u32 __user *uaddr, int op, u32 val, ktime_t *timeout, u32 __user *uaddr2,
			 u32 val2, u32 val3)
{
	int cmd = op & FUTEX_CMD_MASK;
	unsigned int flags = 0;

	if (!(op & FUTEX_OPT_PRIVATE))
		flags |= FUTEX_FL_SHARED;

	if (op & FUTEX_OPT_CLOCK_REALTIME) {
		flags |= FUTEX_FL_CLOCKRT;
		if (cmd != FUTEX_CMD_WAIT && cmd != FUTEX_CMD_WAIT_BITSET &&
		    cmd != FUTEX_CMD_WAIT_REQUEUE_PI)
			return -ENOSYS;
	}

	switch (cmd) {
	case FUTEX_CMD_LOCK_PI:
	case FUTEX_CMD_UNLOCK_PI:
	case FUTEX_CMD_TRYLOCK_PI:
	case FUTEX_CMD_WAIT_REQUEUE_PI:
	case FUTEX_CMD_CMP_REQUEUE_PI:
		if (!futex_cmpxchg_enabled)
			return -ENOSYS;
		break;
	default:
		break;
	}

	switch (cmd) {
	case FUTEX_CMD_WAIT:
		/*
		 * Its timeout was relative to the call and is now an absolute
		 * monotonic time, whatever clock option came with it.
		 */
		flags &= ~FUTEX_FL_CLOCKRT;
		val3 = FUTEX_BITSET_ANY;
		[[fallthrough]];
	case FUTEX_CMD_WAIT_BITSET:
		return futex_wait(uaddr, flags, val, timeout, val3);
	case FUTEX_CMD_WAKE:
		val3 = FUTEX_BITSET_ANY;
		[[fallthrough]];
	case FUTEX_CMD_WAKE_BITSET:
		return futex_wake(uaddr, flags, (int)val, val3);
	case FUTEX_CMD_REQUEUE:
		return futex_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, nullptr, 0);
	case FUTEX_CMD_CMP_REQUEUE:
		return futex_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, &val3, 0);
	case FUTEX_CMD_WAKE_OP:
		return futex_wake_op(uaddr, flags, uaddr2, (int)val, (int)val2, val3);
	case FUTEX_CMD_LOCK_PI:
		return futex_lock_pi(uaddr, flags, timeout, 0);
	case FUTEX_CMD_UNLOCK_PI:
		return futex_unlock_pi(uaddr, flags);
	case FUTEX_CMD_TRYLOCK_PI:
		return futex_lock_pi(uaddr, flags, nullptr, 1);
	case FUTEX_CMD_WAIT_REQUEUE_PI:
		val3 = FUTEX_BITSET_ANY;
		return futex_wait_requeue_pi(uaddr, flags, val, timeout, val3, uaddr2);
	case FUTEX_CMD_CMP_REQUEUE_PI:
		return futex_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, &val3, 1);
	}
	return -ENOSYS;
}

static bool futex_cmd_has_timeout(int cmd)
{
	return cmd == FUTEX_CMD_WAIT || cmd == FUTEX_CMD_LOCK_PI || cmd == FUTEX_CMD_WAIT_BITSET ||
	       cmd == FUTEX_CMD_WAIT_REQUEUE_PI;
}

static bool futex_cmd_has_val2(int cmd)
{
	return cmd == FUTEX_CMD_REQUEUE || cmd == FUTEX_CMD_CMP_REQUEUE ||
	       cmd == FUTEX_CMD_CMP_REQUEUE_PI || cmd == FUTEX_CMD_WAKE_OP;
}

/* A relative timeout of a plain wait becomes absolute on the monotonic clock. */
static long futex_timeout(int cmd, s64 sec, long nsec, ktime_t *t)
{
	struct timespec ts = { sec, nsec };

	if (!timespec_valid(&ts))
		return -EINVAL;
	*t = timespec_to_ktime(ts);
	if (cmd == FUTEX_CMD_WAIT)
		*t = ktime_add_safe(ktime_get(), *t);
	return 0;
}

SYSCALL_DEFINE6(futex, u32 __user *, uaddr, int, op, u32, val, struct timespec __user *, utime,
		u32 __user *, uaddr2, u32, val3)
{
	int cmd = op & FUTEX_CMD_MASK;
	ktime_t t, *tp = nullptr;
	u32 val2 = 0;

	if (utime && futex_cmd_has_timeout(cmd)) {
		struct timespec ts;
		long ret;

		if (copy_from_user(&ts, utime, sizeof(ts)) != 0)
			return -EFAULT;
		ret = futex_timeout(cmd, ts.tv_sec, ts.tv_nsec, &t);
		if (ret)
			return ret;
		tp = &t;
	}
	if (futex_cmd_has_val2(cmd))
		val2 = (u32)(unsigned long)utime;
	return do_futex(uaddr, op, val, tp, uaddr2, val2, val3);
}

/* The 32-bit timespec. */
struct compat_futex_timespec {
	s32 tv_sec;
	s32 tv_nsec;
};

COMPAT_SYSCALL_DEFINE6(futex, u32 __user *, uaddr, int, op, u32, val, void __user *, utime,
		       u32 __user *, uaddr2, u32, val3)
{
	int cmd = op & FUTEX_CMD_MASK;
	ktime_t t, *tp = nullptr;
	u32 val2 = 0;

	if (utime && futex_cmd_has_timeout(cmd)) {
		struct compat_futex_timespec cts;
		long ret;

		if (copy_from_user(&cts, utime, sizeof(cts)) != 0)
			return -EFAULT;
		ret = futex_timeout(cmd, cts.tv_sec, cts.tv_nsec, &t);
		if (ret)
			return ret;
		tp = &t;
	}
	if (futex_cmd_has_val2(cmd))
		val2 = (u32)(unsigned long)utime;
	return do_futex(uaddr, op, val, tp, uaddr2, val2, val3);
}

SYSCALL_DEFINE2(set_robust_list, struct robust_list_head __user *, head, size_t, len)
{
	if (!futex_cmpxchg_enabled)
		return -ENOSYS;
	if (unlikely(len != sizeof(*head)))
		return -EINVAL;
	current->robust_list = head;
	return 0;
}

/* The task whose robust list the caller asks for, referenced; or an error pointer. */
static struct task_struct *robust_list_task(int pid)
{
	struct task_struct *p;

	if (!pid)
		return current;
	p = find_task_by_vpid(pid);
	if (!p)
		return (struct task_struct *)ERR_PTR(-ESRCH);
	if (!futex_ptrace_may_access(p))
		return (struct task_struct *)ERR_PTR(-EPERM);
	return p;
}

SYSCALL_DEFINE3(get_robust_list, int, pid, struct robust_list_head __user *__user *, head_ptr,
		size_t __user *, len_ptr)
{
	struct robust_list_head __user *head;
	struct task_struct *p;

	if (!futex_cmpxchg_enabled)
		return -ENOSYS;

	rcu_read_lock();
	p = robust_list_task(pid);
	if (IS_ERR(p)) {
		rcu_read_unlock();
		return PTR_ERR(p);
	}
	head = p->robust_list;
	rcu_read_unlock();

	if (put_user(sizeof(*head), len_ptr))
		return -EFAULT;
	return put_user(head, head_ptr);
}

COMPAT_SYSCALL_DEFINE2(set_robust_list, struct compat_robust_list_head __user *, head, u32, len)
{
	if (!futex_cmpxchg_enabled)
		return -ENOSYS;
	if (unlikely(len != sizeof(*head)))
		return -EINVAL;
	current->compat_robust_list = head;
	return 0;
}

COMPAT_SYSCALL_DEFINE3(get_robust_list, int, pid, u32 __user *, head_ptr, u32 __user *, len_ptr)
{
	struct compat_robust_list_head __user *head;
	struct task_struct *p;

	if (!futex_cmpxchg_enabled)
		return -ENOSYS;

	rcu_read_lock();
	p = robust_list_task(pid);
	if (IS_ERR(p)) {
		rcu_read_unlock();
		return PTR_ERR(p);
	}
	head = p->compat_robust_list;
	rcu_read_unlock();

	if (put_user((u32)sizeof(*head), len_ptr))
		return -EFAULT;
	return put_user((u32)(unsigned long)head, head_ptr);
}

/* Start-up. */

static void __init futex_detect_cmpxchg(void)
{
	u32 curval;

	/* Address 0 is never mapped: a working user compare-and-exchange faults there. */
	if (cmpxchg_futex_value_locked(&curval, nullptr, 0, 0) == -EFAULT)
		futex_cmpxchg_enabled = 1;
}

static int __init futex_init(void)
{
	unsigned int futex_shift;
	unsigned long i, size;

	/* 256 buckets per possible processor, rounded up to a power of two. */
	for (size = 1; size < 256UL * num_possible_cpus(); size <<= 1)
		;
	__futex_data.queues = (struct futex_hash_bucket *)alloc_large_system_hash(
		"futex", sizeof(struct futex_hash_bucket), size, 0, size < 256 ? HASH_SMALL : 0,
		&futex_shift, nullptr, size, size);
	__futex_data.hashsize = 1UL << futex_shift;

	futex_detect_cmpxchg();

	for (i = 0; i < __futex_data.hashsize; i++) {
		atomic_set(&__futex_data.queues[i].waiters, 0);
		plist_head_init(&__futex_data.queues[i].chain);
		spin_lock_init(&__futex_data.queues[i].lock);
	}
	return 0;
}
core_initcall(futex_init);
