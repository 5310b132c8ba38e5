/*
 * Unbound work queues: their pools are shared by all queues with equal
 * attributes (nice level and CPU mask), found in a hash of the attributes
 * and freed with their last link. An unbound queue has a default link and,
 * on a NUMA machine, one link per node whose pool keeps the workers on that
 * node's CPUs of the queue's mask; the per-node links follow CPUs as they
 * come and go. New attributes are applied in two steps: every new pool and
 * link is prepared first, so that a failed allocation leaves the queue as
 * it was, then installed together under the queue's mutex.
 */
#include "workqueue_internal.h"

#include <varno/bug.h>
#include <varno/lockdep.h>
#include <varno/cpu.h>
#include <varno/cpumask.h>
#include <varno/init.h>
#include <varno/jhash.h>
#include <varno/kernel.h>
#include <varno/moduleparam.h>
#include <varno/nodemask.h>
#include <varno/numa.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/sched/affinity.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/timer.h>
#include <varno/topology.h>
#include <varno/wait.h>

// Gives unbound queues their worker pools and swaps those pools when attributes or CPUs change. A
// queue reaches a pool through a pool_workqueue link that holds a pool reference; get_unbound_pool
// finds or builds the pool, and put_unbound_pool tears it down at the last reference. Attribute
// changes go through prepare, commit and cleanup, where commit exchanges new links for old ones so
// that cleanup drops the leftovers. wq_pool_mutex guards the pool hash and the pools' reference
// counts, and is taken before a queue's own mutex. Pools and links are freed after an RCU grace
// period because readers may still be using them.
constinit cpumask_var_t wq_unbound_cpumask;

// Pools chained by hash_node, added and removed with wq_pool_mutex held.
static constinit struct hlist_head unbound_pool_hash[1 << UNBOUND_POOL_HASH_ORDER];

constinit struct workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
constinit struct workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];

static constinit bool wq_numa_enabled;
// Indexed by node: the possible CPUs of each. Set by wq_numa_init and read only while
// wq_numa_enabled is true.
static constinit cpumask_var_t *wq_numa_possible_cpumask;
// One buffer shared by all calls of wq_update_unbound_numa, which is why that function needs
// wq_pool_mutex.
static constinit struct workqueue_attrs *wq_update_unbound_numa_attrs_buf;

static constinit bool wq_disable_numa;
module_param_named(disable_numa, wq_disable_numa, bool, 0444);

/* ---- Attributes ---- */

extern "C" void free_workqueue_attrs(struct workqueue_attrs *attrs)
{
	kfree(attrs);
}

// The defaults are nice 0 and per-node pools allowed, both from the zeroed memory, and every
// possible CPU. The mask lies inside the struct, so a single kfree releases it all.
extern "C" struct workqueue_attrs *alloc_workqueue_attrs(gfp_t gfp_mask)
{
	struct workqueue_attrs *attrs =
		(struct workqueue_attrs *)kzalloc(sizeof(*attrs), gfp_mask);

	if (!attrs)
		return nullptr;
	cpumask_copy(attrs->cpumask, cpu_possible_mask);
	return attrs;
}

void copy_workqueue_attrs(struct workqueue_attrs *to, const struct workqueue_attrs *from)
{
	to->nice = from->nice;
	cpumask_copy(to->cpumask, from->cpumask);
	/* Not a pool attribute: the callers that need it copy it themselves. */
	to->no_numa = from->no_numa;
}

// The hash of the nice level seeds that of the mask. no_numa is left out, as in wqattrs_equal;
// attributes that compare equal must hash alike or sharing would fail.
static u32 wqattrs_hash(const struct workqueue_attrs *attrs)
{
	u32 hash = jhash(&attrs->nice, sizeof(attrs->nice), 0);

	hash = jhash(cpumask_bits(attrs->cpumask), BITS_TO_LONGS(nr_cpumask_bits) * sizeof(long),
		     hash);
	return hash;
}

