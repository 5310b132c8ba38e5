/*
 * The io controller ("io" on the default hierarchy, "blkio" on legacy
 * ones): a blkcg per control group, a blkg per (group, request queue) pair
 * made on first use, and two policy slots (throttling and CFQ) whose data
 * hangs off every blkg of the queues they are enabled on.
 *
 * Lookups run under RCU without locks and check that what they found
 * belongs to the queue asked for; blkgs are created and destroyed under the
 * queue lock and the group's lock, and freed a grace period after their
 * last reference.
 */
#include <varno/blk-cgroup.h>
#include <varno/blkdev.h>
#include <varno/cgroup.h>
#include <varno/iocontext.h>
#include <varno/backing-dev.h>
#include <varno/device.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/seq_file.h>
#include <varno/kernfs.h>
#include <varno/module.h>
#include <varno/delay.h>
#include <varno/ctype.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/printk.h>
#include <varno/export.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/bug.h>
#include <varno/mutex.h>
#include <varno/lock_guard.h>
#include <varno/cpumask.h>
#include <varno/rculist.h>
#include <varno/bitops.h>
#include <varno/kstrtox.h>
#include <varno/sched/task.h>
#include <varno/lockdep.h>
#include "blk.h"
#include "blk-throttle.h"
#include "blk-cgroup-issue.h"

extern "C" {

// The root group is built at compile time, so it can be used before any code has run. Its
// blkg_list is left zeroed, which is an empty list, and its all_blkcgs_node points at itself,
// which blkcg_css_alloc tests to decide whether the root still has to be linked. CSS_NO_REF makes
// taking and dropping references on its css do nothing.
constinit struct blkcg blkcg_root = {
	.css = { .flags = CSS_NO_REF },
	.lock = __SPIN_LOCK_UNLOCKED(blkcg_root.lock),
	.blkg_tree = RADIX_TREE_INIT(GFP_NOWAIT | __GFP_NOWARN),
	.all_blkcgs_node = LIST_HEAD_INIT(blkcg_root.all_blkcgs_node),
	.cgwb_list = LIST_HEAD_INIT(blkcg_root.cgwb_list),
};
EXPORT_SYMBOL_GPL(blkcg_root);
struct cgroup_subsys_state *const blkcg_root_css = &blkcg_root.css;
EXPORT_SYMBOL_GPL(blkcg_root_css);

} // extern "C"

/* The policy slots; a policy's plid is its index. Guarded by blkcg_pol_mutex. */
static struct blkcg_policy *blkcg_policy[BLKCG_MAX_POLS];

namespace {

// The outer of the two policy locks. It serialises whole registrations and unregistrations,
// including the adding and removing of control files, which happens without blkcg_pol_mutex. Where
// both are taken, this one comes first.
DEFINE_MUTEX(blkcg_pol_register_mutex);
// Guards the policy slots, the all_blkcgs list and the per-group policy data. blkcg_css_alloc
// takes it from inside the cgroup core, so it must not be held while calling back into the core to
// add or remove files, or the two lock orders could deadlock.
DEFINE_MUTEX(blkcg_pol_mutex);
// Every group that blkcg_css_alloc has set up, the root included, so that registering a policy can
// give data to groups that already exist.
LIST_HEAD(all_blkcgs);

// blkcg_pols holds one bit per policy slot: a queue with only slot 1 enabled has the value 2.
bool blkcg_policy_enabled_bit(const struct request_queue *q, int plid)
{
	return q->blkcg_pols & (1UL << plid);
}

/* Destroys the first n counters of a set. */
void rwstat_exit_n(struct blkg_rwstat *rwstat, int n)
{
	for (int i = 0; i < n; i++)
		percpu_counter_destroy(&rwstat->cpu_cnt[i]);
}

// Deltas spread over the CPUs can add up to a value below zero for a while. Clamping matters
// because the result is unsigned: a sum of -1 would otherwise read as 18446744073709551615.
u64 counter_sum_positive(struct percpu_counter *c)
{
	s64 v = percpu_counter_sum(c);

	return v > 0 ? (u64)v : 0;
}

/* Everything a published blkg holds is dropped here, a grace period after its last reference. */
void blkg_release_work(struct blkcg_gq *blkg)
{
	// After this put the group itself may go. blkg_free still compares the blkcg pointer with the
	// root's address, but does not follow it.
	css_put(&blkg->blkcg->css);
	if (blkg->parent)
		blkg_put(blkg->parent);
	blkg_free(blkg);
}

struct blkcg_gq *blkg_create(struct blkcg *blkcg, struct request_queue *q, struct blkcg_gq *new_blkg);

} // namespace

