/*
 * Control-group writeback contexts: one per memory cgroup that dirties
 * pages on a device, bound to the io cgroup the memory cgroup was
 * associated with when the context was made. Found in the device's
 * cgwb_tree by memory-cgroup id; killed when either cgroup goes offline,
 * the association changes or the device goes away; released by work once
 * the last reference is dropped.
 */
#include <varno/backing-dev.h>
#include <varno/slab.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/radix-tree.h>
#include <varno/workqueue.h>
#include <varno/sched.h>
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/lockdep.h>
#include "backing-dev_internal.h"

namespace {
void cgwb_free_rcu(struct rcu_head *rcu_head)
{
	kfree(container_of(rcu_head, struct bdi_writeback, rcu));
}

void cgwb_release_workfn(struct work_struct *work)
{
	struct bdi_writeback *wb = container_of(work, struct bdi_writeback, release_work);
	struct backing_dev_info *bdi = wb->bdi;

	spin_lock_irq(&cgwb_lock);
	list_del_rcu(&wb->bdi_node);
	spin_unlock_irq(&cgwb_lock);

	wb_shutdown(wb);

	css_put(wb->memcg_css);
	css_put(wb->blkcg_css);

	fprop_local_destroy_percpu(&wb->memcg_completions);
	percpu_ref_exit(&wb->refcnt);
	wb_exit(wb);
	call_rcu(&wb->rcu, cgwb_free_rcu);

	if (atomic_dec_and_test(&bdi->usage_cnt))
		wake_up_all(&cgwb_release_wait);
}

void cgwb_release(struct percpu_ref *refcnt)
{
	struct bdi_writeback *wb = container_of(refcnt, struct bdi_writeback, refcnt);

	schedule_work(&wb->release_work);
}

/* cgwb_lock held. */
void cgwb_kill(struct bdi_writeback *wb)
{
	lockdep_assert_held(&cgwb_lock);
	WARN_ON(!radix_tree_delete(&wb->bdi->cgwb_tree, (unsigned long)wb->memcg_css->id));
	list_del(&wb->memcg_node);
	list_del(&wb->blkcg_node);
	percpu_ref_kill(&wb->refcnt);
}

/* A cgroup's list of contexts is closed (its first link none) once the cgroup went offline. */
bool cgwb_list_closed(const struct list_head *head) { return !head->next; }

int cgwb_create(struct backing_dev_info *bdi, struct cgroup_subsys_state *memcg_css, gfp_t gfp)
{
	struct mem_cgroup *memcg = mem_cgroup_from_css(memcg_css);
	struct cgroup_subsys_state *blkcg_css = cgroup_get_e_css(memcg_css->cgroup, &io_cgrp_subsys);
	struct blkcg *blkcg = css_to_blkcg(blkcg_css);
	struct list_head *memcg_cgwb_list = mem_cgroup_cgwb_list(memcg);
	struct list_head *blkcg_cgwb_list_head = &blkcg->cgwb_list;
	struct bdi_writeback *wb;
	unsigned long flags;
	int ret = 0;

	/* A context bound to another io cgroup is replaced. */
	spin_lock_irqsave(&cgwb_lock, flags);
	wb = static_cast<struct bdi_writeback *>(radix_tree_lookup(&bdi->cgwb_tree, (unsigned long)memcg_css->id));
	if (wb && wb->blkcg_css != blkcg_css) {
		cgwb_kill(wb);
		wb = nullptr;
	}
	spin_unlock_irqrestore(&cgwb_lock, flags);
	if (wb)
		goto out_put;

	wb = static_cast<struct bdi_writeback *>(kmalloc(sizeof(*wb), gfp));
	if (!wb) {
		ret = -ENOMEM;
		goto out_put;
	}

	ret = wb_init(wb, bdi, blkcg_css->id, gfp);
	if (ret)
		goto err_free;

	ret = percpu_ref_init(&wb->refcnt, cgwb_release, 0, gfp);
	if (ret)
		goto err_wb_exit;

	ret = fprop_local_init_percpu(&wb->memcg_completions, gfp);
	if (ret)
		goto err_ref_exit;

	wb->memcg_css = memcg_css;
	wb->blkcg_css = blkcg_css;
	INIT_WORK(&wb->release_work, cgwb_release_workfn);
	set_bit(WB_registered, &wb->state);

	/*
	 * Link only while the device and both cgroups are alive; their
	 * teardown kills what is linked under the same lock.
	 */
	ret = -ENODEV;
	spin_lock_irqsave(&cgwb_lock, flags);
	if (test_bit(WB_registered, &bdi->wb.state) && !cgwb_list_closed(blkcg_cgwb_list_head) &&
	    !cgwb_list_closed(memcg_cgwb_list)) {
		ret = radix_tree_insert(&bdi->cgwb_tree, (unsigned long)memcg_css->id, wb);
		if (!ret) {
			atomic_inc(&bdi->usage_cnt);
			list_add_tail_rcu(&wb->bdi_node, &bdi->wb_list);
			list_add(&wb->memcg_node, memcg_cgwb_list);
			list_add(&wb->blkcg_node, blkcg_cgwb_list_head);
			css_get(memcg_css);
			css_get(blkcg_css);
		}
	}
	spin_unlock_irqrestore(&cgwb_lock, flags);
	if (ret) {
		/* Someone else linked one first: the caller finds theirs. */
		if (ret == -EEXIST)
			ret = 0;
		goto err_fprop_exit;
	}
	goto out_put;

err_fprop_exit:
	fprop_local_destroy_percpu(&wb->memcg_completions);
err_ref_exit:
	percpu_ref_exit(&wb->refcnt);
err_wb_exit:
	wb_exit(wb);
err_free:
	kfree(wb);
out_put:
	css_put(blkcg_css);
	return ret;
}

/* Kills every context on a cgroup's list and closes the list. */
void cgwb_offline_list(struct list_head *head)
{
	struct bdi_writeback *wb, *next;

	SpinLockIrq guard(cgwb_lock);
	if (!cgwb_list_closed(head)) {
		list_for_each_entry_safe(wb, next, head, memcg_node)
			cgwb_kill(wb);
		head->next = nullptr;
	}
}
} // namespace