static bool wqattrs_equal(const struct workqueue_attrs *a, const struct workqueue_attrs *b)
{
	return a->nice == b->nice && cpumask_equal(a->cpumask, b->cpumask);
}

// Multiplies and keeps the top bits, which gives an index inside the table. With an order of 6,
// hash 1 goes to bucket 24 and hash 2 to bucket 48.
static unsigned int unbound_pool_bucket(u32 hash)
{
	return (hash * 0x61C88647U) >> (32 - UNBOUND_POOL_HASH_ORDER);
}


static void rcu_free_pool(struct callback_head *rcu)
{
	struct worker_pool *pool = container_of(rcu, struct worker_pool, rcu);

	ida_destroy(&pool->worker_ida);
	free_workqueue_attrs(pool->attrs);
	kfree(pool);
}

/* wq_pool_mutex held. */
static void put_unbound_pool(struct worker_pool *pool)
{
	lockdep_assert_held(&wq_pool_mutex);
	DECLARE_COMPLETION_ONSTACK(detach_completion);
	struct worker *worker;

	// A plain counter, guarded by wq_pool_mutex; only the caller that brings it to zero goes on to
	// the teardown.
	if (--pool->refcnt)
		return;

	if (WARN_ON(!(pool->cpu < 0)) || WARN_ON(!list_empty(&pool->worklist)))
		return;

	// get_unbound_pool also comes here with a half-built pool, which may have no ID yet and is not
	// in the hash; hlist_del_init accepts an unhashed node.
	if (pool->id >= 0)
		idr_remove(&worker_pool_idr, pool->id);
	hlist_del_init(&pool->hash_node);

	/* The pool is freed with POOL_MANAGER_ACTIVE set: no manager may start. */
	spin_lock_irq(&pool->lock);
	// The lock is dropped to sleep, so the flag is tested again once it is held: another manager
	// may have started in between.
	while (pool->flags & POOL_MANAGER_ACTIVE) {
		spin_unlock_irq(&pool->lock);
		wait_event(wq_manager_wait, !(READ_ONCE(pool->flags) & POOL_MANAGER_ACTIVE));
		spin_lock_irq(&pool->lock);
	}
	pool->flags |= POOL_MANAGER_ACTIVE;

	while ((worker = first_idle_worker(pool)))
		destroy_worker(worker);
	WARN_ON(pool->nr_workers || pool->nr_idle);
	spin_unlock_irq(&pool->lock);

	// Workers may still be attached after leaving the idle list. Under attach_mutex the list is
	// either empty already or the completion is in place for the last one to signal, and it lives
	// on this stack until then.
	mutex_lock(&pool->attach_mutex);
	if (!list_empty(&pool->workers))
		pool->detach_completion = &detach_completion;
	mutex_unlock(&pool->attach_mutex);

	if (pool->detach_completion)
		wait_for_completion(pool->detach_completion);

	// Waits for running timer handlers too, since they would use the pool after it is freed.
	del_timer_sync(&pool->idle_timer);
	del_timer_sync(&pool->mayday_timer);

	call_rcu(&pool->rcu, rcu_free_pool);
}

/* wq_pool_mutex held. */
static struct worker_pool *get_unbound_pool(const struct workqueue_attrs *attrs)
{
	u32 hash = wqattrs_hash(attrs);
	struct worker_pool *pool;
	int node;
	int target_node = NUMA_NO_NODE;

	lockdep_assert_held(&wq_pool_mutex);

	// Queues with the same nice level and mask get the same pool, each holding its own reference.
	hlist_for_each_entry(pool, &unbound_pool_hash[unbound_pool_bucket(hash)], hash_node) {
		if (wqattrs_equal(pool->attrs, attrs)) {
			pool->refcnt++;
			return pool;
		}
	}

	// Picks the memory node only if one node covers the whole mask. If node 1 has CPUs 4-7, mask
	// 4-5 selects node 1, while 3-5 leaves NUMA_NO_NODE.
	if (wq_numa_enabled) {
		for_each_node(node) {
			if (cpumask_subset(attrs->cpumask, wq_numa_possible_cpumask[node])) {
				target_node = node;
				break;
			}
		}
	}

