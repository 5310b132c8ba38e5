/*
 * Per-node (and per memory-group) lists of unused cached objects that a
 * shrinker walks to free them.
 */
#pragma once
#include <varno/types.h>
#include <varno/list.h>
#include <varno/spinlock.h>

struct mem_cgroup;
struct shrink_control;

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