extern "C" {

/* ------------------------------------------------------------ counters */

int blkg_rwstat_init(struct blkg_rwstat *rwstat, gfp_t gfp)
{
	// Sets up one per-CPU counter for each slot. If counter i fails, only the i counters before it
	// are destroyed, so on error the caller has nothing to undo and must not call
	// blkg_rwstat_exit.
	for (int i = 0; i < BLKG_RWSTAT_NR; i++) {
		int ret = percpu_counter_init(&rwstat->cpu_cnt[i], 0, gfp);

		if (ret) {
			rwstat_exit_n(rwstat, i);
			return ret;
		}
		atomic64_set(&rwstat->aux_cnt[i], 0);
	}
	return 0;
}

void blkg_rwstat_exit(struct blkg_rwstat *rwstat)
{
	rwstat_exit_n(rwstat, BLKG_RWSTAT_NR);
}

/* op: the operation and flags as in bi_opf; writes are every operation but a read. */
void blkg_rwstat_add(struct blkg_rwstat *rwstat, unsigned int op, u64 val)
{
	// Preemption stays off across the whole update, so all the slots one event touches are changed
	// on the same CPU.
	preempt_disable();
	rwstat_add_here(rwstat, op, val);
	preempt_enable();
}

// Takes a snapshot of the live per-CPU counters into the aux slots of a plain result. The source's
// own aux counts are left out; callers that want what destroyed children handed up must add them.
// The result's cpu_cnt members are never initialised, so it must not be passed to functions that
// read or destroy them.
struct blkg_rwstat blkg_rwstat_read(struct blkg_rwstat *rwstat)
{
	struct blkg_rwstat result = {};

	for (int i = 0; i < BLKG_RWSTAT_NR; i++)
		atomic64_set(&result.aux_cnt[i], (long)counter_sum_positive(&rwstat->cpu_cnt[i]));
	return result;
}

// Adds only the read and write slots, because the sync and async slots count the same events a
// second time. With slots 3, 2, 4 and 1 the total is 5, not 10.
u64 blkg_rwstat_total(struct blkg_rwstat *rwstat)
{
	struct blkg_rwstat tmp = blkg_rwstat_read(rwstat);

	return (u64)atomic64_read(&tmp.aux_cnt[BLKG_RWSTAT_READ]) + (u64)atomic64_read(&tmp.aux_cnt[BLKG_RWSTAT_WRITE]);
}

void blkg_rwstat_reset(struct blkg_rwstat *rwstat)
{
	for (int i = 0; i < BLKG_RWSTAT_NR; i++) {
		percpu_counter_set(&rwstat->cpu_cnt[i], 0);
		atomic64_set(&rwstat->aux_cnt[i], 0);
	}
}

// Folds both the live counts and the aux counts of the source into the target's aux counts. Taking
// both matters for deeper trees: what a grandchild once handed to its parent moves up again when
// that parent goes.
void blkg_rwstat_add_aux(struct blkg_rwstat *to, struct blkg_rwstat *from)
{
	struct blkg_rwstat v = blkg_rwstat_read(from);

	for (int i = 0; i < BLKG_RWSTAT_NR; i++)
		atomic64_add(atomic64_read(&v.aux_cnt[i]) + atomic64_read(&from->aux_cnt[i]), &to->aux_cnt[i]);
}

int blkg_stat_init(struct blkg_stat *stat, gfp_t gfp)
{
	int ret = percpu_counter_init(&stat->cpu_cnt, 0, gfp);

	if (ret)
		return ret;
	atomic64_set(&stat->aux_cnt, 0);
	return 0;
}

void blkg_stat_exit(struct blkg_stat *stat) { percpu_counter_destroy(&stat->cpu_cnt); }

// The addition stays in the CPU's local part until it reaches the batch size, so the shared
// counter is rarely touched. Readers here use the exact sum over all CPUs, so the batch does not
// make them miss anything.
void blkg_stat_add(struct blkg_stat *stat, u64 val)
{
	__percpu_counter_add(&stat->cpu_cnt, (s64)val, BLKG_STAT_CPU_BATCH);
}

u64 blkg_stat_read(struct blkg_stat *stat) { return counter_sum_positive(&stat->cpu_cnt); }

void blkg_stat_reset(struct blkg_stat *stat)
{
	percpu_counter_set(&stat->cpu_cnt, 0);
	atomic64_set(&stat->aux_cnt, 0);
}

void blkg_stat_add_aux(struct blkg_stat *to, struct blkg_stat *from)
{
	atomic64_add((long)(blkg_stat_read(from) + (u64)atomic64_read(&from->aux_cnt)), &to->aux_cnt);
}

/* ---------------------------------------------------------- blkg lookup */

bool blkcg_policy_enabled(struct request_queue *q, const struct blkcg_policy *pol)
{
	// A null policy counts as disabled, which lets blkg_alloc pass empty slots straight in.
	return pol && blkcg_policy_enabled_bit(q, pol->plid);
}

// Looks the blkg up by queue id in the group's radix tree, and returns null if the entry belongs
// to a different queue. The caller needs RCU or the queue lock to keep the result alive.
struct blkcg_gq *blkg_lookup_slowpath(struct blkcg *blkcg, struct request_queue *q, bool update_hint)
{
	auto *blkg = (struct blkcg_gq *)radix_tree_lookup(&blkcg->blkg_tree, (unsigned long)q->id);

	if (blkg && blkg->q == q) {
		// The hint is written only under the queue lock. blkg_destroy relies on this: it clears
		// the hint under the same lock, so no lookup can put a dying blkg back afterwards.
		if (update_hint) {
			lockdep_assert_held(q->queue_lock);
			rcu_assign_pointer(blkcg->blkg_hint, blkg);
		}
		return blkg;
	}
	return nullptr;
}
EXPORT_SYMBOL_GPL(blkg_lookup_slowpath);

// Frees a blkg and what hangs off it, also one that blkg_alloc left half filled, since the record
// starts zeroed and empty slots are skipped. It does not drop the css or parent references; that
// is up to blkg_release_work or the error path of blkg_create.
void blkg_free(struct blkcg_gq *blkg)
{
	if (!blkg)
		return;
	// The free function is found through the policy slot, so a policy must stay registered for as
	// long as any blkg still carries its data.
	for (int i = 0; i < BLKCG_MAX_POLS; i++)
		if (blkg->pd[i])
			blkcg_policy[i]->pd_free_fn(blkg->pd[i]);
	if (blkg->blkcg != &blkcg_root)
		blk_exit_rl(&blkg->rl);
	blkg_rwstat_exit(&blkg->stat_ios);
	blkg_rwstat_exit(&blkg->stat_bytes);
	if (blkg->wb_congested)
		wb_congested_put(blkg->wb_congested);
	kfree(blkg);
}

void __blkg_release_rcu(struct callback_head *rcu)
{
	blkg_release_work(container_of(rcu, struct blkcg_gq, callback_head));
}
EXPORT_SYMBOL_GPL(__blkg_release_rcu);

} // extern "C"

namespace {

// Builds a blkg that nobody else can see yet, with data for each policy enabled on the queue. It
// takes no reference on the group and sets no parent; blkg_create does both. Returns null on
// failure with everything undone.
struct blkcg_gq *blkg_alloc(struct blkcg *blkcg, struct request_queue *q, gfp_t gfp)
{
	auto *blkg = (struct blkcg_gq *)kzalloc_node(sizeof(struct blkcg_gq), gfp, q->node);

	if (!blkg)
		return nullptr;
	// Until both counter sets exist the undoing is done by hand, because blkg_free would destroy
	// both of them.
	if (blkg_rwstat_init(&blkg->stat_bytes, gfp)) {
		kfree(blkg);
		return nullptr;
	}
	if (blkg_rwstat_init(&blkg->stat_ios, gfp)) {
		blkg_rwstat_exit(&blkg->stat_bytes);
		kfree(blkg);
		return nullptr;
	}
	blkg->q = q;
	INIT_LIST_HEAD(&blkg->q_node);
	INIT_HLIST_NODE(&blkg->blkcg_node);
	blkg->blkcg = blkcg;
	// This first reference belongs to the blkg being linked in. blkg_destroy drops it, as does
	// blkg_create when the insertion fails.
	atomic_set(&blkg->refcnt, 1);
	/* The root group allocates from the queue's own list. */
	if (blkcg != &blkcg_root) {
		if (blk_init_rl(&blkg->rl, q, gfp)) {
			blkg_free(blkg);
			return nullptr;
		}
		blkg->rl.blkg = blkg;
	}
	for (int i = 0; i < BLKCG_MAX_POLS; i++) {
		struct blkcg_policy *pol = blkcg_policy[i];
		struct blkg_policy_data *pd;

		if (!blkcg_policy_enabled(q, pol))
			continue;
		pd = pol->pd_alloc_fn(gfp, q->node);
		if (!pd) {
			blkg_free(blkg);
			return nullptr;
		}
		blkg->pd[i] = pd;
		pd->blkg = blkg;
		pd->plid = i;
	}
	return blkg;
}

// Links a blkg for the group and queue into the radix tree and both lists. The caller holds the
// queue lock and has made sure that the parent group already has its blkg here. A new_blkg passed
// in is consumed in every case, also on failure; with null one is allocated without sleeping.
// Returns an error pointer, never null.
struct blkcg_gq *blkg_create(struct blkcg *blkcg, struct request_queue *q, struct blkcg_gq *new_blkg)
{
	struct blkcg_gq *blkg;
	int ret;