	pool = (struct worker_pool *)kzalloc_node(sizeof(*pool), GFP_KERNEL, target_node);
	if (!pool || init_worker_pool(pool) < 0)
		goto fail;

	copy_workqueue_attrs(pool->attrs, attrs);
	pool->node = target_node;
	// The pool may serve queues with different no_numa settings, so it records none.
	pool->attrs->no_numa = false;

	if (worker_pool_assign_id(pool) < 0)
		goto fail;

	// Before workers can be made, the pool is accepted without its first one.
	if (wq_workers_ready && !create_worker(pool))
		goto fail;

	// Hashed last, so that a lookup cannot find a pool whose setup failed.
	hlist_add_head(&pool->hash_node, &unbound_pool_hash[unbound_pool_bucket(hash)]);
	return pool;
fail:
	if (pool)
		put_unbound_pool(pool);
	return nullptr;
}


static void rcu_free_pwq(struct callback_head *rcu)
{
	kmem_cache_free(pwq_cache, container_of(rcu, struct pool_workqueue, rcu));
}

// Runs as a work item and undoes alloc_unbound_pwq: it unlinks the link, drops its pool reference
// and frees it after a grace period. The last link to leave a queue also frees the queue.
void pwq_unbound_release_workfn(struct work_struct *work)
{
	struct pool_workqueue *pwq = container_of(work, struct pool_workqueue, unbound_release_work);
	struct workqueue_struct *wq = pwq->wq;
	struct worker_pool *pool = pwq->pool;
	bool is_last = false;

	/*
	 * A link made for an attribute change that failed was never linked:
	 * it holds no part of its queue, which may be gone already (a queue
	 * whose creation failed is freed at once). Only its pool is released.
	 */
	if (!list_empty(&pwq->pwqs_node)) {
		if (WARN_ON_ONCE(!(wq->flags & WQ_UNBOUND)))
			return;

		mutex_lock(&wq->mutex);
		list_del_rcu(&pwq->pwqs_node);
		is_last = list_empty(&wq->pwqs);
		mutex_unlock(&wq->mutex);
	}

	// wq->mutex is already released here: the commit path takes it inside wq_pool_mutex, and
	// nesting the two the other way round could deadlock.
	mutex_lock(&wq_pool_mutex);
	put_unbound_pool(pool);
	mutex_unlock(&wq_pool_mutex);

	call_rcu(&pwq->rcu, rcu_free_pwq);

	if (is_last)
		call_rcu(&wq->rcu, rcu_free_wq);
}


/* wq_pool_mutex held. */
static struct pool_workqueue *alloc_unbound_pwq(struct workqueue_struct *wq,
						const struct workqueue_attrs *attrs)
{
	struct worker_pool *pool = get_unbound_pool(attrs);
	struct pool_workqueue *pwq;

	lockdep_assert_held(&wq_pool_mutex);

	if (!pool)
		return nullptr;

	pwq = (struct pool_workqueue *)kmem_cache_alloc_node(pwq_cache, GFP_KERNEL, pool->node);
	if (!pwq) {
		// The link would have owned the pool reference just taken; without a link it is given
		// back.
		put_unbound_pool(pool);
		return nullptr;
	}
	init_pwq(pwq, wq, pool);
	return pwq;
}

// Fills cpumask with the CPUs a node's pool should have and returns true if the node needs its own
// pool. With node 0 holding CPUs 0-3, mask 0-7 gives 0-3 and true; mask 0-3 gives false, as the
// default pool already fits.
static bool wq_calc_node_cpumask(const struct workqueue_attrs *attrs, int node, int cpu_going_down,
				 struct cpumask *cpumask)
{
	if (!wq_numa_enabled || attrs->no_numa)
		goto use_dfl;

