/*
 * Memory-pressure notification. Reclaim adds what it scanned and freed to
 * windows per group: the group's own window sets its socket pressure at
 * once; the subtree's window is judged in a work item, which signals the
 * eventfds registered for the level (or any level below it), going up to
 * the parents while nobody at a level was registered.
 */
#include <varno/vmpressure.h>
#include <varno/eventfd.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/jiffies.h>
#include <varno/printk.h>
#include <varno/errno.h>
#include "memcontrol_internal.h"

namespace {

const char *const vmpressure_str_levels[] = { "low", "medium", "critical" };

struct vmpressure_event {
	struct eventfd_ctx *efd;
	enum vmpressure_levels level;
	struct list_head node;
};

struct vmpressure *work_to_vmpressure(struct work_struct *work)
{
	return container_of(work, struct vmpressure, work);
}

struct vmpressure *vmpressure_parent(struct vmpressure *vmpr)
{
	struct cgroup_subsys_state *css = vmpressure_to_css(vmpr);
	struct mem_cgroup *memcg = memcg::from_css(css);

	memcg = memcg::parent_of(memcg);
	return memcg ? memcg_to_vmpressure(memcg) : nullptr;
}

enum vmpressure_levels vmpressure_calc_level(unsigned long scanned, unsigned long reclaimed)
{
	unsigned long pressure = vmpressure_pressure(scanned, reclaimed);

	pr_debug("%s: %3lu  (s: %lu  r: %lu)\n", "vmpressure_calc_level", pressure, scanned, reclaimed);
	return vmpressure_level(pressure);
}

bool vmpressure_event(struct vmpressure *vmpr, enum vmpressure_levels level)
{
	struct vmpressure_event *ev;
	bool signalled = false;

	MutexGuard guard(vmpr->events_lock);
	list_for_each_entry(ev, &vmpr->events, node) {
		if (level >= ev->level) {
			eventfd_signal(ev->efd, 1);
			signalled = true;
		}
	}
	return signalled;
}

void vmpressure_work_fn(struct work_struct *work)
{
	struct vmpressure *vmpr = work_to_vmpressure(work);
	unsigned long scanned, reclaimed;

	spin_lock(&vmpr->sr_lock);
	scanned = vmpr->tree_scanned;
	if (!scanned) {
		spin_unlock(&vmpr->sr_lock);
		return;
	}
	reclaimed = vmpr->tree_reclaimed;
	vmpr->tree_scanned = 0;
	vmpr->tree_reclaimed = 0;
	spin_unlock(&vmpr->sr_lock);

	enum vmpressure_levels level = vmpressure_calc_level(scanned, reclaimed);

	do {
		if (vmpressure_event(vmpr, level))
			break;
	} while ((vmpr = vmpressure_parent(vmpr)));
}

} // namespace

extern "C" {

struct vmpressure *memcg_to_vmpressure(struct mem_cgroup *memcg)
{
	if (!memcg)
		memcg = root_mem_cgroup;
	return &memcg->vmpressure;
}

struct cgroup_subsys_state *vmpressure_to_css(struct vmpressure *vmpr)
{
	return &container_of(vmpr, struct mem_cgroup, vmpressure)->css;
}

void vmpressure(gfp_t gfp, struct mem_cgroup *memcg, bool tree, unsigned long scanned, unsigned long reclaimed)
{
	if (!root_mem_cgroup)
		return;
	struct vmpressure *vmpr = memcg_to_vmpressure(memcg);

	/* Only pressure that user space can relieve by giving memory back counts. */
	if (!(gfp & (__GFP_HIGHMEM | __GFP_MOVABLE | __GFP_IO | __GFP_FS)))
		return;
	if (!scanned)
		return;
	if (tree) {
		spin_lock(&vmpr->sr_lock);
		vmpr->tree_scanned += scanned;
		vmpr->tree_reclaimed += reclaimed;
		scanned = vmpr->tree_scanned;
		spin_unlock(&vmpr->sr_lock);
		if (scanned < VMPRESSURE_WIN)
			return;
		schedule_work(&vmpr->work);
	} else {
		if (!memcg || memcg::is_root(memcg))
			return;
		spin_lock(&vmpr->sr_lock);
		scanned = vmpr->scanned += scanned;
		reclaimed = vmpr->reclaimed += reclaimed;
		if (scanned < VMPRESSURE_WIN) {
			spin_unlock(&vmpr->sr_lock);
			return;
		}
		vmpr->scanned = vmpr->reclaimed = 0;
		spin_unlock(&vmpr->sr_lock);
		/* Under pressure the group's sockets hold back for a second. */
		if (vmpressure_calc_level(scanned, reclaimed) > VMPRESSURE_LOW)
			WRITE_ONCE(memcg->socket_pressure, jiffies + HZ);
	}
}

void vmpressure_prio(gfp_t gfp, struct mem_cgroup *memcg, int prio)
{
	if (prio > VMPRESSURE_LEVEL_CRITICAL_PRIO)
		return;
	/* A full window with nothing reclaimed: critical. */
	vmpressure(gfp, memcg, true, VMPRESSURE_WIN, 0);
}

int vmpressure_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args)
{
	struct vmpressure *vmpr = memcg_to_vmpressure(memcg);
	int level = -1;

	for (int i = 0; i < VMPRESSURE_NUM_LEVELS; i++) {
		if (!strcmp(vmpressure_str_levels[i], args)) {
			level = i;
			break;
		}
	}
	if (level < 0)
		return -EINVAL;
	auto *ev = (struct vmpressure_event *)kzalloc(sizeof(struct vmpressure_event), GFP_KERNEL);

	if (!ev)
		return -ENOMEM;
	ev->efd = eventfd;
	ev->level = (enum vmpressure_levels)level;
	MutexGuard guard(vmpr->events_lock);
	list_add(&ev->node, &vmpr->events);
	return 0;
}

void vmpressure_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd)
{
	struct vmpressure *vmpr = memcg_to_vmpressure(memcg);
	struct vmpressure_event *ev;

	MutexGuard guard(vmpr->events_lock);
	list_for_each_entry(ev, &vmpr->events, node) {
		if (ev->efd != eventfd)
			continue;
		list_del(&ev->node);
		kfree(ev);
		break;
	}
}

void vmpressure_init(struct vmpressure *vmpr)
{
	spin_lock_init(&vmpr->sr_lock);
	mutex_init(&vmpr->events_lock);
	INIT_LIST_HEAD(&vmpr->events);
	INIT_WORK(&vmpr->work, vmpressure_work_fn);
}

void vmpressure_cleanup(struct vmpressure *vmpr)
{
	/* A queued evaluation still names the group. */
	flush_work(&vmpr->work);
}

} // extern "C"