	lockdep_assert_held(q->queue_lock);
	// A group that has gone offline gets no new blkgs, since blkcg_css_offline empties its list
	// just once. The reference taken here is held for the life of the blkg and dropped in
	// blkg_release_work.
	if (!css_tryget_online(&blkcg->css)) {
		ret = -ENODEV;
		goto err_free_blkg;
	}
	if (!new_blkg) {
		new_blkg = blkg_alloc(blkcg, q, GFP_NOWAIT | __GFP_NOWARN);
		if (unlikely(!new_blkg)) {
			ret = -ENOMEM;
			goto err_put_css;
		}
	}
	blkg = new_blkg;
	/* The device's congestion record of this group, shared with its writeback contexts. */
	blkg->wb_congested = wb_congested_get_create(q->backing_dev_info, blkcg->css.id, GFP_NOWAIT | __GFP_NOWARN);
	if (unlikely(!blkg->wb_congested)) {
		ret = -ENOMEM;
		goto err_put_css;
	}
	if (blkcg_parent(blkcg)) {
		blkg->parent = __blkg_lookup(blkcg_parent(blkcg), q, false);
		if (WARN_ON_ONCE(!blkg->parent)) {
			ret = -ENODEV;
			goto err_put_css;
		}
		// The child pins its parent, so the parent pointer stays valid through blkg_destroy and
		// until the child's own release, even if the parent was destroyed first.
		blkg_get(blkg->parent);
	}
	// Policy data is initialised before the blkg is inserted, because lockless lookups can find it
	// from that moment on. The online callbacks further down run after linking, under the group's
	// lock.
	for (int i = 0; i < BLKCG_MAX_POLS; i++) {
		struct blkcg_policy *pol = blkcg_policy[i];

		if (blkg->pd[i] && pol->pd_init_fn)
			pol->pd_init_fn(blkg->pd[i]);
	}
	spin_lock(&blkcg->lock);
	ret = radix_tree_insert(&blkcg->blkg_tree, (unsigned long)q->id, blkg);
	if (likely(!ret)) {
		hlist_add_head_rcu(&blkg->blkcg_node, &blkcg->blkg_list);
		list_add(&blkg->q_node, &q->blkg_list);
		for (int i = 0; i < BLKCG_MAX_POLS; i++) {
			struct blkcg_policy *pol = blkcg_policy[i];

			if (blkg->pd[i] && pol->pd_online_fn)
				pol->pd_online_fn(blkg->pd[i]);
		}
	}
	blkg->online = true;
	spin_unlock(&blkcg->lock);
	if (likely(!ret))
		return blkg;
	/* The release path drops the css and parent references with the record. */
	blkg_put(blkg);
	return (struct blkcg_gq *)ERR_PTR(ret);

err_put_css:
	css_put(&blkcg->css);
err_free_blkg:
	if (new_blkg && new_blkg->parent) {
		blkg_put(new_blkg->parent);
		new_blkg->parent = nullptr;
	}
	blkg_free(new_blkg);
	return (struct blkcg_gq *)ERR_PTR(ret);
}

// Takes a blkg out of every place a lookup could find it and drops the linking reference. Others
// may still hold references, so the memory can outlive this call. Needs the queue lock and then
// the group's lock.
void blkg_destroy(struct blkcg_gq *blkg)
{
	struct blkcg *blkcg = blkg->blkcg;
	struct blkcg_gq *parent = blkg->parent;

	lockdep_assert_held(blkg->q->queue_lock);
	lockdep_assert_held(&blkcg->lock);
	WARN_ON_ONCE(list_empty(&blkg->q_node));
	WARN_ON_ONCE(hlist_unhashed(&blkg->blkcg_node));
	// Policies go offline first, while the blkg is still linked and its parent still reachable.
	for (int i = 0; i < BLKCG_MAX_POLS; i++) {
		struct blkcg_policy *pol = blkcg_policy[i];

		if (blkg->pd[i] && pol->pd_offline_fn)
			pol->pd_offline_fn(blkg->pd[i]);
	}
	/* The parent's recursive sums keep what this group did. */
	if (parent) {
		blkg_rwstat_add_aux(&parent->stat_bytes, &blkg->stat_bytes);
		blkg_rwstat_add_aux(&parent->stat_ios, &blkg->stat_ios);
	}
	// The counts were moved to the parent just above, under the queue lock that the recursive sums
	// also need. A sum therefore sees them either here or in the parent, never in both.
	blkg->online = false;
	radix_tree_delete(&blkcg->blkg_tree, (unsigned long)blkg->q->id);
	list_del_init(&blkg->q_node);
	hlist_del_init_rcu(&blkg->blkcg_node);
	// Without this the group's hint would keep pointing at a blkg that is freed after its grace
	// period.
	if (rcu_access_pointer(blkcg->blkg_hint) == blkg)
		rcu_assign_pointer(blkcg->blkg_hint, nullptr);
	blkg_put(blkg);
}

// Empties the queue's list, taking each group's lock inside the queue lock, which is the order
// used throughout. The walk remembers the next entry because blkg_destroy unlinks the current one.
void blkg_destroy_all(struct request_queue *q)
{
	struct blkcg_gq *blkg, *n;

	lockdep_assert_held(q->queue_lock);
	list_for_each_entry_safe(blkg, n, &q->blkg_list, q_node) {
		struct blkcg *blkcg = blkg->blkcg;

		spin_lock(&blkcg->lock);
		blkg_destroy(blkg);
		spin_unlock(&blkcg->lock);
	}
	// A null root_blkg is what blkcg_drain_queue and blkcg_exit_queue read as a queue with no
	// groups left.
	q->root_blkg = nullptr;
	q->root_rl.blkg = nullptr;
}

} // namespace