	// This first mask only tells whether the node has a usable CPU left. If the queue allows 3-7
	// and CPU 3 is going down, node 0 ends up empty and takes the default.
	cpumask_and(cpumask, cpumask_of_node(node), attrs->cpumask);
	if (cpu_going_down >= 0)
		cpumask_clear_cpu(cpu_going_down, cpumask);
	if (cpumask_empty(cpumask))
		goto use_dfl;

	// Built from possible CPUs, so the pool's mask stays the same while single CPUs come and go.
	cpumask_and(cpumask, attrs->cpumask, wq_numa_possible_cpumask[node]);
	/*
	 * An emulated node shares its processors with the other emulated
	 * nodes of its physical node but owns none of them: no pool of its own.
	 */
	if (cpumask_empty(cpumask))
		goto use_dfl;
	return !cpumask_equal(cpumask, attrs->cpumask);

use_dfl:
	cpumask_copy(cpumask, attrs->cpumask);
	return false;
}

/* wq->mutex held. */
static struct pool_workqueue *numa_pwq_tbl_install(struct workqueue_struct *wq, int node,
						   struct pool_workqueue *pwq)
{
	struct pool_workqueue *old_pwq;

	lockdep_assert_held(&wq->mutex);

	link_pwq(pwq);
	// The table's reference to the old link passes to the caller, who must put it.
	old_pwq = wq->numa_pwq_tbl[node];
	rcu_assign_pointer(wq->numa_pwq_tbl[node], pwq);
	return old_pwq;
}

// Drops the links a context still holds: the new ones if it was not committed, the replaced ones
// if it was. A null context is accepted.
void apply_wqattrs_cleanup(struct apply_wqattrs_ctx *ctx)
{
	if (ctx) {
		int node;

		for_each_node(node)
			put_pwq_unlocked(ctx->pwq_tbl[node]);
		put_pwq_unlocked(ctx->dfl_pwq);

		free_workqueue_attrs(ctx->attrs);
		kfree(ctx);
	}
}

/* wq_pool_mutex held. */
struct apply_wqattrs_ctx *apply_wqattrs_prepare(struct workqueue_struct *wq,
						 const struct workqueue_attrs *attrs)
{
	struct apply_wqattrs_ctx *ctx;
	struct workqueue_attrs *new_attrs, *tmp_attrs;
	int node;

	lockdep_assert_held(&wq_pool_mutex);

	// Zeroed, so that after an early failure cleanup finds null in the slots not yet filled.
	ctx = (struct apply_wqattrs_ctx *)kzalloc(
		sizeof(*ctx) + (size_t)nr_node_ids * sizeof(ctx->pwq_tbl[0]), GFP_KERNEL);

	new_attrs = alloc_workqueue_attrs(GFP_KERNEL);
	tmp_attrs = alloc_workqueue_attrs(GFP_KERNEL);
	if (!ctx || !new_attrs || !tmp_attrs)
		goto out_free;

	copy_workqueue_attrs(new_attrs, attrs);
	cpumask_and(new_attrs->cpumask, new_attrs->cpumask, wq_unbound_cpumask);
	// If no configured CPU is allowed, the whole allowed mask is used: configured 4-7 with 0-3
	// allowed runs on 0-3.
	if (unlikely(cpumask_empty(new_attrs->cpumask)))
		cpumask_copy(new_attrs->cpumask, wq_unbound_cpumask);

	copy_workqueue_attrs(tmp_attrs, new_attrs);

	// Made even if every node gets its own pool, because wq_update_unbound_numa falls back on it
	// when a node loses its CPUs or an allocation fails.
	ctx->dfl_pwq = alloc_unbound_pwq(wq, new_attrs);
	if (!ctx->dfl_pwq)
		goto out_free;

	for_each_node(node) {
		if (wq_calc_node_cpumask(new_attrs, node, -1, tmp_attrs->cpumask)) {
			ctx->pwq_tbl[node] = alloc_unbound_pwq(wq, tmp_attrs);
			if (!ctx->pwq_tbl[node])
				goto out_free;
		} else {
			// Each table slot holds its own reference. No pool lock is needed, as nobody else can
			// see this link yet.
			ctx->dfl_pwq->refcnt++;
			ctx->pwq_tbl[node] = ctx->dfl_pwq;
		}
	}

	/* The configured value, kept in unbound_attrs. */
	copy_workqueue_attrs(new_attrs, attrs);
	// Narrowed only to possible CPUs, not to the global mask, so that a later widening of that
	// mask brings the configured CPUs back into use.
	cpumask_and(new_attrs->cpumask, new_attrs->cpumask, cpu_possible_mask);
	ctx->attrs = new_attrs;

	ctx->wq = wq;
	free_workqueue_attrs(tmp_attrs);
	return ctx;

out_free:
	free_workqueue_attrs(tmp_attrs);
	free_workqueue_attrs(new_attrs);
	// ctx->attrs is still null on this path, so new_attrs, freed above, is not freed twice.
	apply_wqattrs_cleanup(ctx);
	return nullptr;
}

