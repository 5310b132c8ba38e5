/*
 * Memory-pressure notification: reclaim reports how much of what it
 * scanned it could free, per memory group; every window of 512 scanned
 * pages is turned into a level (low, medium, critical) and signalled to
 * the eventfds registered for it on the group's "memory.pressure_level",
 * or on the nearest parent that has registrations.
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/mutex.h>
#include <varno/workqueue.h>
#include <varno/vmpressure_level.h>

struct mem_cgroup;
struct eventfd_ctx;
struct cgroup_subsys_state;

struct vmpressure {
	/* The group's own window (its socket pressure). */
	unsigned long scanned;
	unsigned long reclaimed;
	/* The subtree's window (the notifications). */
	unsigned long tree_scanned;
	unsigned long tree_reclaimed;
	spinlock_t sr_lock;
	struct list_head events;
	struct mutex events_lock;
	struct work_struct work;
};

extern "C" {
void vmpressure(gfp_t gfp, struct mem_cgroup *memcg, bool tree, unsigned long scanned, unsigned long reclaimed);
void vmpressure_prio(gfp_t gfp, struct mem_cgroup *memcg, int prio);
void vmpressure_init(struct vmpressure *vmpr);
void vmpressure_cleanup(struct vmpressure *vmpr);
struct vmpressure *memcg_to_vmpressure(struct mem_cgroup *memcg);
struct cgroup_subsys_state *vmpressure_to_css(struct vmpressure *vmpr);
int vmpressure_register_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd, const char *args);
void vmpressure_unregister_event(struct mem_cgroup *memcg, struct eventfd_ctx *eventfd);
}
