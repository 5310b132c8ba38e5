/*
 * The priority-inheriting rt_mutex.
 *
 * Lock order: a lock's wait_lock (interrupts off) before any task's
 * pi_lock. The chain walk needs the opposite order (it follows a task to
 * the lock it is blocked on), so it holds the task's pi_lock and only
 * tries the wait_lock, backing off when that is busy.
 *
 * Every owner keeps, in its pi_waiters tree, the top waiter of each lock it
 * owns; the first entry of that tree is the priority it inherits. When a
 * task blocks or its priority changes, the change is carried down the
 * chain of owners as far as it changes something.
 */
#include <varno/export.h>
#include <varno/types.h>
#include <varno/lockdep.h>
#include <varno/kernel.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/printk.h>
#include <varno/rbtree.h>
#include <varno/sched.h>
#include <varno/sched/prio.h>
#include <varno/sched/policy.h>
#include <varno/sched/wake_q.h>
#include <varno/hrtimer.h>
#include <varno/mutex.h>
#include <varno/rtmutex.h>
#include <varno/blkdev.h>
#include "rtmutex_common.h"
#include <varno/atomic.h>

extern "C" {
int max_lock_depth = 1024;
}

/* Owner word helpers. */

static inline unsigned long owner_word(struct rt_mutex *lock)
{
	return (unsigned long)AtomicRef(lock->owner).load(MemoryOrder::Relaxed);
}

static inline void set_owner_word(struct rt_mutex *lock, unsigned long val)
{
	AtomicRef(lock->owner).store((struct task_struct *)val, MemoryOrder::Relaxed);
}

static void rt_mutex_set_owner(struct rt_mutex *lock, struct task_struct *owner)
{
	unsigned long val = (unsigned long)owner;

	if (rt_mutex_has_waiters(lock))
		val |= RT_MUTEX_HAS_WAITERS;
	set_owner_word(lock, val);
}

static inline void clear_rt_mutex_waiters(struct rt_mutex *lock)
{
	set_owner_word(lock, owner_word(lock) & ~RT_MUTEX_HAS_WAITERS);
}

/* Keeps the owner from releasing through its fast path while wait_lock is held. */
static void mark_rt_mutex_waiters(struct rt_mutex *lock)
{
	unsigned long owner = owner_word(lock);

	lockdep_assert_held(&lock->wait_lock);

	while (!AtomicRef(*((unsigned long *)&lock->owner)).compare_exchange(owner, owner | RT_MUTEX_HAS_WAITERS,
									     MemoryOrder::Relaxed, MemoryOrder::Relaxed))
		;
}

/*
 * The take attempts set the has-waiters bit unconditionally; with the tree
 * empty nothing needs it any more.
 */
extern "C" void fixup_rt_mutex_waiters(struct rt_mutex *lock)
{
	unsigned long owner = owner_word(lock);

	if (rt_mutex_has_waiters(lock))
		return;
	if (owner & RT_MUTEX_HAS_WAITERS)
		set_owner_word(lock, owner & ~RT_MUTEX_HAS_WAITERS);
}

/* Waiter order: smaller priority first, deadline tasks of equal priority by deadline. */

extern "C" bool rt_mutex_waiter_less(const struct rt_mutex_waiter *left,
				     const struct rt_mutex_waiter *right)
{
	if (left->prio < right->prio)
		return true;
	if (left->prio == right->prio && dl_prio(left->prio))
		return (s64)(left->deadline - right->deadline) < 0;
	return false;
}

extern "C" bool rt_mutex_waiter_equal(const struct rt_mutex_waiter *left,
				      const struct rt_mutex_waiter *right)
{
	if (left->prio != right->prio)
		return false;
	if (dl_prio(left->prio))
		return left->deadline == right->deadline;
	return true;
}