// Allocates nothing and cannot fail. Each new link changes places with the old one, leaving the
// context to carry the old links to apply_wqattrs_cleanup.
void apply_wqattrs_commit(struct apply_wqattrs_ctx *ctx)
{
	int node;

	mutex_lock(&ctx->wq->mutex);

	copy_workqueue_attrs(ctx->wq->unbound_attrs, ctx->attrs);

	for_each_node(node)
		ctx->pwq_tbl[node] = numa_pwq_tbl_install(ctx->wq, node, ctx->pwq_tbl[node]);

	link_pwq(ctx->dfl_pwq);
	{
		struct pool_workqueue *old = ctx->wq->dfl_pwq;

		rcu_assign_pointer(ctx->wq->dfl_pwq, ctx->dfl_pwq);
		ctx->dfl_pwq = old;
	}

	mutex_unlock(&ctx->wq->mutex);
}

extern "C" int apply_workqueue_attrs_locked(struct workqueue_struct *wq,
					    const struct workqueue_attrs *attrs)
{
	struct apply_wqattrs_ctx *ctx;

	lockdep_assert_held(&wq_pool_mutex);

	if (WARN_ON(!(wq->flags & WQ_UNBOUND)))
		return -EINVAL;

	// An empty list means the queue is getting its first links, so its ordering flags are left as
	// they are.
	bool unorder = !list_empty(&wq->pwqs);
	if (unorder && WARN_ON(wq->flags & __WQ_ORDERED_EXPLICIT))
		return -EINVAL;

	ctx = apply_wqattrs_prepare(wq, attrs);
	if (!ctx)
		return -ENOMEM;

	/* Only a change that takes effect ends an implicit ordering. */
	if (unorder)
		wq->flags &= ~__WQ_ORDERED;
	apply_wqattrs_commit(ctx);
	// Must follow the commit: it now releases the links the queue used before.
	apply_wqattrs_cleanup(ctx);
	return 0;
}

extern "C" int apply_workqueue_attrs(struct workqueue_struct *wq, const struct workqueue_attrs *attrs)
{
	int ret;

	get_online_cpus();
	mutex_lock(&wq_pool_mutex);
	ret = apply_workqueue_attrs_locked(wq, attrs);
	mutex_unlock(&wq_pool_mutex);
	put_online_cpus();
	return ret;
}

