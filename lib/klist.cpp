/*
 * Reference-counted list nodes.
 *
 * Deletion only marks a node dead and drops the list's reference; the node
 * is unlinked when its last reference goes, which may be a walker stepping
 * off it. The count drops to zero only under k_lock, so a walker holding
 * the lock sees either a linked node with a count or none at all.
 */
#include <varno/klist.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/atomic.h>

#define KNODE_DEAD 1UL
#define KNODE_KLIST_MASK (~KNODE_DEAD)

/* A sleeping task waiting in klist_remove() for its node to be unlinked. */
struct klist_waiter {
	struct list_head list;
	struct klist_node *node;
	struct task_struct *process;
	int woken;
};

static constinit LIST_HEAD(klist_remove_waiters);
static constinit DEFINE_SPINLOCK(klist_remove_lock);

static struct klist *knode_klist(struct klist_node *knode)
{
	return (struct klist *)((unsigned long)knode->n_klist & KNODE_KLIST_MASK);
}

static bool knode_dead(struct klist_node *knode)
{
	return (unsigned long)knode->n_klist & KNODE_DEAD;
}

static void knode_set_klist(struct klist_node *knode, struct klist *klist)
{
	knode->n_klist = klist;
	/* A list at an odd address would read as a dead node. */
	WARN(knode_dead(knode), "klist: list %p is not aligned\n", klist);
}

static void knode_kill(struct klist_node *knode)
{
	WARN(knode_dead(knode), "klist: node %p deleted twice\n", knode);
	knode->n_klist = (void *)((unsigned long)knode->n_klist | KNODE_DEAD);
}

extern "C" void klist_init(struct klist *k, void (*get)(struct klist_node *),
			   void (*put)(struct klist_node *))
{
	INIT_LIST_HEAD(&k->k_list);
	spin_lock_init(&k->k_lock);
	k->get = get;
	k->put = put;
}
EXPORT_SYMBOL_GPL(klist_init);

static void klist_node_init(struct klist *k, struct klist_node *n)
{
	INIT_LIST_HEAD(&n->n_node);
	kref_init(&n->n_ref);
	knode_set_klist(n, k);
	if (k->get)
		k->get(n);
}

extern "C" void klist_add_head(struct klist_node *n, struct klist *k)
{
	klist_node_init(k, n);
	SpinLock guard(k->k_lock);
	list_add(&n->n_node, &k->k_list);
}
EXPORT_SYMBOL_GPL(klist_add_head);

extern "C" void klist_add_tail(struct klist_node *n, struct klist *k)
{
	klist_node_init(k, n);
	SpinLock guard(k->k_lock);
	list_add_tail(&n->n_node, &k->k_list);
}
EXPORT_SYMBOL_GPL(klist_add_tail);

extern "C" void klist_add_behind(struct klist_node *n, struct klist_node *pos)
{
	struct klist *k = knode_klist(pos);

	klist_node_init(k, n);
	SpinLock guard(k->k_lock);
	list_add(&n->n_node, &pos->n_node);
}
EXPORT_SYMBOL_GPL(klist_add_behind);

extern "C" void klist_add_before(struct klist_node *n, struct klist_node *pos)
{
	struct klist *k = knode_klist(pos);

	klist_node_init(k, n);
	SpinLock guard(k->k_lock);
	list_add_tail(&n->n_node, &pos->n_node);
}
EXPORT_SYMBOL_GPL(klist_add_before);

/* The last reference went: unlink and wake whoever waits for that. k_lock held. */
static void klist_release(struct klist_node *n)
{
	struct klist_waiter *waiter, *tmp;

	lockdep_assert_held(&knode_klist(n)->k_lock);
	WARN(!knode_dead(n), "klist: node %p released while still live\n", n);
	list_del(&n->n_node);
	SpinLock guard(klist_remove_lock);
	list_for_each_entry_safe(waiter, tmp, &klist_remove_waiters, list) {
		if (waiter->node != n)
			continue;
		list_del(&waiter->list);
		/*
		 * The waiter lives on its task's stack and may be gone as soon
		 * as woken is seen, so the task is read first; RCU keeps the
		 * task itself valid should it return and exit before the wake-up.
		 */
		struct task_struct *p = waiter->process;
		rcu_read_lock();
		AtomicRef(waiter->woken).store(1, MemoryOrder::SeqCst);
		smp_mb();
		wake_up_process(p);
		rcu_read_unlock();
	}
	guard.unlock();
	knode_set_klist(n, nullptr);
}