/* Equal waiters stay in arrival order: the descent goes right on equality. */
static void waiter_tree_insert(struct rb_root *root, struct rb_node **leftmost,
			       struct rt_mutex_waiter *waiter, size_t node_offset)
{
	struct rb_node **link = &root->rb_node;
	struct rb_node *parent = nullptr;
	struct rb_node *node = (struct rb_node *)((char *)waiter + node_offset);
	bool is_leftmost = true;

	while (*link) {
		parent = *link;
		auto *entry = (struct rt_mutex_waiter *)((char *)parent - node_offset);
		if (rt_mutex_waiter_less(waiter, entry)) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			is_leftmost = false;
		}
	}
	if (is_leftmost)
		*leftmost = node;
	rb_link_node(node, parent, link);
	rb_insert_color(node, root);
}

static void waiter_tree_erase(struct rb_root *root, struct rb_node **leftmost, struct rb_node *node)
{
	if (RB_EMPTY_NODE(node))
		return;
	if (*leftmost == node)
		*leftmost = rb_next(node);
	rb_erase(node, root);
	RB_CLEAR_NODE(node);
}

static void rt_mutex_enqueue(struct rt_mutex *lock, struct rt_mutex_waiter *waiter)
{
	waiter_tree_insert(&lock->waiters, &lock->waiters_leftmost, waiter,
			   offsetof(struct rt_mutex_waiter, tree_entry));
}

static void rt_mutex_dequeue(struct rt_mutex *lock, struct rt_mutex_waiter *waiter)
{
	waiter_tree_erase(&lock->waiters, &lock->waiters_leftmost, &waiter->tree_entry);
}

static void rt_mutex_enqueue_pi(struct task_struct *task, struct rt_mutex_waiter *waiter)
{
	waiter_tree_insert(&task->pi_waiters, &task->pi_waiters_leftmost, waiter,
			   offsetof(struct rt_mutex_waiter, pi_tree_entry));
}

static void rt_mutex_dequeue_pi(struct task_struct *task, struct rt_mutex_waiter *waiter)
{
	waiter_tree_erase(&task->pi_waiters, &task->pi_waiters_leftmost, &waiter->pi_tree_entry);
}

extern "C" struct rt_mutex_waiter *rt_mutex_top_waiter(struct rt_mutex *lock)
{
	if (!lock->waiters_leftmost)
		return nullptr;
	struct rt_mutex_waiter *w = rb_entry(lock->waiters_leftmost, struct rt_mutex_waiter, tree_entry);
	BUG_ON(w->lock != lock);
	return w;
}

/* The boost is always the first pi waiter's task, or none. Caller holds task->pi_lock. */
static void rt_mutex_adjust_prio(struct task_struct *task)
{
	lockdep_assert_held(&task->pi_lock);
	rt_mutex_setprio(task, task_has_pi_waiters(task) ? task_top_pi_waiter(task)->task : nullptr);
}

static inline struct rt_mutex *task_blocked_on_lock(struct task_struct *p)
{
	struct rt_mutex_waiter *w = p->pi_blocked_on;

	return rt_mutex_real_waiter(w) ? w->lock : nullptr;
}

/* A waiter carrying the task's present priority and deadline, for comparisons. */
static inline struct rt_mutex_waiter task_to_waiter(struct task_struct *task)
{
	struct rt_mutex_waiter w = {};

	w.task = task;
	w.prio = task->prio;
	w.deadline = task->dl.deadline;
	return w;
}

static void rt_mutex_wake_waiter(struct rt_mutex_waiter *waiter)
{
	if (waiter->savestate)
		wake_up_lock_sleeper(waiter->task);
	else
		wake_up_process(waiter->task);
}

extern "C" void rt_mutex_init_waiter(struct rt_mutex_waiter *waiter, bool savestate)
{
	RB_CLEAR_NODE(&waiter->tree_entry);
	RB_CLEAR_NODE(&waiter->pi_tree_entry);
	waiter->task = nullptr;
	waiter->lock = nullptr;
	waiter->savestate = savestate;
	waiter->prio = 0;
	waiter->deadline = 0;
}