/* wq_pool_mutex held; called for every queue as a CPU comes or goes. */
void wq_update_unbound_numa(struct workqueue_struct *wq, int cpu, bool online)
{
	int node = cpu_to_node(cpu);
	// -1 tells wq_calc_node_cpumask that no CPU is leaving.
	int cpu_off = online ? -1 : cpu;
	struct pool_workqueue *old_pwq = nullptr, *pwq;
	struct workqueue_attrs *target_attrs;
	const struct cpumask *cpumask;

	lockdep_assert_held(&wq_pool_mutex);

	if (!wq_numa_enabled || !(wq->flags & WQ_UNBOUND) || wq->unbound_attrs->no_numa)
		return;

	target_attrs = wq_update_unbound_numa_attrs_buf;
	// An alias of the buffer's mask: what wq_calc_node_cpumask stores there is what the comparison
	// below reads.
	cpumask = target_attrs->cpumask;

	copy_workqueue_attrs(target_attrs, wq->unbound_attrs);
	pwq = unbound_pwq_by_node(wq, node);

	// Starts from the default pool's mask, which is already cut down to the allowed CPUs. If a
	// node with CPUs 4-7 loses only CPU 5, the result is still 4-7 and the present link stays.
	if (wq_calc_node_cpumask(wq->dfl_pwq->pool->attrs, node, cpu_off, target_attrs->cpumask)) {
		if (cpumask_equal(cpumask, pwq->pool->attrs->cpumask))
			return;
	} else {
		goto use_dfl_pwq;
	}

	pwq = alloc_unbound_pwq(wq, target_attrs);
	if (!pwq) {
		pr_warn("workqueue: allocation failed while updating NUMA affinity of \"%s\"\n",
			wq->name);
		// Work for this node then runs through the default link, without being kept on the node.
		goto use_dfl_pwq;
	}

	mutex_lock(&wq->mutex);
	old_pwq = numa_pwq_tbl_install(wq, node, pwq);
	goto out_unlock;

use_dfl_pwq:
	mutex_lock(&wq->mutex);
	{
		PoolLock guard(wq->dfl_pwq->pool);
		// The table slot needs a reference of its own, and the count of a link in use changes
		// under its pool's lock.
		get_pwq(wq->dfl_pwq);
	}
	old_pwq = numa_pwq_tbl_install(wq, node, wq->dfl_pwq);
out_unlock:
	mutex_unlock(&wq->mutex);
	put_pwq_unlocked(old_pwq);
}


/* attach_mutex held. */
void restore_unbound_workers_cpumask(struct worker_pool *pool, int cpu)
{
	static constinit cpumask_var_t cpumask;
	struct worker *worker;

	lockdep_assert_held(&pool->attach_mutex);

	// A CPU outside the pool's mask changes nothing for its workers.
	if (!cpumask_test_cpu(cpu, pool->attrs->cpumask))
		return;

	// Workers are allowed the online part of the mask: with mask 0-3 and only CPUs 0 and 2 online,
	// they get 0 and 2.
	cpumask_and(cpumask, pool->attrs->cpumask, cpu_online_mask);

	list_for_each_entry(worker, &pool->workers, node)
		WARN_ON_ONCE(set_cpus_allowed_ptr(worker->task, cpumask) < 0);
}


void __init wq_numa_init(void)
{
	cpumask_var_t *tbl;
	int node, cpu;

	// With a single node wq_numa_enabled stays false, and wq_calc_node_cpumask then answers with
	// the default pool.
	if (num_possible_nodes() <= 1)
		return;

	if (wq_disable_numa) {
		pr_info("workqueue: NUMA affinity support disabled\n");
		return;
	}

	wq_update_unbound_numa_attrs_buf = alloc_workqueue_attrs(GFP_KERNEL);
	BUG_ON(!wq_update_unbound_numa_attrs_buf);

	tbl = (cpumask_var_t *)kzalloc((size_t)nr_node_ids * sizeof(tbl[0]), GFP_KERNEL);
	BUG_ON(!tbl);

	for_each_possible_cpu(cpu) {
		node = cpu_to_node(cpu);
		// Without a node there is no table slot for the CPU, so NUMA support stays off as a whole.
		if (WARN_ON(node == NUMA_NO_NODE)) {
			pr_warn("workqueue: NUMA node mapping not available for cpu%d, disabling NUMA support\n",
				cpu);
			kfree(tbl);
			return;
		}
		cpumask_set_cpu(cpu, tbl[node]);
	}

	// The table is set before the flag that lets other code index it.
	wq_numa_possible_cpumask = tbl;
	wq_numa_enabled = true;
}
