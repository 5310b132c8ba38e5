/*
 * Futexes: sleeping on, waking and moving waiters of 32-bit words in user
 * memory. The priority-inheriting futexes are in futex_pi.cpp, the robust
 * lists in futex_robust.cpp.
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
#include "futex_internal.h"
#include <varno/freezer.h>
#include <varno/signal.h>
#include <varno/gup.h>
#include <varno/mm.h>
#include <varno/rwsem.h>
#include <varno/mm_space.h>
#include <varno/mman.h>
#include <varno/mm_fault.h>
#include <varno/mm_tables.h>
#include <varno/rmap.h>
#include <varno/sched/mm.h>
#include <varno/hugetlb.h>
#include <varno/fs.h>
#include <varno/rcupdate.h>
#include <varno/pagemap.h>
#include <varno/page-flags.h>

struct futex_data __futex_data;

extern "C" {
int futex_cmpxchg_enabled;
}

/* Keys. */

struct futex_hash_bucket *hash_futex(const union futex_key *key)
{
	u32 hash = jhash2((const u32 *)&key->both.word,
			  (sizeof(key->both.word) + sizeof(key->both.ptr)) / 4, (u32)key->both.offset);

	return &__futex_data.queues[hash & (__futex_data.hashsize - 1)];
}


/*
 * A private key holds no reference; taking one is a full barrier (see the
 * file comment). A shared key of an anonymous page holds a reference on
 * its address space.
 */
void get_futex_key_refs(union futex_key *key)
{
	if (!key->both.ptr)
		return;
	switch (key->both.offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED)) {
	case FUT_OFF_INODE:
		ihold(key->shared.inode);
		break;
	case FUT_OFF_MMSHARED:
		mmgrab(key->private_.mm);
		break;
	default:
		smp_mb();
	}
}

void drop_futex_key_refs(union futex_key *key)
{
	if (WARN_ON_ONCE(!key->both.ptr))
		return;
	switch (key->both.offset & (FUT_OFF_INODE | FUT_OFF_MMSHARED)) {
	case FUT_OFF_INODE:
		iput(key->shared.inode);
		break;
	case FUT_OFF_MMSHARED:
		mmdrop(key->private_.mm);
		break;
	default:
		break;
	}
}

/*
 * The key of a shared futex word, with its reference taken: the backing
 * page is pinned to find what it belongs to. An anonymous page (which may
 * be shared with a child after fork) is keyed on its address space and
 * address; a page of a file or of shared memory on the file's inode and the
 * page's index, which every mapping of the page shares.
 */
static int get_futex_key_shared(unsigned long address, union futex_key *key, int rw)
{
	struct mm_struct *mm = current->mm;
	struct page *page, *head;
	struct address_space *mapping;
	struct inode *inode;
	bool ro;
	int err;

again:
	ro = false;
	err = get_user_pages_fast(address, 1, 1, &page);
	/* A read-only page serves the operations that only read the word. */
	if (err == -EFAULT && rw == VERIFY_READ) {
		err = get_user_pages_fast(address, 1, 0, &page);
		ro = true;
	}
	if (err < 0)
		return err;
	if (err == 0)
		return -EFAULT;

	head = compound_head(page);
	mapping = READ_ONCE(head->mapping);
	if (unlikely(!mapping)) {
		/*
		 * An anonymous page moving between the swap cache and an
		 * address space has no mapping for a moment; under the page
		 * lock we see whether it is one of those and look again. Any
		 * other page without a mapping (the zero page, a raw frame,
		 * a page truncated meanwhile) has no key.
		 */
		lock_page(head);
		bool retry = PageSwapCache(head) || READ_ONCE(head->mapping);
		unlock_page(head);
		put_page(page);
		if (retry)
			goto again;
		return -EFAULT;
	}

	if (PageAnon(head)) {
		/* A read-only anonymous page never changes: nobody can wake a waiter on it. */
		if (unlikely(ro)) {
			put_page(page);
			return -EFAULT;
		}
		key->both.offset |= FUT_OFF_MMSHARED;
		key->private_.mm = mm;
		key->private_.address = address;
		mmgrab(mm);
		put_page(page);
		return 0;
	}

	/*
	 * The page may be truncated and its inode evicted while we look: the
	 * inode counts only if the page still belongs to it and the inode is
	 * not already on its way out.
	 */
	rcu_read_lock();
	if (READ_ONCE(head->mapping) != mapping) {
		rcu_read_unlock();
		put_page(page);
		goto again;
	}
	inode = READ_ONCE(mapping->host);
	if (!inode || !atomic_inc_not_zero(&inode->i_count)) {
		rcu_read_unlock();
		put_page(page);
		goto again;
	}
	rcu_read_unlock();
	if (WARN_ON_ONCE(inode->i_mapping != mapping)) {
		iput(inode);
		put_page(page);
		return -EFAULT;
	}
	key->both.offset |= FUT_OFF_INODE;
	key->shared.inode = inode;
	key->shared.pgoff = __basepage_index(page);
	put_page(page);
	return 0;
}