extern "C" void __rt_mutex_init(struct rt_mutex *lock, const char *name, void *key)
{
	rt_mutex_init_unowned(lock);
}

extern "C" void rt_mutex_destroy(struct rt_mutex *lock)
{
	WARN_ON(owner_word(lock) != 0);
}

/*
 * Whether waiter may take the lock ahead of the top waiter. In lateral mode
 * (sleeping spinlocks) a non-real-time task may also overtake an equal top
 * waiter, which keeps throughput up; a real-time task never does.
 */
extern "C" bool rt_mutex_steal(struct rt_mutex *lock, struct rt_mutex_waiter *waiter, int mode)
{
	struct rt_mutex_waiter *top = rt_mutex_top_waiter(lock);

	if (waiter == top || rt_mutex_waiter_less(waiter, top))
		return true;
	if (mode == STEAL_NORMAL)
		return false;
	if (rt_prio(waiter->task->prio))
		return false;
	return rt_mutex_waiter_equal(waiter, top);
}

/* wait_lock held. */
extern "C" int __try_to_take_rt_mutex(struct rt_mutex *lock, struct task_struct *task,
				      struct rt_mutex_waiter *waiter, int mode)
{
	lockdep_assert_held(&lock->wait_lock);
	mark_rt_mutex_waiters(lock);

	if (rt_mutex_owner(lock))
		return 0;

	/*
	 * A waiter in no tree (a requeue-PI waiter that a failed proxy start
	 * took off again) competes like a newcomer: there may be no top
	 * waiter to compare it with.
	 */
	if (waiter && RB_EMPTY_NODE(&waiter->tree_entry))
		waiter = nullptr;

	if (waiter) {
		if (!rt_mutex_steal(lock, waiter, mode))
			return 0;
		rt_mutex_dequeue(lock, waiter);
	} else if (rt_mutex_has_waiters(lock)) {
		struct rt_mutex_waiter tmp = task_to_waiter(task);

		if (!rt_mutex_steal(lock, &tmp, mode))
			return 0;
	} else {
		goto takeit;
	}

	raw_spin_lock(&task->pi_lock);
	task->pi_blocked_on = nullptr;
	/* The new owner inherits from whoever still waits. */
	if (rt_mutex_has_waiters(lock))
		rt_mutex_enqueue_pi(task, rt_mutex_top_waiter(lock));
	raw_spin_unlock(&task->pi_lock);

takeit:
	rt_mutex_set_owner(lock, task);
	return 1;
}

/*
 * The priority-inheritance chain walk. Called without locks, holding a
 * reference on task, which it drops.
 */
extern "C" int rt_mutex_adjust_prio_chain(struct task_struct *task, enum rtmutex_chainwalk chwalk,
					  struct rt_mutex *orig_lock, struct rt_mutex *next_lock,
					  struct rt_mutex_waiter *orig_waiter,
					  struct task_struct *top_task)
{
	static int prev_max;
	struct rt_mutex_waiter *waiter, *top_waiter = orig_waiter;
	struct rt_mutex_waiter *prerequeue_top_waiter;
	struct rt_mutex *lock;
	bool detect_deadlock = chwalk == RT_MUTEX_FULL_CHAINWALK;
	bool requeue = true;
	int ret = 0, depth = 0;
	unsigned long flags;

again:
	if (++depth > max_lock_depth) {
		if (prev_max != max_lock_depth) {
			prev_max = max_lock_depth;
			printk(KERN_WARNING "Maximum lock depth %d reached task: %s (%d)\n",
			       max_lock_depth, top_task->comm, task_pid_nr(top_task));
		}
		put_task_struct(task);
		return -EDEADLK;
	}

retry:
	raw_spin_lock_irqsave(&task->pi_lock, flags);
	waiter = task->pi_blocked_on;