extern "C" {

// Returns the blkg of the group on this queue, creating it and any missing ancestors. The result
// is valid while the caller holds the queue lock. Failures come back as error pointers, so callers
// test with IS_ERR and not for null.
struct blkcg_gq *blkg_lookup_create(struct blkcg *blkcg, struct request_queue *q)
{
	struct blkcg_gq *blkg;

	lockdep_assert_held(q->queue_lock);
	// No blkgs are made while the queue is bypassed, which keeps the set stable while a policy is
	// switched. A dying queue gives -ENODEV for good, any other bypass -EBUSY, which
	// blkg_conf_prep turns into a retry.
	if (unlikely(blk_queue_bypass(q)))
		return (struct blkcg_gq *)ERR_PTR(blk_queue_dying(q) ? -ENODEV : -EBUSY);
	blkg = __blkg_lookup(blkcg, q, true);
	if (blkg)
		return blkg;
	/* Ancestors first, so that every new blkg finds its parent's. */
	for (;;) {
		// Each round climbs to the topmost group lacking a blkg and creates that one. For root/A/B
		// with only the root present, a call for B first stops at A and creates it, then the
		// second round finds A and creates B, which ends the loop. A failure on any level ends it
		// too.
		struct blkcg *pos = blkcg;
		struct blkcg *parent = blkcg_parent(blkcg);

		while (parent && !__blkg_lookup(parent, q, false)) {
			pos = parent;
			parent = blkcg_parent(parent);
		}
		blkg = blkg_create(pos, q, nullptr);
		if (pos == blkcg || IS_ERR(blkg))
			return blkg;
	}
}
EXPORT_SYMBOL_GPL(blkg_lookup_create);

/* -------------------------------------------------------------- policies */

int blkcg_policy_register(struct blkcg_policy *pol)
{
	struct blkcg *blkcg;
	int i, ret;

	MutexGuard reg(blkcg_pol_register_mutex);
	mutex_lock(&blkcg_pol_mutex);
	ret = -ENOSPC;
	for (i = 0; i < BLKCG_MAX_POLS; i++)
		if (!blkcg_policy[i])
			break;
	if (i >= BLKCG_MAX_POLS)
		goto err_unlock;
	pol->plid = i;
	blkcg_policy[pol->plid] = pol;
	if (pol->cpd_alloc_fn) {
		list_for_each_entry(blkcg, &all_blkcgs, all_blkcgs_node) {
			struct blkcg_policy_data *cpd = pol->cpd_alloc_fn(GFP_KERNEL);

			if (!cpd)
				goto err_free_cpds;
			blkcg->cpd[pol->plid] = cpd;
			cpd->blkcg = blkcg;
			cpd->plid = pol->plid;
			pol->cpd_init_fn(cpd);
		}
	}
	// Released before the files are added, since the cgroup core takes its own lock there and
	// calls blkcg_css_alloc with that lock held. The outer mutex still keeps other registrations
	// out.
	mutex_unlock(&blkcg_pol_mutex);
	if (pol->dfl_cftypes)
		WARN_ON(cgroup_add_dfl_cftypes(&io_cgrp_subsys, pol->dfl_cftypes));
	if (pol->legacy_cftypes)
		WARN_ON(cgroup_add_legacy_cftypes(&io_cgrp_subsys, pol->legacy_cftypes));
	return 0;

err_free_cpds:
	list_for_each_entry(blkcg, &all_blkcgs, all_blkcgs_node) {
		if (blkcg->cpd[pol->plid]) {
			pol->cpd_free_fn(blkcg->cpd[pol->plid]);
			blkcg->cpd[pol->plid] = nullptr;
		}
	}
	blkcg_policy[pol->plid] = nullptr;
err_unlock:
	mutex_unlock(&blkcg_pol_mutex);
	return ret;
}
EXPORT_SYMBOL_GPL(blkcg_policy_register);

// Undoes a registration in reverse: files first, so that nobody reaches the per-group data through
// them, then the data, then the slot.
void blkcg_policy_unregister(struct blkcg_policy *pol)
{
	struct blkcg *blkcg;

	MutexGuard reg(blkcg_pol_register_mutex);
	// Catches a policy that was never registered or already removed, whose plid would otherwise
	// empty a slot belonging to another policy.
	if (WARN_ON(pol->plid < 0 || pol->plid >= BLKCG_MAX_POLS || blkcg_policy[pol->plid] != pol))
		return;
	if (pol->dfl_cftypes)
		cgroup_rm_cftypes(pol->dfl_cftypes);
	if (pol->legacy_cftypes)
		cgroup_rm_cftypes(pol->legacy_cftypes);
	MutexGuard guard(blkcg_pol_mutex);
	if (pol->cpd_alloc_fn) {
		list_for_each_entry(blkcg, &all_blkcgs, all_blkcgs_node) {
			if (blkcg->cpd[pol->plid]) {
				pol->cpd_free_fn(blkcg->cpd[pol->plid]);
				blkcg->cpd[pol->plid] = nullptr;
			}
		}
	}
	blkcg_policy[pol->plid] = nullptr;
}
EXPORT_SYMBOL_GPL(blkcg_policy_unregister);

// Enables a policy on one queue by giving every blkg there its policy data. The queue is in bypass
// throughout, so blkg_lookup_create adds no blkgs when the lock is dropped in between. Returns 0
// at once if the policy is already on.
int blkcg_activate_policy(struct request_queue *q, const struct blkcg_policy *pol)
{
	struct blkg_policy_data *pd_prealloc = nullptr;
	struct blkcg_gq *blkg;

	if (blkcg_policy_enabled(q, pol))
		return 0;
	blk_queue_bypass_start(q);
pd_prealloc:
	// One spare is allocated where sleeping is allowed, to be used when an allocation under the
	// queue lock fails.
	if (!pd_prealloc) {
		pd_prealloc = pol->pd_alloc_fn(GFP_KERNEL, q->node);
		if (!pd_prealloc) {
			/*
			 * The policy stays off here: what the groups were given
			 * so far goes, or it would outlive the policy's slot.
			 */
			spin_lock_irq(q->queue_lock);
			list_for_each_entry(blkg, &q->blkg_list, q_node) {
				spin_lock(&blkg->blkcg->lock);
				if (blkg->pd[pol->plid]) {
					pol->pd_free_fn(blkg->pd[pol->plid]);
					blkg->pd[pol->plid] = nullptr;
				}
				spin_unlock(&blkg->blkcg->lock);
			}
			spin_unlock_irq(q->queue_lock);
			blk_queue_bypass_end(q);
			return -ENOMEM;
		}
	}
	spin_lock_irq(q->queue_lock);
	list_for_each_entry(blkg, &q->blkg_list, q_node) {
		struct blkg_policy_data *pd;

		// The walk starts from the beginning after each refill, so blkgs served earlier are passed
		// over. Say the allocation under the lock fails for B and C of A, B and C: B takes the
		// spare, C finds none, the lock is dropped for a new spare, and the second walk skips A
		// and B and gives it to C.
		if (blkg->pd[pol->plid])
			continue;
		pd = pol->pd_alloc_fn(GFP_NOWAIT | __GFP_NOWARN, q->node);
		if (!pd) {
			pd = pd_prealloc;
			pd_prealloc = nullptr;
		}
		if (!pd) {
			spin_unlock_irq(q->queue_lock);
			goto pd_prealloc;
		}
		blkg->pd[pol->plid] = pd;
		pd->blkg = blkg;
		pd->plid = pol->plid;
		if (pol->pd_init_fn)
			pol->pd_init_fn(pd);
	}
	// Set only once every blkg on the queue has its data. blkcg_print_blkgs depends on this: it
	// checks the bit and then passes the data on without a null test.
	__set_bit(pol->plid, &q->blkcg_pols);
	spin_unlock_irq(q->queue_lock);
	blk_queue_bypass_end(q);
	// The spare is left over whenever the allocations under the lock were enough.
	if (pd_prealloc)
		pol->pd_free_fn(pd_prealloc);
	return 0;
}
EXPORT_SYMBOL_GPL(blkcg_activate_policy);

// The reverse of blkcg_activate_policy. The data is freed at once rather than after a grace
// period, with the queue in bypass and its lock held.
void blkcg_deactivate_policy(struct request_queue *q, const struct blkcg_policy *pol)
{
	struct blkcg_gq *blkg;

	if (!blkcg_policy_enabled(q, pol))
		return;
	blk_queue_bypass_start(q);
	spin_lock_irq(q->queue_lock);
	// Cleared before the data goes, so the bit never promises data that has already been freed.
	__clear_bit(pol->plid, &q->blkcg_pols);
	list_for_each_entry(blkg, &q->blkg_list, q_node) {
		spin_lock(&blkg->blkcg->lock);
		if (blkg->pd[pol->plid]) {
			if (pol->pd_offline_fn)
				pol->pd_offline_fn(blkg->pd[pol->plid]);
			pol->pd_free_fn(blkg->pd[pol->plid]);
			blkg->pd[pol->plid] = nullptr;
		}
		spin_unlock(&blkg->blkcg->lock);
	}
	spin_unlock_irq(q->queue_lock);
	blk_queue_bypass_end(q);
}
EXPORT_SYMBOL_GPL(blkcg_deactivate_policy);

/* ----------------------------------------------------------- queue hooks */

int blkcg_init_queue(struct request_queue *q)
{
	struct blkcg_gq *new_blkg, *blkg;
	bool preloaded;
	int ret;

	INIT_LIST_HEAD(&q->blkg_list);
	// Allocated ahead of the queue lock, where sleeping is still possible.
	new_blkg = blkg_alloc(&blkcg_root, q, GFP_KERNEL);
	if (!new_blkg)
		return -ENOMEM;
	// Preloading sets tree nodes aside for the insertion under the spinlock. On success it leaves
	// preemption disabled until radix_tree_preload_end, which is why that is called only if the
	// preload worked. After a failed preload the insertion is still tried.
	preloaded = !radix_tree_preload(GFP_KERNEL);
	rcu_read_lock();
	spin_lock_irq(q->queue_lock);
	blkg = blkg_create(&blkcg_root, q, new_blkg);
	spin_unlock_irq(q->queue_lock);
	rcu_read_unlock();
	if (preloaded)
		radix_tree_preload_end();
	// blkg_create has already freed new_blkg when it fails, so nothing is left to release here.
	if (IS_ERR(blkg))
		return (int)PTR_ERR(blkg);
	q->root_blkg = blkg;
	q->root_rl.blkg = blkg;
	ret = blk_throtl_init(q);
	if (ret) {
		spin_lock_irq(q->queue_lock);
		blkg_destroy_all(q);
		spin_unlock_irq(q->queue_lock);
	}
	return ret;
}

// Writes the group's cgroup path into buf and returns what kernfs returns, or -ENOENT when there
// is no cgroup node. On an error buf is made an empty string, provided it has room for one byte.
int blkg_path(const struct blkcg_gq *blkg, char *buf, size_t buflen)
{
	const struct cgroup *cgrp = blkg && blkg->blkcg ? blkg->blkcg->css.cgroup : nullptr;
	const int ret = cgrp && cgrp->kn ? kernfs_path_from_node(cgrp->kn, nullptr, buf, buflen) : -ENOENT;

	if (ret < 0 && buflen)
		buf[0] = '\0';
	return ret;
}

void blkcg_drain_queue(struct request_queue *q)
{
	lockdep_assert_held(q->queue_lock);
	if (!q->root_blkg)
		return;
	blk_throtl_drain(q);
}

// The throttling timers are stopped in the same locked section that destroys the blkgs, so none is
// left to run for a group that is gone. The throttling data itself goes last, after the queue lock
// is released. Does nothing for a queue that has neither a root blkg nor throttling data.
void blkcg_exit_queue(struct request_queue *q)
{
	if (!q->root_blkg && !q->td)
		return;
	spin_lock_irq(q->queue_lock);
	if (q->td)
		blk_throtl_stop_timers_locked(q);
	blkg_destroy_all(q);
	spin_unlock_irq(q->queue_lock);
	if (q->td)
		blk_throtl_exit(q);
}

/* --------------------------------------------------------- issue check */

/*
 * The context is held by its plain count only: an active reference would
 * keep a finished task's scheduler queues alive for as long as the bio.
 * The css is always stored: a group going offline refuses a reference
 * only while its tasks move on, and the retry finds the one they move to.
 * Without it a second call would find no css and take the context again.
 */
int bio_associate_current(struct bio *bio)
{
	if (bio->bi_css)
		return -EBUSY;
	struct io_context *ioc = current->io_context;
	if (!ioc)
		return -ENOENT;
	WARN_ON_ONCE(atomic_long_read(&ioc->refcount) <= 0);
	atomic_long_add(1, &ioc->refcount);
	bio->bi_ioc = ioc;
	bio->bi_css = task_get_css(current, io_cgrp_id);
	return 0;
}
EXPORT_SYMBOL_GPL(bio_associate_current);

// The group charged for a bio: the one attached to it, else the current task's, else the root. In
// the task case no reference is taken, so the caller must be in an RCU section for the result to
// stay valid, as blk_get_rl is.
struct blkcg *bio_blkcg(struct bio *bio)
{
	if (bio && bio->bi_css)
		return css_to_blkcg(bio->bi_css);
	struct cgroup_subsys_state *css = task_css(current, io_cgrp_id);
	return css ? css_to_blkcg(css) : &blkcg_root;
}
EXPORT_SYMBOL_GPL(bio_blkcg);

// The bio gets its own css reference. A bio that already has a group keeps it and the caller sees
// -EBUSY, so no reference is overwritten and lost.
int bio_associate_blkcg(struct bio *bio, struct cgroup_subsys_state *blkcg_css)
{
	if (bio->bi_css)
		return -EBUSY;
	css_get(blkcg_css);
	bio->bi_css = blkcg_css;
	return 0;
}
EXPORT_SYMBOL_GPL(bio_associate_blkcg);

// Copies only the group, with a reference of its own, and not the io context. A source without a
// group leaves the target untouched.
void bio_clone_blkcg_association(struct bio *dst, struct bio *src)
{
	if (WARN_ON_ONCE(dst->bi_css) || !src->bi_css)
		return;
	css_get(src->bi_css);
	dst->bi_css = src->bi_css;
}
EXPORT_SYMBOL_GPL(bio_clone_blkcg_association);

// Picks the request list for a bio's group. For any group but the root, the blkg is pinned so that
// the list inside it stays in place until blk_put_rl. If the group has no blkg on this queue yet,
// the root's list is used instead and nothing is created.
struct request_list *blk_get_rl(struct request_queue *q, struct bio *bio)
{
	struct blkcg_gq *blkg;

	rcu_read_lock();
	struct blkcg *blkcg = bio_blkcg(bio);
	if (blkcg == &blkcg_root)
		goto root_rl;
	blkg = blkg_lookup(blkcg, q);
	if (unlikely(!blkg))
		goto root_rl;
	blkg_get(blkg);
	rcu_read_unlock();
	return &blkg->rl;
root_rl:
	rcu_read_unlock();
	return &q->root_rl;
}

void blk_put_rl(struct request_list *rl)
{
	// The root's list was handed out without a reference, so none is dropped for it.
	if (rl->blkg && rl->blkg->blkcg != &blkcg_root)
		blkg_put(rl->blkg);
}

void bio_disassociate_task(struct bio *bio)
{
	bio_disassociate_task_inline(bio);
}

bool blkcg_bio_issue_check(struct request_queue *q, struct bio *bio)
{
	return blkcg_bio_issue_check_inline(q, bio);
}

/* ------------------------------------------------------ recursive sums */

u64 blkg_stat_recursive_sum(struct blkcg_gq *blkg, struct blkcg_policy *pol, int off)
{
	struct cgroup_subsys_state *pos_css;
	u64 sum = 0;

	lockdep_assert_held(blkg->q->queue_lock);
	rcu_read_lock();
	css_for_each_descendant_pre(pos_css, &blkg->blkcg->css) {
		struct blkcg *pos = css_to_blkcg(pos_css);
		struct blkcg_gq *pos_blkg = __blkg_lookup(pos, blkg->q, false);
		struct blkg_stat *stat;

		// Groups that never did io on this queue may have no blkg. Those not online are left out
		// because blkg_destroy has already moved their counts to the parent.
		if (!pos_blkg || !pos_blkg->online)
			continue;
		if (pol) {
			if (!pos_blkg->pd[pol->plid])
				continue;
			stat = (struct blkg_stat *)((char *)blkg_to_pd(pos_blkg, pol) + off);
		} else {
			stat = (struct blkg_stat *)((char *)pos_blkg + off);
		}
		sum += blkg_stat_read(stat) + (u64)atomic64_read(&stat->aux_cnt);
	}
	rcu_read_unlock();
	return sum;
}
EXPORT_SYMBOL_GPL(blkg_stat_recursive_sum);

// The same walk as blkg_stat_recursive_sum, done for each slot. The result holds its sums in the
// aux slots only, which is where __blkg_prfill_rwstat reads them.
struct blkg_rwstat blkg_rwstat_recursive_sum(struct blkcg_gq *blkg, struct blkcg_policy *pol, int off)
{
	struct cgroup_subsys_state *pos_css;
	struct blkg_rwstat sum = {};

	lockdep_assert_held(blkg->q->queue_lock);
	rcu_read_lock();
	css_for_each_descendant_pre(pos_css, &blkg->blkcg->css) {
		struct blkcg *pos = css_to_blkcg(pos_css);
		struct blkcg_gq *pos_blkg = __blkg_lookup(pos, blkg->q, false);
		struct blkg_rwstat *rwstat;

		if (!pos_blkg || !pos_blkg->online)
			continue;
		if (pol) {
			if (!pos_blkg->pd[pol->plid])
				continue;
			rwstat = (struct blkg_rwstat *)((char *)blkg_to_pd(pos_blkg, pol) + off);
		} else {
			rwstat = (struct blkg_rwstat *)((char *)pos_blkg + off);
		}
		for (int i = 0; i < BLKG_RWSTAT_NR; i++)
			atomic64_add((long)(counter_sum_positive(&rwstat->cpu_cnt[i]) +
					    (u64)atomic64_read(&rwstat->aux_cnt[i])),
				     &sum.aux_cnt[i]);
	}
	rcu_read_unlock();
	return sum;
}
EXPORT_SYMBOL_GPL(blkg_rwstat_recursive_sum);

/* ------------------------------------------------------------- printing */

const char *blkg_dev_name(struct blkcg_gq *blkg)
{
	struct backing_dev_info *bdi = blkg->q->backing_dev_info;

	return bdi && bdi->dev ? dev_name(bdi->dev) : nullptr;
}
EXPORT_SYMBOL_GPL(blkg_dev_name);

// Calls prfill for each of the group's blkgs whose queue has the policy enabled, and adds up the
// return values for the optional total line. The queue lock is held around each call, which the
// recursive prfill functions require.
void blkcg_print_blkgs(struct seq_file *sf, struct blkcg *blkcg,
		       u64 (*prfill)(struct seq_file *, struct blkg_policy_data *, int),
		       const struct blkcg_policy *pol, int data, bool show_total)
{
	struct blkcg_gq *blkg;
	u64 total = 0;

	rcu_read_lock();
	hlist_for_each_entry_rcu(blkg, &blkcg->blkg_list, blkcg_node) {
		spin_lock_irq(blkg->q->queue_lock);
		if (blkcg_policy_enabled(blkg->q, pol))
			total += prfill(sf, blkg->pd[pol->plid], data);
		spin_unlock_irq(blkg->q->queue_lock);
	}
	rcu_read_unlock();
	if (show_total)
		seq_printf(sf, "Total %llu\n", (unsigned long long)total);
}
EXPORT_SYMBOL_GPL(blkcg_print_blkgs);

u64 __blkg_prfill_u64(struct seq_file *sf, struct blkg_policy_data *pd, u64 v)
{
	const char *dname = blkg_dev_name(pd->blkg);

	if (!dname)
		return 0;
	seq_printf(sf, "%s %llu\n", dname, (unsigned long long)v);
	return v;
}
EXPORT_SYMBOL_GPL(__blkg_prfill_u64);

// Prints a snapshot, one line per slot and then a total of reads and writes. The names must stay
// in the order of the slot indexes. The values come from the aux slots, so a live counter set has
// to go through blkg_rwstat_read first.
u64 __blkg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, const struct blkg_rwstat *rwstat)
{
	static const char *const rwstr[] = { "Read", "Write", "Sync", "Async" };
	const char *dname = blkg_dev_name(pd->blkg);
	u64 v;

	if (!dname)
		return 0;
	for (int i = 0; i < BLKG_RWSTAT_NR; i++)
		seq_printf(sf, "%s %s %llu\n", dname, rwstr[i], (unsigned long long)atomic64_read(&rwstat->aux_cnt[i]));
	v = (u64)atomic64_read(&rwstat->aux_cnt[BLKG_RWSTAT_READ]) +
	    (u64)atomic64_read(&rwstat->aux_cnt[BLKG_RWSTAT_WRITE]);
	seq_printf(sf, "%s Total %llu\n", dname, (unsigned long long)v);
	return v;
}
EXPORT_SYMBOL_GPL(__blkg_prfill_rwstat);