struct bdi_writeback *wb_get_create(struct backing_dev_info *bdi, struct cgroup_subsys_state *memcg_css,
				    gfp_t gfp)
{
	if (!memcg_css->parent)
		return &bdi->wb;

	for (;;) {
		rcu_read_lock();
		auto *wb = static_cast<struct bdi_writeback *>(
			radix_tree_lookup(&bdi->cgwb_tree, (unsigned long)memcg_css->id));
		if (wb) {
			struct cgroup_subsys_state *blkcg_css =
				cgroup_get_e_css(memcg_css->cgroup, &io_cgrp_subsys);
			if (wb->blkcg_css != blkcg_css || !wb_tryget(wb))
				wb = nullptr;
			css_put(blkcg_css);
		}
		rcu_read_unlock();
		if (wb)
			return wb;
		if (cgwb_create(bdi, memcg_css, gfp))
			return nullptr;
	}
}

struct bdi_writeback *wb_get_create_current(struct backing_dev_info *bdi, gfp_t gfp)
{
	struct bdi_writeback *wb;

	rcu_read_lock();
	struct cgroup_subsys_state *memcg_css = task_css(current, memory_cgrp_id);
	if (!memcg_css->parent) {
		rcu_read_unlock();
		return &bdi->wb;
	}
	wb = static_cast<struct bdi_writeback *>(radix_tree_lookup(&bdi->cgwb_tree, (unsigned long)memcg_css->id));
	if (wb && wb->blkcg_css != task_css(current, io_cgrp_id))
		wb = nullptr;
	if (wb && !wb_tryget(wb))
		wb = nullptr;
	rcu_read_unlock();
	if (wb)
		return wb;

	memcg_css = task_get_css(current, memory_cgrp_id);
	wb = wb_get_create(bdi, memcg_css, gfp);
	css_put(memcg_css);
	return wb;
}

void wb_memcg_offline(struct mem_cgroup *memcg)
{
	cgwb_offline_list(mem_cgroup_cgwb_list(memcg));
}

void wb_blkcg_offline(struct blkcg *blkcg)
{
	struct list_head *head = &blkcg->cgwb_list;
	struct bdi_writeback *wb, *next;

	SpinLockIrq guard(cgwb_lock);
	if (!cgwb_list_closed(head)) {
		list_for_each_entry_safe(wb, next, head, blkcg_node)
			cgwb_kill(wb);
		head->next = nullptr;
	}
}

void cgwb_bdi_destroy(struct backing_dev_info *bdi)
{
	void *found;
	struct bdi_writeback_congested *congested;
	struct rb_node *rbn;

	WARN_ON(test_bit(WB_registered, &bdi->wb.state));

	spin_lock_irq(&cgwb_lock);
	while (radix_tree_gang_lookup(&bdi->cgwb_tree, &found, 0, 1))
		cgwb_kill(static_cast<struct bdi_writeback *>(found));

	/* Records still used by released-later contexts outlive the device unlinked. */
	while ((rbn = rb_first(&bdi->cgwb_congested_tree))) {
		congested = rb_entry(rbn, struct bdi_writeback_congested, rb_node);
		rb_erase(rbn, &bdi->cgwb_congested_tree);
		congested->bdi = nullptr;
	}
	spin_unlock_irq(&cgwb_lock);

	/* The root context's record was unlinked too; it is freed by bdi_exit. */
	atomic_dec(&bdi->usage_cnt);
	wait_event(cgwb_release_wait, !atomic_read(&bdi->usage_cnt));
}