	/* The task is no longer blocked, or the situation changed under us. */
	if (!rt_mutex_real_waiter(waiter))
		goto out_unlock_pi;
	if (orig_waiter && !rt_mutex_owner(orig_lock))
		goto out_unlock_pi;
	if (next_lock != waiter->lock)
		goto out_unlock_pi;
	if (top_waiter) {
		if (!task_has_pi_waiters(task))
			goto out_unlock_pi;
		if (top_waiter != task_top_pi_waiter(task)) {
			if (!detect_deadlock)
				goto out_unlock_pi;
			requeue = false;
		}
	}
	{
		struct rt_mutex_waiter now = task_to_waiter(task);
		if (rt_mutex_waiter_equal(waiter, &now)) {
			if (!detect_deadlock)
				goto out_unlock_pi;
			requeue = false;
		}
	}

	lock = waiter->lock;
	if (!raw_spin_trylock(&lock->wait_lock)) {
		raw_spin_unlock_irqrestore(&task->pi_lock, flags);
		cpu_relax();
		goto retry;
	}

	if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
		raw_spin_unlock(&lock->wait_lock);
		ret = -EDEADLK;
		goto out_unlock_pi;
	}

	if (!requeue) {
		/* Deadlock detection only: follow the chain without changing it. */
		raw_spin_unlock(&task->pi_lock);
		put_task_struct(task);

		if (!rt_mutex_owner(lock)) {
			raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
			return 0;
		}
		task = rt_mutex_owner(lock);
		get_task_struct(task);
		raw_spin_lock(&task->pi_lock);
		next_lock = task_blocked_on_lock(task);
		top_waiter = rt_mutex_top_waiter(lock);
		raw_spin_unlock(&task->pi_lock);
		raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
		if (!next_lock)
			goto out_put_task;
		goto again;
	}

	prerequeue_top_waiter = rt_mutex_top_waiter(lock);
	rt_mutex_dequeue(lock, waiter);
	waiter->prio = task->prio;
	waiter->deadline = task->dl.deadline;
	rt_mutex_enqueue(lock, waiter);

	raw_spin_unlock(&task->pi_lock);
	put_task_struct(task);

	if (!rt_mutex_owner(lock)) {
		/* Handed over: a new top waiter must get its chance to take it. */
		struct rt_mutex_waiter *lock_top = rt_mutex_top_waiter(lock);

		if (prerequeue_top_waiter != lock_top)
			rt_mutex_wake_waiter(lock_top);
		raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
		return 0;
	}

	task = rt_mutex_owner(lock);
	get_task_struct(task);
	raw_spin_lock(&task->pi_lock);

	if (waiter == rt_mutex_top_waiter(lock)) {
		rt_mutex_dequeue_pi(task, prerequeue_top_waiter);
		rt_mutex_enqueue_pi(task, waiter);
		rt_mutex_adjust_prio(task);
	} else if (prerequeue_top_waiter == waiter) {
		rt_mutex_dequeue_pi(task, waiter);
		waiter = rt_mutex_top_waiter(lock);
		rt_mutex_enqueue_pi(task, waiter);
		rt_mutex_adjust_prio(task);
	}

	next_lock = task_blocked_on_lock(task);
	top_waiter = rt_mutex_top_waiter(lock);
	raw_spin_unlock(&task->pi_lock);
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);

	if (!next_lock)
		goto out_put_task;
	if (!detect_deadlock && waiter != top_waiter)
		goto out_put_task;
	requeue = true;
	goto again;

out_unlock_pi:
	raw_spin_unlock_irqrestore(&task->pi_lock, flags);
out_put_task:
	put_task_struct(task);
	return ret;
}

/* wait_lock held with interrupts off on entry and on return. */
extern "C" int task_blocks_on_rt_mutex(struct rt_mutex *lock, struct rt_mutex_waiter *waiter,
				       struct task_struct *task, enum rtmutex_chainwalk chwalk)
{
	struct task_struct *owner = rt_mutex_owner(lock);
	struct rt_mutex_waiter *top_waiter = waiter;
	struct rt_mutex *next_lock;
	bool chain_walk = false;
	int res;