u64 blkg_prfill_stat(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	return __blkg_prfill_u64(sf, pd, blkg_stat_read((struct blkg_stat *)((char *)pd + off)));
}
EXPORT_SYMBOL_GPL(blkg_prfill_stat);

u64 blkg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	struct blkg_rwstat rwstat = blkg_rwstat_read((struct blkg_rwstat *)((char *)pd + off));

	return __blkg_prfill_rwstat(sf, pd, &rwstat);
}
EXPORT_SYMBOL_GPL(blkg_prfill_rwstat);

// Here off counts from the start of the blkg, not from the policy's data as in blkg_prfill_rwstat,
// because the byte and io counts belong to the blkg and are shared by all policies.
u64 blkg_prfill_rwstat_field(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	struct blkg_rwstat rwstat = blkg_rwstat_read((struct blkg_rwstat *)((char *)pd->blkg + off));

	return __blkg_prfill_rwstat(sf, pd, &rwstat);
}
EXPORT_SYMBOL_GPL(blkg_prfill_rwstat_field);

u64 blkg_prfill_rwstat_field_recursive(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
	struct blkg_rwstat rwstat = blkg_rwstat_recursive_sum(pd->blkg, nullptr, off);

	return __blkg_prfill_rwstat(sf, pd, &rwstat);
}
EXPORT_SYMBOL_GPL(blkg_prfill_rwstat_field_recursive);

