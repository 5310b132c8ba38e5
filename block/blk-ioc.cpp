/*
 * I/O contexts and their per-queue scheduler records (io_cq).
 *
 * An io_cq is on its context's list and on its queue's list, guarded by two
 * locks. The queue's lock always comes first; the paths that start from the
 * context (its last user leaving, its release) only try the queue's lock
 * and back off with a short sleep when it is taken.
 */
#include <varno/iocontext.h>
#include <varno/blkdev.h>
#include <varno/elevator.h>
#include <varno/sched.h>
#include <varno/sched/task.h>
#include <varno/slab.h>
#include <varno/init.h>
#include <varno/export.h>
#include <varno/errno.h>
#include <varno/bug.h>
#include <varno/printk.h>
#include <varno/hrtimer.h>
#include <varno/lock_guard.h>
#include <varno/numa.h>
#include <uapi/varno/sched.h>

namespace {

struct kmem_cache *iocontext_cachep;

void icq_free_icq_rcu(struct rcu_head *head)
{
	struct io_cq *icq = container_of(head, struct io_cq, __rcu_head);

	kmem_cache_free(icq->__rcu_icq_cache, icq);
}

/* The scheduler's record goes once; an entry may outlive it. */
void ioc_exit_icq(struct io_cq *icq)
{
	struct elevator_type *et = icq->q->elevator->type;

	if (icq->flags & ICQ_EXITED)
		return;
	if (et->ops.elevator_exit_icq_fn)
		et->ops.elevator_exit_icq_fn(icq);
	icq->flags |= ICQ_EXITED;
}

void ioc_release_fn(struct work_struct *work)
{
	struct io_context *ioc = container_of(work, struct io_context, release_work);
	unsigned long flags;

	spin_lock_irqsave(&ioc->lock, flags);
	while (!hlist_empty(&ioc->icq_list)) {
		struct io_cq *icq = hlist_entry(ioc->icq_list.first, struct io_cq, ioc_node);
		struct request_queue *q = icq->q;

		if (spin_trylock(q->queue_lock)) {
			ioc_destroy_icq(icq);
			spin_unlock(q->queue_lock);
		} else {
			spin_unlock_irqrestore(&ioc->lock, flags);
			cpu_chill();
			spin_lock_irqsave(&ioc->lock, flags);
		}
	}
	spin_unlock_irqrestore(&ioc->lock, flags);
	kmem_cache_free(iocontext_cachep, ioc);
}

} // namespace