/* Drop one reference under k_lock; true when that released the node. */
static bool klist_dec_and_del(struct klist_node *n)
{
	lockdep_assert_held(&knode_klist(n)->k_lock);
	if (!atomic_dec_and_test(&n->n_ref.refcount))
		return false;
	klist_release(n);
	return true;
}

static void klist_put(struct klist_node *n, bool kill)
{
	struct klist *k = knode_klist(n);
	void (*put)(struct klist_node *) = k->put;

	SpinLock guard(k->k_lock);
	if (kill)
		knode_kill(n);
	if (!klist_dec_and_del(n))
		put = nullptr;
	guard.unlock();
	if (put)
		put(n);
}

extern "C" void klist_del(struct klist_node *n)
{
	klist_put(n, true);
}
EXPORT_SYMBOL_GPL(klist_del);

extern "C" void klist_remove(struct klist_node *n)
{
	struct klist_waiter waiter;

	waiter.node = n;
	waiter.process = current;
	waiter.woken = 0;

	spin_lock(&klist_remove_lock);
	list_add(&waiter.list, &klist_remove_waiters);
	spin_unlock(&klist_remove_lock);

	klist_del(n);

	/* The release may come from whatever context drops the last reference. */
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (AtomicRef(waiter.woken).load(MemoryOrder::SeqCst))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}
EXPORT_SYMBOL_GPL(klist_remove);

extern "C" int klist_node_attached(struct klist_node *n)
{
	return READ_ONCE(n->n_klist) != nullptr;
}
EXPORT_SYMBOL_GPL(klist_node_attached);

/* A reference, unless the count already reached zero. */
static bool kref_get_unless_zero_cas(struct kref *kref)
{
	int old = atomic_read(&kref->refcount);

	while (old) {
		int seen = atomic_cmpxchg(&kref->refcount, old, old + 1);
		if (seen == old)
			return true;
		old = seen;
	}
	return false;
}

extern "C" void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n)
{
	i->i_klist = k;
	i->i_cur = nullptr;
	if (n && kref_get_unless_zero_cas(&n->n_ref))
		i->i_cur = n;
}
EXPORT_SYMBOL_GPL(klist_iter_init_node);

extern "C" void klist_iter_init(struct klist *k, struct klist_iter *i)
{
	klist_iter_init_node(k, i, nullptr);
}
EXPORT_SYMBOL_GPL(klist_iter_init);

extern "C" void klist_iter_exit(struct klist_iter *i)
{
	if (i->i_cur) {
		klist_put(i->i_cur, false);
		i->i_cur = nullptr;
	}
}
EXPORT_SYMBOL_GPL(klist_iter_exit);

static struct klist_node *to_klist_node(struct list_head *n)
{
	return container_of(n, struct klist_node, n_node);
}

/* One step in either direction; forward when next is true. */
static struct klist_node *klist_step(struct klist_iter *i, bool forward)
{
	struct klist *k = i->i_klist;
	void (*put)(struct klist_node *) = k->put;
	struct klist_node *last = i->i_cur;
	struct list_head *pos;

	SpinLock guard(k->k_lock);
	if (last) {
		/* Read the neighbour first: dropping our reference may unlink last. */
		pos = forward ? last->n_node.next : last->n_node.prev;
		if (!klist_dec_and_del(last))
			put = nullptr;
	} else {
		put = nullptr;
		pos = forward ? k->k_list.next : k->k_list.prev;
	}

	i->i_cur = nullptr;
	for (; pos != &k->k_list; pos = forward ? pos->next : pos->prev) {
		struct klist_node *n = to_klist_node(pos);

		if (likely(!knode_dead(n))) {
			WARN_ONCE(atomic_inc_return(&n->n_ref.refcount) < 2,
				  "klist: walker took a reference on a released node\n");
			i->i_cur = n;
			break;
		}
	}
	guard.unlock();

	if (put)
		put(last);
	return i->i_cur;
}

extern "C" struct klist_node *klist_next(struct klist_iter *i)
{
	return klist_step(i, true);
}
EXPORT_SYMBOL_GPL(klist_next);

extern "C" struct klist_node *klist_prev(struct klist_iter *i)
{
	return klist_step(i, false);
}
EXPORT_SYMBOL_GPL(klist_prev);