	lockdep_assert_held(&lock->wait_lock);

	if (owner == task)
		return -EDEADLK;

	raw_spin_lock(&task->pi_lock);
	if (task != current && task->pi_blocked_on == BLOCKED_ON_WAKING) {
		raw_spin_unlock(&task->pi_lock);
		return -EAGAIN;
	}
	BUG_ON(rt_mutex_real_waiter(task->pi_blocked_on));

	rt_mutex_adjust_prio(task);
	waiter->task = task;
	waiter->lock = lock;
	waiter->prio = task->prio;
	waiter->deadline = task->dl.deadline;

	if (rt_mutex_has_waiters(lock))
		top_waiter = rt_mutex_top_waiter(lock);
	rt_mutex_enqueue(lock, waiter);
	task->pi_blocked_on = waiter;
	raw_spin_unlock(&task->pi_lock);

	if (!owner)
		return 0;

	raw_spin_lock(&owner->pi_lock);
	if (waiter == rt_mutex_top_waiter(lock)) {
		rt_mutex_dequeue_pi(owner, top_waiter);
		rt_mutex_enqueue_pi(owner, waiter);
		rt_mutex_adjust_prio(owner);
		if (rt_mutex_real_waiter(owner->pi_blocked_on))
			chain_walk = true;
	} else if (chwalk == RT_MUTEX_FULL_CHAINWALK) {
		chain_walk = true;
	}
	next_lock = task_blocked_on_lock(owner);
	raw_spin_unlock(&owner->pi_lock);

	if (!chain_walk || !next_lock)
		return 0;

	get_task_struct(owner);
	raw_spin_unlock_irq(&lock->wait_lock);
	res = rt_mutex_adjust_prio_chain(owner, chwalk, lock, next_lock, waiter, task);
	raw_spin_lock_irq(&lock->wait_lock);
	return res;
}

/*
 * Picks the top waiter to be woken after wait_lock is dropped and leaves the
 * lock handed over (owner part 0, has-waiters set): the woken task takes it
 * itself, and newcomers can overtake it only under the steal rules.
 */
extern "C" void mark_wakeup_next_waiter(struct wake_q_head *wake_q,
					struct wake_q_head *wake_sleeper_q, struct rt_mutex *lock)
{
	struct rt_mutex_waiter *waiter;

	RawSpinLock guard{ current->pi_lock };
	waiter = rt_mutex_top_waiter(lock);

	/* Deboost before waking, so the two never run at the same inherited priority. */
	rt_mutex_dequeue_pi(current, waiter);
	rt_mutex_adjust_prio(current);

	set_owner_word(lock, RT_MUTEX_HAS_WAITERS);

	/* Paired with rt_mutex_postunlock: the deboosted task is not preempted before the wake-up. */
	preempt_disable();
	if (waiter->savestate)
		wake_q_add_sleeper(wake_sleeper_q, waiter->task);
	else
		wake_q_add(wake_q, waiter->task);
}

/* wait_lock held, interrupts off; the waiter is the current task's (see remove_waiter users). */
extern "C" void remove_waiter(struct rt_mutex *lock, struct rt_mutex_waiter *waiter)
{
	bool is_top_waiter = waiter == rt_mutex_top_waiter(lock);
	struct task_struct *owner = rt_mutex_owner(lock);
	struct rt_mutex *next_lock;

	lockdep_assert_held(&lock->wait_lock);

	raw_spin_lock(&current->pi_lock);
	rt_mutex_dequeue(lock, waiter);
	current->pi_blocked_on = nullptr;
	raw_spin_unlock(&current->pi_lock);

	if (!owner || !is_top_waiter)
		return;

	raw_spin_lock(&owner->pi_lock);
	rt_mutex_dequeue_pi(owner, waiter);
	if (rt_mutex_has_waiters(lock))
		rt_mutex_enqueue_pi(owner, rt_mutex_top_waiter(lock));
	rt_mutex_adjust_prio(owner);
	next_lock = task_blocked_on_lock(owner);
	raw_spin_unlock(&owner->pi_lock);

	if (!next_lock)
		return;

	get_task_struct(owner);
	raw_spin_unlock_irq(&lock->wait_lock);
	rt_mutex_adjust_prio_chain(owner, RT_MUTEX_MIN_CHAINWALK, lock, next_lock, nullptr, current);
	raw_spin_lock_irq(&lock->wait_lock);
}