int get_futex_key(u32 __user *uaddr, bool shared, union futex_key *key, int rw)
{
	unsigned long address = (unsigned long)uaddr;

	key->both.offset = (int)(address % PAGE_SIZE);
	if (unlikely(address % sizeof(u32)))
		return -EINVAL;
	address -= (unsigned long)key->both.offset;

	if (unlikely(!access_ok(rw, uaddr, sizeof(u32))))
		return -EFAULT;

	/* A task without an address space (a kernel thread) has no futex words. */
	if (unlikely(!current->mm))
		return -EFAULT;
	if (!shared) {
		key->private_.mm = current->mm;
		key->private_.address = address;
		get_futex_key_refs(key);
		return 0;
	}
	return get_futex_key_shared(address, key, rw);
}

/* Makes the word's page present and writable through a write fault; 0 or the fault's error. */
int fault_in_user_writeable(u32 __user *uaddr)
{
	struct mm_struct *mm = current->mm;
	int ret;

	if (unlikely(!mm))
		return -EFAULT;
	down_read(&mm->mmap_sem);
	ret = fixup_user_fault(current, mm, (unsigned long)uaddr, FAULT_FLAG_WRITE, nullptr);
	up_read(&mm->mmap_sem);
	return ret < 0 ? ret : 0;
}

/* User accesses under the bucket lock: page faults disabled. */

int cmpxchg_futex_value_locked(u32 *curval, u32 __user *uaddr, u32 uval, u32 newval)
{
	int ret;

	pagefault_disable();
	ret = futex_atomic_cmpxchg_inatomic(curval, uaddr, uval, newval);
	pagefault_enable();
	return ret;
}

int get_futex_value_locked(u32 *dest, u32 __user *from)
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

struct futex_q *futex_top_waiter(struct futex_hash_bucket *hb, union futex_key *key)
{
	struct futex_q *q;

	list_for_each_entry(q, &hb->chain.node_list, list.node_list) {
		if (match_futex(&q->key, key))
			return q;
	}
	return nullptr;
}

struct futex_hash_bucket *queue_lock(struct futex_q *q)
{
	struct futex_hash_bucket *hb = hash_futex(&q->key);

	hb_waiters_inc(hb);
	q->lock_ptr = &hb->lock;
	spin_lock(&hb->lock);
	return hb;
}

void queue_unlock(struct futex_hash_bucket *hb)
{
	spin_unlock(&hb->lock);
	hb_waiters_dec(hb);
}

void __queue_me(struct futex_q *q, struct futex_hash_bucket *hb)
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

void __unqueue_futex(struct futex_q *q)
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
void lock_entry_bucket(struct futex_q *q)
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

/* Waiting and waking. */

int futex_wait_setup(u32 __user *uaddr, u32 val, unsigned int flags, struct futex_q *q,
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

void futex_wait_queue_me(struct futex_hash_bucket *hb, struct futex_q *q,
				struct hrtimer_sleeper *timeout)
{
	set_current_state(TASK_INTERRUPTIBLE);
	queue_me(q, hb);
	if (timeout)
		hrtimer_start_expires(&timeout->timer, HRTIMER_MODE_ABS);

	/* A waker may have dequeued the entry already; an expired timer needs no sleep. */
	if (likely(!plist_node_empty(&q->list))) {
		/* The freezer need not wait for this sleeper: it freezes on its way out. */
		if (!timeout || timeout->task)
			freezable_schedule();
	}
	__set_current_state(TASK_RUNNING);
}

void futex_setup_timer(struct hrtimer_sleeper *to, ktime_t abs_time, unsigned int flags,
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

int futex_wake(u32 __user *uaddr, unsigned int flags, int nr_wake, u32 bitset)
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
