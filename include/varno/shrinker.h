/*
 * Shrinkers: caches that can give memory back register one, and reclaim
 * asks each to count and then to free some of its objects.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/atomic.h>
#include <varno/gfp.h>

struct mem_cgroup;

/* One call's request. */
struct shrink_control {
	gfp_t gfp_mask;
	unsigned long nr_to_scan;	/* set before each scan_objects */
	int nid;			/* 0 unless SHRINKER_PER_NODE */
	struct mem_cgroup *memcg;	/* NULL for a global call */
};

#define SHRINK_ABORT		(~0UL)
#define SHRINK_BATCH_DEFAULT	128

#define SHRINKER_PER_NODE	0x1
#define SHRINKER_PER_MEMCG	0x2

#define DEFAULT_SEEKS		2

struct shrinker {
	unsigned long (*count_objects)(struct shrinker *, struct shrink_control *sc);
	unsigned long (*scan_objects)(struct shrinker *, struct shrink_control *sc);
	int seeks;
	long batch;
	unsigned long flags;
	struct list_head list;
	atomic_long_t *nr_deferred;
};

#ifdef __cplusplus
extern "C" {
#endif
int register_shrinker(struct shrinker *shrinker);
void unregister_shrinker(struct shrinker *shrinker);
/* Asks every shrinker of node nid (and group memcg) to free in proportion to nr_scanned / nr_eligible. */
unsigned long shrink_slab(gfp_t gfp_mask, int nid, struct mem_cgroup *memcg,
			  unsigned long nr_scanned, unsigned long nr_eligible);
/* One shrinker's share of a shrink_slab call. */
unsigned long do_shrink_slab(struct shrink_control *shrinkctl, struct shrinker *shrinker,
			     unsigned long nr_scanned, unsigned long nr_eligible);
/* Frees what every shrinker can free on one node, and on every node (tests, drop_caches). */
void drop_slab_node(int nid);
void drop_slab(void);
#ifdef __cplusplus
}
#endif