extern "C" void rt_mutex_adjust_pi(struct task_struct *task)
{
	struct rt_mutex_waiter *waiter;
	struct rt_mutex *next_lock;
	unsigned long flags;

	raw_spin_lock_irqsave(&task->pi_lock, flags);
	waiter = task->pi_blocked_on;
	if (!rt_mutex_real_waiter(waiter)) {
		raw_spin_unlock_irqrestore(&task->pi_lock, flags);
		return;
	}
	{
		struct rt_mutex_waiter now = task_to_waiter(task);
		if (rt_mutex_waiter_equal(waiter, &now)) {
			raw_spin_unlock_irqrestore(&task->pi_lock, flags);
			return;
		}
	}
	next_lock = waiter->lock;
	get_task_struct(task);
	raw_spin_unlock_irqrestore(&task->pi_lock, flags);
	rt_mutex_adjust_prio_chain(task, RT_MUTEX_MIN_CHAINWALK, nullptr, next_lock, nullptr, task);
}

/*
 * A fresh lock that already belongs to owner, who never took it: whoever
 * locks it next blocks on owner and lends it its priority until owner
 * unlocks it.
 */
extern "C" void rt_mutex_init_proxy_locked(struct rt_mutex *lock, struct task_struct *owner)
{
	rt_mutex_init(lock);
	rt_mutex_set_owner(lock, owner);
}

extern "C" struct task_struct *rt_mutex_next_owner(struct rt_mutex *lock)
{
	if (!rt_mutex_has_waiters(lock))
		return nullptr;
	return rt_mutex_top_waiter(lock)->task;
}

/* Wound/wait hooks. */

#if VARNO_SLEEPING_MUTEX
static int __mutex_lock_check_stamp(struct rt_mutex *lock, struct ww_acquire_ctx *ctx)
{
	struct ww_mutex *ww = container_of(lock, struct ww_mutex, base.lock);
	struct ww_acquire_ctx *hold_ctx = AtomicRef(ww->ctx).load(MemoryOrder::Relaxed);

	if (!hold_ctx)
		return 0;
	if (ctx == hold_ctx)
		return -EALREADY;
	if ((long)(ctx->stamp - hold_ctx->stamp) >= 0 &&
	    (ctx->stamp != hold_ctx->stamp || ctx > hold_ctx))
		return -EDEADLK;
	return 0;
}

/* Every waiter re-checks whether it must back off against the new holder. */
static void ww_mutex_account_lock(struct rt_mutex *lock, struct ww_acquire_ctx *ww_ctx)
{
	struct ww_mutex *ww = container_of(lock, struct ww_mutex, base.lock);

	ww_ctx->acquired++;
	ww->ctx = ww_ctx;

	for (struct rb_node *n = rb_first_postorder(&lock->waiters); n;) {
		struct rb_node *next = rb_next_postorder(n);
		rt_mutex_wake_waiter(rb_entry(n, struct rt_mutex_waiter, tree_entry));
		n = next;
	}
}
#else
/* Without the rt_mutex-based mutex there are no wound/wait contexts to check. */
static int __mutex_lock_check_stamp(struct rt_mutex *, struct ww_acquire_ctx *) { return 0; }
static void ww_mutex_account_lock(struct rt_mutex *, struct ww_acquire_ctx *) {}
#endif