extern "C" {

void ioc_destroy_icq(struct io_cq *icq)
{
	struct io_context *ioc = icq->ioc;
	struct request_queue *q = icq->q;
	struct elevator_type *et = q->elevator->type;

	lockdep_assert_held(&ioc->lock);
	radix_tree_delete(&ioc->icq_tree, (unsigned long)q->id);
	hlist_del_init(&icq->ioc_node);
	list_del_init(&icq->q_node);
	/* Lookups without the context's lock read the hint under RCU only. */
	if (rcu_access_pointer(ioc->icq_hint) == icq)
		rcu_assign_pointer(ioc->icq_hint, nullptr);
	ioc_exit_icq(icq);
	icq->__rcu_icq_cache = et->icq_cache;
	call_rcu(&icq->__rcu_head, icq_free_icq_rcu);
}

void get_io_context(struct io_context *ioc)
{
	BUG_ON(atomic_long_read(&ioc->refcount) <= 0);
	atomic_long_add(1, &ioc->refcount);
}
EXPORT_SYMBOL(get_io_context);

void put_io_context(struct io_context *ioc)
{
	unsigned long flags;
	bool free_ioc = false;

	if (!ioc)
		return;
	BUG_ON(atomic_long_read(&ioc->refcount) <= 0);
	if (atomic_long_add_return(-1, &ioc->refcount) == 0) {
		/*
		 * Destroying entries needs their queues' locks, which come
		 * before ours; the caller may hold one already.
		 */
		spin_lock_irqsave(&ioc->lock, flags);
		if (!hlist_empty(&ioc->icq_list))
			queue_work(system_power_efficient_wq, &ioc->release_work);
		else
			free_ioc = true;
		spin_unlock_irqrestore(&ioc->lock, flags);
	}
	if (free_ioc)
		kmem_cache_free(iocontext_cachep, ioc);
}
EXPORT_SYMBOL(put_io_context);

void put_io_context_active(struct io_context *ioc)
{
	unsigned long flags;

	if (!atomic_dec_and_test(&ioc->active_ref)) {
		put_io_context(ioc);
		return;
	}
retry:
	spin_lock_irqsave(&ioc->lock, flags);
	{
		struct io_cq *icq;

		hlist_for_each_entry(icq, &ioc->icq_list, ioc_node) {
			if (icq->flags & ICQ_EXITED)
				continue;
			if (spin_trylock(icq->q->queue_lock)) {
				ioc_exit_icq(icq);
				spin_unlock(icq->q->queue_lock);
			} else {
				spin_unlock_irqrestore(&ioc->lock, flags);
				cpu_chill();
				goto retry;
			}
		}
	}
	spin_unlock_irqrestore(&ioc->lock, flags);
	put_io_context(ioc);
}

void exit_io_context(struct task_struct *task)
{
	struct io_context *ioc;

	task_lock(task);
	ioc = task->io_context;
	task->io_context = nullptr;
	task_unlock(task);
	if (!ioc)
		return;
	atomic_dec(&ioc->nr_tasks);
	put_io_context_active(ioc);
}

void ioc_clear_queue(struct request_queue *q)
{
	lockdep_assert_held(q->queue_lock);
	while (!list_empty(&q->icq_list)) {
		struct io_cq *icq = list_entry(q->icq_list.next, struct io_cq, q_node);
		struct io_context *ioc = icq->ioc;

		spin_lock(&ioc->lock);
		ioc_destroy_icq(icq);
		spin_unlock(&ioc->lock);
	}
}

int create_task_io_context(struct task_struct *task, gfp_t gfp_flags, int node)
{
	struct io_context *ioc;
	int ret;

	ioc = (struct io_context *)kmem_cache_alloc_node(iocontext_cachep, gfp_flags | __GFP_ZERO, node);
	if (!ioc)
		return -ENOMEM;
	atomic_long_set(&ioc->refcount, 1);
	atomic_set(&ioc->nr_tasks, 1);
	atomic_set(&ioc->active_ref, 1);
	spin_lock_init(&ioc->lock);
	INIT_RADIX_TREE(&ioc->icq_tree, GFP_ATOMIC | __GFP_HIGH);
	INIT_HLIST_HEAD(&ioc->icq_list);
	INIT_WORK(&ioc->release_work, ioc_release_fn);

	/* An exiting current task may still issue I/O while closing its files. */
	task_lock(task);
	if (!task->io_context && (task == current || !(task->flags & PF_EXITING)))
		task->io_context = ioc;
	else
		kmem_cache_free(iocontext_cachep, ioc);
	ret = task->io_context ? 0 : -EBUSY;
	task_unlock(task);
	return ret;
}

struct io_context *get_task_io_context(struct task_struct *task, gfp_t gfp_flags, int node)
{
	for (;;) {
		task_lock(task);
		struct io_context *ioc = task->io_context;
		if (ioc) {
			get_io_context(ioc);
			task_unlock(task);
			return ioc;
		}
		task_unlock(task);
		if (create_task_io_context(task, gfp_flags, node))
			return nullptr;
	}
}
EXPORT_SYMBOL(get_task_io_context);

struct io_cq *ioc_lookup_icq(struct io_context *ioc, struct request_queue *q)
{
	struct io_cq *icq;

	lockdep_assert_held(q->queue_lock);
	rcu_read_lock();
	icq = rcu_dereference(ioc->icq_hint);
	if (icq && icq->q == q)
		goto out;
	icq = (struct io_cq *)radix_tree_lookup(&ioc->icq_tree, (unsigned long)q->id);
	if (icq && icq->q == q)
		rcu_assign_pointer(ioc->icq_hint, icq);
	else
		icq = nullptr;
out:
	rcu_read_unlock();
	return icq;
}
EXPORT_SYMBOL(ioc_lookup_icq);

struct io_cq *ioc_create_icq(struct io_context *ioc, struct request_queue *q, gfp_t gfp_mask)
{
	struct elevator_type *et = q->elevator->type;
	struct io_cq *icq;

	icq = (struct io_cq *)kmem_cache_alloc_node(et->icq_cache, gfp_mask | __GFP_ZERO, q->node);
	if (!icq)
		return nullptr;
	/* A caller that may not sleep inserts with the tree's own atomic flags. */
	if (radix_tree_maybe_preload(gfp_mask) < 0) {
		kmem_cache_free(et->icq_cache, icq);
		return nullptr;
	}
	icq->ioc = ioc;
	icq->q = q;
	INIT_LIST_HEAD(&icq->q_node);
	INIT_HLIST_NODE(&icq->ioc_node);

	spin_lock_irq(q->queue_lock);
	spin_lock(&ioc->lock);
	if (likely(!radix_tree_insert(&ioc->icq_tree, (unsigned long)q->id, icq))) {
		hlist_add_head(&icq->ioc_node, &ioc->icq_list);
		list_add(&icq->q_node, &q->icq_list);
		if (et->ops.elevator_init_icq_fn)
			et->ops.elevator_init_icq_fn(icq);
	} else {
		/* Another task sharing the context linked one first. */
		kmem_cache_free(et->icq_cache, icq);
		icq = ioc_lookup_icq(ioc, q);
		if (!icq)
			printk(KERN_ERR "cfq: icq link failed!\n");
	}
	spin_unlock(&ioc->lock);
	spin_unlock_irq(q->queue_lock);
	radix_tree_preload_end();
	return icq;
}
EXPORT_SYMBOL(ioc_create_icq);

/* The process-creation half: share the context or give the child a copy of the priority. */
int copy_io(unsigned long clone_flags, struct task_struct *tsk)
{
	struct io_context *ioc = current->io_context;

	/* The copied task structure still points at the parent's context. */
	tsk->io_context = nullptr;
	if (!ioc)
		return 0;
	if (clone_flags & CLONE_IO) {
		WARN_ON_ONCE(atomic_long_read(&ioc->refcount) <= 0);
		WARN_ON_ONCE(atomic_read(&ioc->active_ref) <= 0);
		WARN_ON_ONCE(atomic_read(&ioc->nr_tasks) <= 0);
		ioc_task_link(ioc);
		tsk->io_context = ioc;
	} else if (ioc->ioprio >> 13) {
		struct io_context *new_ioc = get_task_io_context(tsk, GFP_KERNEL, NUMA_NO_NODE);

		if (unlikely(!new_ioc))
			return -ENOMEM;
		new_ioc->ioprio = ioc->ioprio;
		put_io_context(new_ioc);
	}
	return 0;
}

} // extern "C"

namespace {

int __init blk_ioc_init(void)
{
	iocontext_cachep = kmem_cache_create("blkdev_ioc", sizeof(struct io_context), 0, SLAB_PANIC, nullptr);
	return 0;
}

} // namespace

subsys_initcall(blk_ioc_init);
