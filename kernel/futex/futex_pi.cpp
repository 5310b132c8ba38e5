/*
 * Priority-inheritance futexes: a user-space mutex whose word holds the
 * owner's thread id is mirrored, once a taker enters the kernel, in an
 * rt_mutex owned by that owner, on which takers block with priority
 * inheritance; requeue-PI moves condition-variable waiters onto it.
 */
#include "futex_internal.h"
#include <varno/lockdep.h>

/* PI states. */

int refill_pi_state_cache(void)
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

void get_pi_state(struct futex_pi_state *pi_state)
{
	int old = atomic_read(&pi_state->refcount);

	do {
		if (WARN_ON_ONCE(old == 0))
			return;
	} while (!AtomicRef(pi_state->refcount.counter).compare_exchange(old, old + 1, MemoryOrder::SeqCst,
									 MemoryOrder::Relaxed));
}

void put_pi_state(struct futex_pi_state *pi_state)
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

int lookup_pi_state(u32 __user *uaddr, u32 uval, struct futex_hash_bucket *hb,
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
int futex_lock_pi_atomic(u32 __user *uaddr, struct futex_hash_bucket *hb,
				union futex_key *key, struct futex_pi_state **ps,
				struct task_struct *task, int set_waiters)
{
	u32 uval, newval, vpid = (u32)task_pid_vnr(task);
	struct futex_q *top_waiter;
	int ret;

	lockdep_assert_held(&hb->lock);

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

/*
 * Moves the state to newowner and writes its id into the word; bucket lock
 * held. Without a newowner the state names the current task, which did not
 * get the mirror (an unlock handed the lock to it, and another task took
 * the mirror first): the current task takes the mirror if it is free after
 * all (1), else the state and the word go to the task that holds the
 * mirror or will get it next (0).
 */
static int fixup_pi_state_owner(u32 __user *uaddr, struct futex_q *q, struct task_struct *argowner)
{
	struct futex_pi_state *pi_state = q->pi_state;
	struct rt_mutex *pi_mutex = &pi_state->pi_mutex;
	struct task_struct *oldowner, *newowner;
	u32 uval, curval, newval, newtid;
	int ret;

	lockdep_assert_held(q->lock_ptr);

	raw_spin_lock_irq(&pi_mutex->wait_lock);
	oldowner = pi_state->owner;

retry:
	newowner = argowner;
	if (!newowner) {
		/* Another task moved the state meanwhile. */
		if (oldowner != current) {
			raw_spin_unlock_irq(&pi_mutex->wait_lock);
			return 0;
		}
		if (__try_to_take_rt_mutex(pi_mutex, current, nullptr, STEAL_NORMAL)) {
			fixup_rt_mutex_waiters(pi_mutex);
			raw_spin_unlock_irq(&pi_mutex->wait_lock);
			return 1;
		}
		newowner = rt_mutex_owner(pi_mutex);
		if (!newowner)
			newowner = rt_mutex_next_owner(pi_mutex);
		if (WARN_ON_ONCE(!newowner || newowner == current)) {
			raw_spin_unlock_irq(&pi_mutex->wait_lock);
			return 0;
		}
	}
	newtid = (u32)task_pid_vnr(newowner) | FUTEX_WORD_WAITERS;
	if (!oldowner)
		newtid |= FUTEX_WORD_OWNER_DIED;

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
	raw_spin_unlock_irq(&pi_mutex->wait_lock);
	return 0;

handle_fault:
	raw_spin_unlock_irq(&pi_mutex->wait_lock);
	spin_unlock(q->lock_ptr);
	ret = fault_in_user_writeable(uaddr);
	spin_lock(q->lock_ptr);
	raw_spin_lock_irq(&pi_mutex->wait_lock);

	/* Someone else fixed the owner meanwhile. */
	if (pi_state->owner != oldowner)
		ret = 0;
	else if (!ret)
		goto retry;
	raw_spin_unlock_irq(&pi_mutex->wait_lock);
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
	if (rt_mutex_owner(&q->pi_state->pi_mutex) == current) {
		printk(KERN_ERR "fixup_owner: ret = %d pi-mutex: %p pi-state %p\n", 0,
		       rt_mutex_owner(&q->pi_state->pi_mutex), q->pi_state->owner);
		return 0;
	}
	/*
	 * An unlock named this task the next owner, but it timed out or was
	 * signalled and another task took the mirror first: the word must
	 * not go on naming this task, which returns without the lock.
	 */
	if (q->pi_state->owner == current)
		return fixup_pi_state_owner(uaddr, q, nullptr);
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
void futex_wait_for_owner_exit(void)
{
	schedule_timeout_uninterruptible(1);
}

/* Locking and unlocking. */

int futex_lock_pi(u32 __user *uaddr, unsigned int flags, ktime_t *time, int trylock)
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

	lockdep_assert_held(&pi_state->pi_mutex.wait_lock);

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

int futex_unlock_pi(u32 __user *uaddr, unsigned int flags)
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

	lockdep_assert_held(&hb->lock);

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

int futex_wait_requeue_pi(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time,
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

		/*
		 * The last put of a state drops its count before it takes the
		 * state off this list under pi_lock, and an unlocker puts
		 * without the bucket lock: a state listed here may already be
		 * on its way out. Let that put run (it may be a task of lower
		 * priority on this processor) and look again.
		 */
		if (!atomic_inc_not_zero(&pi_state->refcount)) {
			raw_spin_unlock_irq(&curr->pi_lock);
			schedule_timeout_uninterruptible(1);
			raw_spin_lock_irq(&curr->pi_lock);
			continue;
		}

		/* The bucket lock sleeps: it comes first, without pi_lock. */
		raw_spin_unlock_irq(&curr->pi_lock);
		spin_lock(&hb->lock);
		raw_spin_lock_irq(&curr->pi_lock);

		if (head->next != next) {
			raw_spin_unlock_irq(&curr->pi_lock);
			spin_unlock(&hb->lock);
			put_pi_state(pi_state);
			raw_spin_lock_irq(&curr->pi_lock);
			continue;
		}

		WARN_ON(pi_state->owner != curr);
		WARN_ON(list_empty(&pi_state->list));
		list_del_init(&pi_state->list);
		pi_state->owner = nullptr;
		raw_spin_unlock_irq(&curr->pi_lock);
		spin_unlock(&hb->lock);

		/* The top waiter takes the mirror and marks the word owner-died. */
		rt_mutex_futex_unlock(&pi_state->pi_mutex);
		put_pi_state(pi_state);

		raw_spin_lock_irq(&curr->pi_lock);
	}
	raw_spin_unlock_irq(&curr->pi_lock);
}