// For a cgroup file the seq_file's private pointer is the open kernfs file, from which both the
// group and the cftype can be reached.
struct cgroup_subsys_state *seq_css(struct seq_file *sf)
{
	return of_css((struct kernfs_open_file *)sf->private_);
}

struct cftype *of_cft(struct kernfs_open_file *of) { return (struct cftype *)of->kn->priv; }

struct cftype *seq_cft(struct seq_file *sf) { return of_cft((struct kernfs_open_file *)sf->private_); }

// The cftype's private pointer names the policy. It only selects which queues are listed; the
// counts printed are those of the blkg itself.
int blkg_print_stat_bytes(struct seq_file *sf, void *v)
{
	blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), blkg_prfill_rwstat_field,
			  (struct blkcg_policy *)seq_cft(sf)->private_, offsetof(struct blkcg_gq, stat_bytes), true);
	return 0;
}
EXPORT_SYMBOL_GPL(blkg_print_stat_bytes);

int blkg_print_stat_ios(struct seq_file *sf, void *v)
{
	blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), blkg_prfill_rwstat_field,
			  (struct blkcg_policy *)seq_cft(sf)->private_, offsetof(struct blkcg_gq, stat_ios), true);
	return 0;
}
EXPORT_SYMBOL_GPL(blkg_print_stat_ios);