/* The wait loop; wait_lock held with interrupts off, the waiter queued. */
extern "C" int __rt_mutex_slowlock(struct rt_mutex *lock, int state, struct hrtimer_sleeper *timeout,
				   struct rt_mutex_waiter *waiter, struct ww_acquire_ctx *ww_ctx)
{
	int ret = 0;

	lockdep_assert_held(&lock->wait_lock);

	for (;;) {
		/* Taking a free lock comes before the timeout and signal checks. */
		if (__try_to_take_rt_mutex(lock, current, waiter, STEAL_NORMAL))
			break;
		if (timeout && !timeout->task) {
			ret = -ETIMEDOUT;
			break;
		}
		if (signal_pending_state(state, current)) {
			ret = -EINTR;
			break;
		}
		if (ww_ctx && ww_ctx->acquired > 0) {
			ret = __mutex_lock_check_stamp(lock, ww_ctx);
			if (ret)
				break;
		}
		raw_spin_unlock_irq(&lock->wait_lock);
		schedule();
		raw_spin_lock_irq(&lock->wait_lock);
		set_current_state(state);
	}
	__set_current_state(TASK_RUNNING);
	return ret;
}

/* A deadlock found by the minimal walk is a locking bug: the task cannot go on. */
static void rt_mutex_handle_deadlock(int res, enum rtmutex_chainwalk chwalk, struct rt_mutex *lock)
{
	if (res != -EDEADLK || chwalk == RT_MUTEX_FULL_CHAINWALK)
		return;
	raw_spin_unlock_irq(&lock->wait_lock);
	printk(KERN_WARNING "rtmutex deadlock detected\n");
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	}
}

extern "C" int rt_mutex_slowlock_locked(struct rt_mutex *lock, int state,
					struct hrtimer_sleeper *timeout,
					enum rtmutex_chainwalk chwalk, struct ww_acquire_ctx *ww_ctx,
					struct rt_mutex_waiter *waiter)
{
	int ret;

	lockdep_assert_held(&lock->wait_lock);

	if (__try_to_take_rt_mutex(lock, current, nullptr, STEAL_NORMAL)) {
		if (ww_ctx)
			ww_mutex_account_lock(lock, ww_ctx);
		return 0;
	}

	set_current_state(state);

	if (timeout) {
		struct hrtimer *t = &timeout->timer;
		ktime_t soft = hrtimer_get_softexpires(t);
		hrtimer_start_range_ns(t, soft, (u64)(hrtimer_get_expires(t) - soft), HRTIMER_MODE_ABS);
	}

	ret = task_blocks_on_rt_mutex(lock, waiter, current, chwalk);
	if (!ret) {
		ret = __rt_mutex_slowlock(lock, state, timeout, waiter, ww_ctx);
	} else if (ww_ctx) {
		ret = __mutex_lock_check_stamp(lock, ww_ctx);
		BUG_ON(!ret);
	}

	if (ret) {
		__set_current_state(TASK_RUNNING);
		if (rt_mutex_has_waiters(lock))
			remove_waiter(lock, waiter);
		if (!ww_ctx)
			rt_mutex_handle_deadlock(ret, chwalk, lock);
	} else if (ww_ctx) {
		ww_mutex_account_lock(lock, ww_ctx);
	}

	fixup_rt_mutex_waiters(lock);
	return ret;
}

extern "C" int rt_mutex_slowlock(struct rt_mutex *lock, int state, struct hrtimer_sleeper *timeout,
				 enum rtmutex_chainwalk chwalk, struct ww_acquire_ctx *ww_ctx)
{
	struct rt_mutex_waiter waiter;
	unsigned long flags;
	int ret;

	/*
	 * The task may sleep on the lock, and the scheduler leaves the plug of
	 * a task blocked on a lock alone: its plugged requests go out now, or
	 * the owner could wait on them for as long as this task waits for it.
	 */
	if (unlikely(blk_needs_flush_plug(current)))
		blk_schedule_flush_plug(current);

	rt_mutex_init_waiter(&waiter, false);

