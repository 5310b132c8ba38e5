/*
 * Per-node (and per memory-group) lists of unused cached objects that a
 * shrinker walks to free them.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/spinlock.h>
#include <varno/shrinker.h>

struct mem_cgroup;

enum lru_status {
	LRU_REMOVED = 0,
	LRU_REMOVED_RETRY = 1,
	LRU_ROTATE = 2,
	LRU_SKIP = 3,
	LRU_RETRY = 4,
};

struct list_lru_one {
	struct list_head list;
	long nr_items;
};

/* lru[kmemcg_id], memcg_nr_cache_ids entries long. */
struct list_lru_memcg {
	unsigned int nr;
	struct list_lru_one *lru[];
};

struct list_lru_node {
	spinlock_t lock;
	struct list_lru_one lru;
	struct list_lru_memcg *memcg_lrus;
	long nr_items;
};

struct list_lru {
	struct list_lru_node *node;
	struct list_head list;
};

typedef enum lru_status (*list_lru_walk_cb)(struct list_head *item, struct list_lru_one *list,
					    spinlock_t *lock, void *cb_arg);

#ifdef __cplusplus
extern "C" {
#endif
int __list_lru_init(struct list_lru *lru, bool memcg_aware, void *key);
void list_lru_destroy(struct list_lru *lru);
bool list_lru_add(struct list_lru *lru, struct list_head *item);
bool list_lru_del(struct list_lru *lru, struct list_head *item);
unsigned long list_lru_count_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg);
unsigned long list_lru_count_node(struct list_lru *lru, int nid);
unsigned long list_lru_walk_one(struct list_lru *lru, int nid, struct mem_cgroup *memcg,
				list_lru_walk_cb isolate, void *cb_arg, unsigned long *nr_to_walk);
unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate,
				 void *cb_arg, unsigned long *nr_to_walk);
void list_lru_isolate(struct list_lru_one *list, struct list_head *item);
void list_lru_isolate_move(struct list_lru_one *list, struct list_head *item,
			   struct list_head *head);
int memcg_update_all_list_lrus(int new_size);
void memcg_drain_all_list_lrus(int src_idx, int dst_idx);
/* All nodes' objects. */
unsigned long list_lru_count(struct list_lru *lru);
/* Walks every node in turn until nr_to_walk is used up. */
unsigned long list_lru_walk(struct list_lru *lru, list_lru_walk_cb isolate, void *cb_arg,
			    unsigned long nr_to_walk);
#ifdef __cplusplus
}
#endif

#define list_lru_init(lru) __list_lru_init((lru), false, nullptr)
#define list_lru_init_memcg(lru) __list_lru_init((lru), true, nullptr)

/* A shrinker's count and walk for the node and group its control names. */
static inline unsigned long list_lru_shrink_count(struct list_lru *lru, struct shrink_control *sc)
{
	return list_lru_count_one(lru, sc->nid, sc->memcg);
}

static inline unsigned long list_lru_shrink_walk(struct list_lru *lru, struct shrink_control *sc,
						 list_lru_walk_cb isolate, void *cb_arg)
{
	return list_lru_walk_one(lru, sc->nid, sc->memcg, isolate, cb_arg, &sc->nr_to_scan);
}