// Differs from blkg_print_stat_bytes in that each device's figures also cover the descendant
// groups.
int blkg_print_stat_bytes_recursive(struct seq_file *sf, void *v)
{
	blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), blkg_prfill_rwstat_field_recursive,
			  (struct blkcg_policy *)seq_cft(sf)->private_, offsetof(struct blkcg_gq, stat_bytes), true);
	return 0;
}
EXPORT_SYMBOL_GPL(blkg_print_stat_bytes_recursive);

int blkg_print_stat_ios_recursive(struct seq_file *sf, void *v)
{
	blkcg_print_blkgs(sf, css_to_blkcg(seq_css(sf)), blkg_prfill_rwstat_field_recursive,
			  (struct blkcg_policy *)seq_cft(sf)->private_, offsetof(struct blkcg_gq, stat_ios), true);
	return 0;
}
EXPORT_SYMBOL_GPL(blkg_print_stat_ios_recursive);

/* ------------------------------------------------- configuration writes */

/*
 * One number of a configuration line, read as "%u" and "%llu" read it
 * (blanks before it skipped, digits only) in base (0: by its prefix, as
 * simple_strtoull reads it), up to where its digits end. A value past 64
 * bits stays too large (~0) instead of wrapping round to the smaller one
 * its low bits make: another device's number, a weight in range, a tiny
 * rate. Null when there is no digit.
 */
const char *blkg_conf_number(const char *s, unsigned int base, unsigned long long *v)
{
	// The prefix handling may move the pointer and change the base, so both results are used for
	// the digits that follow.
	s = _parse_integer_fixup_radix(skip_spaces(s), &base);
	const unsigned int rv = _parse_integer(s, base, v);
	// The parser returns the number of digits with an overflow flag mixed in, so the flag has to
	// be masked off before the count is used to advance the pointer.
	const unsigned int n = rv & ~PARSE_OVERFLOW_BIT;

	if (!n)
		return nullptr;
	if (rv & PARSE_OVERFLOW_BIT)
		*v = ~0ULL;
	return s + n;
}

// Parses "major:minor value" and finds or creates the group's blkg on that disk. For "8:16
// 1048576" the device is 8:16 and ctx->body points at "1048576". On success it returns with RCU
// and the queue lock held and the disk referenced, so the caller must not sleep and must call
// blkg_conf_finish. On failure nothing is held.
int blkg_conf_prep(struct blkcg *blkcg, const struct blkcg_policy *pol, char *input, struct blkg_conf_ctx *ctx)
{
	struct gendisk *disk;
	struct blkcg_gq *blkg;
	struct module *owner;
	unsigned long long major, minor;
	const char *key_end = blkg_conf_number(input, 10, &major);
	int part, ret;
	char *body;

	if (!key_end || *key_end != ':' || !(key_end = blkg_conf_number(key_end + 1, 10, &minor)))
		return -EINVAL;
	body = input + (key_end - input);
	// A blank must follow the minor number, so "8:16" on its own and "8:16x" are both rejected.
	if (!isspace(*body))
		return -EINVAL;
	body = skip_spaces(body);
	/* Numbers wider than their fields name no device: packed, they would name another one. */
	if (major > MAJOR(~(dev_t)0) || minor > MINORMASK)
		return -ENODEV;
	/* The disk and its driver's module stay referenced until blkg_conf_finish. */
	disk = get_gendisk(MKDEV((unsigned int)major, (unsigned int)minor), &part);
	if (!disk)
		return -ENODEV;
	// Read before put_disk, since the disk may be freed there and the module reference must still
	// be dropped afterwards.
	owner = disk->fops->owner;
	// Limits belong to whole disks, as a partition shares its disk's queue.
	if (part) {
		put_disk(disk);
		module_put(owner);
		return -ENODEV;
	}
	rcu_read_lock();
	spin_lock_irq(disk->queue->queue_lock);
	if (blkcg_policy_enabled(disk->queue, pol))
		blkg = blkg_lookup_create(blkcg, disk->queue);
	else
		blkg = (struct blkcg_gq *)ERR_PTR(-EOPNOTSUPP);
	if (IS_ERR(blkg)) {
		ret = (int)PTR_ERR(blkg);
		spin_unlock_irq(disk->queue->queue_lock);
		rcu_read_unlock();
		put_disk(disk);
		module_put(owner);
		/*
		 * A queue in bypass is between policy changes: try again
		 * shortly. The pending flag sends the return through the
		 * signal code, which starts the write over; without it the
		 * restart code would reach the writer as an error.
		 */
		if (ret == -EBUSY) {
			// Sleeping is possible here because the queue lock and the RCU section were left
			// above.
			msleep(10);
			set_tsk_thread_flag(current, TIF_SIGPENDING);
			ret = -ERESTARTNOINTR;
		}
		return ret;
	}
	ctx->disk = disk;
	ctx->blkg = blkg;
	ctx->body = body;
	return 0;
}
EXPORT_SYMBOL_GPL(blkg_conf_number);
EXPORT_SYMBOL_GPL(blkg_conf_prep);

// Releases what blkg_conf_prep left held, in reverse order. The module goes last because its code
// may still be needed while the disk is released.
void blkg_conf_finish(struct blkg_conf_ctx *ctx)
{
	spin_unlock_irq(ctx->disk->queue->queue_lock);
	rcu_read_unlock();
	struct module *owner = ctx->disk->fops->owner;
	put_disk(ctx->disk);
	module_put(owner);
}
EXPORT_SYMBOL_GPL(blkg_conf_finish);

} // extern "C"

/* ------------------------------------------------- the controller itself */

namespace {

// Prints one line per device with the bytes and ios of the group and its descendants. Both sums
// are taken in one hold of the queue lock, so no group can be destroyed between them. Devices with
// nothing but zeros are left out.
int blkcg_print_stat(struct seq_file *sf, void *v)
{
	struct blkcg *blkcg = css_to_blkcg(seq_css(sf));
	struct blkcg_gq *blkg;

	rcu_read_lock();
	hlist_for_each_entry_rcu(blkg, &blkcg->blkg_list, blkcg_node) {
		const char *dname = blkg_dev_name(blkg);
		struct blkg_rwstat rwstat;
		u64 rbytes, wbytes, rios, wios;

		if (!dname)
			continue;
		spin_lock_irq(blkg->q->queue_lock);
		rwstat = blkg_rwstat_recursive_sum(blkg, nullptr, offsetof(struct blkcg_gq, stat_bytes));
		rbytes = (u64)atomic64_read(&rwstat.aux_cnt[BLKG_RWSTAT_READ]);
		wbytes = (u64)atomic64_read(&rwstat.aux_cnt[BLKG_RWSTAT_WRITE]);
		rwstat = blkg_rwstat_recursive_sum(blkg, nullptr, offsetof(struct blkcg_gq, stat_ios));
		rios = (u64)atomic64_read(&rwstat.aux_cnt[BLKG_RWSTAT_READ]);
		wios = (u64)atomic64_read(&rwstat.aux_cnt[BLKG_RWSTAT_WRITE]);
		spin_unlock_irq(blkg->q->queue_lock);
		if (rbytes || wbytes || rios || wios)
			seq_printf(sf, "%s rbytes=%llu wbytes=%llu rios=%llu wios=%llu\n", dname,
				   (unsigned long long)rbytes, (unsigned long long)wbytes, (unsigned long long)rios,
				   (unsigned long long)wios);
	}
	rcu_read_unlock();
	return 0;
}

// Any written value resets the group's counters on all its devices; the number itself is not
// looked at. The mutex keeps the policy slots stable and the group's lock keeps the list stable.
// Descendants are not reset.
int blkcg_reset_stats(struct cgroup_subsys_state *css, struct cftype *cftype, u64 val)
{
	struct blkcg *blkcg = css_to_blkcg(css);
	struct blkcg_gq *blkg;

	MutexGuard pols(blkcg_pol_mutex);
	spin_lock_irq(&blkcg->lock);
	hlist_for_each_entry(blkg, &blkcg->blkg_list, blkcg_node) {
		blkg_rwstat_reset(&blkg->stat_bytes);
		blkg_rwstat_reset(&blkg->stat_ios);
		for (int i = 0; i < BLKCG_MAX_POLS; i++) {
			struct blkcg_policy *pol = blkcg_policy[i];

			if (blkg->pd[i] && pol->pd_reset_stats_fn)
				pol->pd_reset_stats_fn(blkg->pd[i]);
		}
	}
	spin_unlock_irq(&blkcg->lock);
	return 0;
}

struct cftype blkcg_files[] = {
	{ .name = "stat", .flags = CFTYPE_NOT_ON_ROOT, .seq_show = blkcg_print_stat },
	{},
};

struct cftype blkcg_legacy_files[] = {
	{ .name = "reset_stats", .write_u64 = blkcg_reset_stats },
	{},
};

// Sets up a new group, or the static root when there is no parent. The group joins all_blkcgs
// under the same mutex that filled in its policy data, so a policy registered at any time reaches
// it by one way or the other.
struct cgroup_subsys_state *blkcg_css_alloc(struct cgroup_subsys_state *parent_css)
{
	struct blkcg *blkcg;
	int i;