	raw_spin_lock_irqsave(&lock->wait_lock, flags);
	ret = rt_mutex_slowlock_locked(lock, state, timeout, chwalk, ww_ctx, &waiter);
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);

	if (timeout)
		hrtimer_cancel(&timeout->timer);
	return ret;
}

extern "C" bool rt_mutex_slowunlock(struct rt_mutex *lock, struct wake_q_head *wake_q,
				    struct wake_q_head *wake_sleeper_q)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&lock->wait_lock, flags);

	/*
	 * No waiters: clear the bit and release by compare-and-exchange. A
	 * waiter that sets the bit in between makes that fail, and the lock
	 * goes to it instead.
	 */
	while (!rt_mutex_has_waiters(lock)) {
		struct task_struct *owner = rt_mutex_owner(lock);

		clear_rt_mutex_waiters(lock);
		raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
		if (rt_mutex_cmpxchg_release(lock, owner, nullptr))
			return false;
		raw_spin_lock_irqsave(&lock->wait_lock, flags);
	}

	mark_wakeup_next_waiter(wake_q, wake_sleeper_q, lock);
	raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
	return true;
}

extern "C" void rt_mutex_postunlock(struct wake_q_head *wake_q, struct wake_q_head *wake_sleeper_q)
{
	wake_up_q(wake_q);
	wake_up_q_sleeper(wake_sleeper_q);
	preempt_enable();
}

/* Public operations. */

extern "C" void rt_mutex_lock(struct rt_mutex *lock)
{
	rt_mutex_fastlock(lock, TASK_UNINTERRUPTIBLE);
}

extern "C" int rt_mutex_lock_interruptible(struct rt_mutex *lock)
{
	return rt_mutex_fastlock(lock, TASK_INTERRUPTIBLE);
}

extern "C" int rt_mutex_lock_killable(struct rt_mutex *lock)
{
	return rt_mutex_fastlock(lock, TASK_KILLABLE);
}

extern "C" int rt_mutex_lock_state(struct rt_mutex *lock, int state)
{
	return rt_mutex_fastlock(lock, state);
}

extern "C" int rt_mutex_timed_lock(struct rt_mutex *lock, struct hrtimer_sleeper *timeout)
{
	if (rt_mutex_cmpxchg_acquire(lock, nullptr, current))
		return 0;
	return rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE, timeout, RT_MUTEX_MIN_CHAINWALK, nullptr);
}

extern "C" int rt_mutex_trylock(struct rt_mutex *lock)
{
	int ret;

	/* Interrupt handlers run in threads here: a hard-interrupt caller is a bug. */
	if (WARN_ON_ONCE(in_irq() || in_nmi()))
		return 0;

	if (rt_mutex_cmpxchg_acquire(lock, nullptr, current))
		return 1;
	if (rt_mutex_owner(lock))
		return 0;

	RawSpinLockIrqSave guard{ lock->wait_lock };
	ret = __try_to_take_rt_mutex(lock, current, nullptr, STEAL_NORMAL);
	fixup_rt_mutex_waiters(lock);
	return ret;
}

extern "C" void rt_mutex_unlock(struct rt_mutex *lock)
{
	rt_mutex_fastunlock(lock);
}

extern "C" void rt_mutex_unlock_slowpath(struct rt_mutex *lock)
{
	/*
	 * Releasing a lock this task does not own would hand it away under
	 * its owner and corrupt this task's inherited-priority tree.
	 */
	if (WARN_ONCE(rt_mutex_owner(lock) != current,
		      "rt_mutex_unlock of a lock owned by another task\n"))
		return;

	WAKE_Q(wake_q);
	WAKE_Q(wake_sleeper_q);
	if (rt_mutex_slowunlock(lock, &wake_q, &wake_sleeper_q))
		rt_mutex_postunlock(&wake_q, &wake_sleeper_q);
}
EXPORT_SYMBOL(__rt_mutex_init);