	MutexGuard guard(blkcg_pol_mutex);
	if (!parent_css) {
		blkcg = &blkcg_root;
	} else {
		blkcg = (struct blkcg *)kzalloc(sizeof(*blkcg), GFP_KERNEL);
		if (!blkcg)
			return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
	}
	for (i = 0; i < BLKCG_MAX_POLS; i++) {
		struct blkcg_policy *pol = blkcg_policy[i];
		struct blkcg_policy_data *cpd;

		if (!pol || !pol->cpd_alloc_fn)
			continue;
		if (blkcg->cpd[i])	/* the root keeps what registration gave it */
			continue;
		cpd = pol->cpd_alloc_fn(GFP_KERNEL);
		if (!cpd)
			goto free_pd_blkcg;
		blkcg->cpd[i] = cpd;
		cpd->blkcg = blkcg;
		cpd->plid = i;
		if (pol->cpd_init_fn)
			pol->cpd_init_fn(cpd);
	}
	if (blkcg != &blkcg_root) {
		spin_lock_init(&blkcg->lock);
		INIT_RADIX_TREE(&blkcg->blkg_tree, GFP_NOWAIT | __GFP_NOWARN);
		INIT_HLIST_HEAD(&blkcg->blkg_list);
		INIT_LIST_HEAD(&blkcg->cgwb_list);
		list_add_tail(&blkcg->all_blkcgs_node, &all_blkcgs);
	} else if (list_empty(&blkcg->all_blkcgs_node)) {
		list_add_tail(&blkcg->all_blkcgs_node, &all_blkcgs);
	}
	return &blkcg->css;

free_pd_blkcg:
	// Starts below the slot that failed, since that one received no data.
	for (i--; i >= 0; i--)
		if (blkcg->cpd[i]) {
			blkcg_policy[i]->cpd_free_fn(blkcg->cpd[i]);
			blkcg->cpd[i] = nullptr;
		}
	if (blkcg != &blkcg_root)
		kfree(blkcg);
	return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
}

// Destroys the group's blkgs on all queues, then tells the writeback side. The first entry is read
// afresh on each pass because the list may change whenever the lock is dropped. Interrupts are
// already off from the group's lock, so the plain trylock is enough.
void blkcg_css_offline(struct cgroup_subsys_state *css)
{
	struct blkcg *blkcg = css_to_blkcg(css);

	spin_lock_irq(&blkcg->lock);
	while (!hlist_empty(&blkcg->blkg_list)) {
		struct blkcg_gq *blkg = hlist_entry(blkcg->blkg_list.first, struct blkcg_gq, blkcg_node);
		struct request_queue *q = blkg->q;

		/* The queue lock ranks above ours: only try it, and back off. */
		if (spin_trylock(q->queue_lock)) {
			blkg_destroy(blkg);
			spin_unlock(q->queue_lock);
		} else {
			spin_unlock_irq(&blkcg->lock);
			cpu_relax();
			spin_lock_irq(&blkcg->lock);
		}
	}
	spin_unlock_irq(&blkcg->lock);
	wb_blkcg_offline(blkcg);
}

// Each blkg holds a reference on the group, so none is left when this runs. The root is static and
// is never passed to kfree.
void blkcg_css_free(struct cgroup_subsys_state *css)
{
	struct blkcg *blkcg = css_to_blkcg(css);

	{
		MutexGuard guard(blkcg_pol_mutex);
		list_del(&blkcg->all_blkcgs_node);
		for (int i = 0; i < BLKCG_MAX_POLS; i++)
			if (blkcg->cpd[i])
				blkcg_policy[i]->cpd_free_fn(blkcg->cpd[i]);
	}
	if (blkcg != &blkcg_root)
		kfree(blkcg);
}

// Refuses to move a task whose io context is shared with other tasks, because one context cannot
// be charged to two groups. The task lock keeps the context from going away while its count is
// read. The first such task fails the whole move.
int blkcg_can_attach(struct cgroup_taskset *tset)
{
	struct task_struct *task;
	struct cgroup_subsys_state *dst_css;
	int ret = 0;

	cgroup_taskset_for_each(task, dst_css, tset) {
		task_lock(task);
		struct io_context *ioc = task->io_context;
		if (ioc && atomic_read(&ioc->nr_tasks) > 1)
			ret = -EINVAL;
		task_unlock(task);
		if (ret)
			break;
	}
	return ret;
}

// Lets each policy adjust its per-group data when the controller is attached to another hierarchy,
// for instance because the defaults differ between them.
void blkcg_bind(struct cgroup_subsys_state *root_css)
{
	struct blkcg *blkcg;

	MutexGuard guard(blkcg_pol_mutex);
	for (int i = 0; i < BLKCG_MAX_POLS; i++) {
		struct blkcg_policy *pol = blkcg_policy[i];

		if (!pol || !pol->cpd_bind_fn)
			continue;
		list_for_each_entry(blkcg, &all_blkcgs, all_blkcgs_node)
			if (blkcg->cpd[pol->plid])
				pol->cpd_bind_fn(blkcg->cpd[pol->plid]);
	}
}

} // namespace

// The table through which the cgroup core drives this controller. depends_on is a bit mask:
// enabling io on the default hierarchy also brings in the memory controller when that is
// available.
struct cgroup_subsys io_cgrp_subsys = {
	.css_alloc = blkcg_css_alloc,
	.css_offline = blkcg_css_offline,
	.css_free = blkcg_css_free,
	.can_attach = blkcg_can_attach,
	.bind = blkcg_bind,
	.legacy_name = "blkio",
	.dfl_cftypes = blkcg_files,
	.legacy_cftypes = blkcg_legacy_files,
	.depends_on = 1 << memory_cgrp_id,
};
EXPORT_SYMBOL_GPL(io_cgrp_subsys);
