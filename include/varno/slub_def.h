/*
 * The slab allocator's own structures: the cache, its per-processor and
 * per-node parts. Only the allocator, its debugging and statistics code
 * and its in-line fast paths (varno/slab_fast.h) look inside; everyone
 * else holds a struct kmem_cache pointer.
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>
#include <varno/list.h>
#include <varno/atomic.h>
#include <varno/spinlock.h>
#include <varno/nodemask.h>
#include <varno/slab.h>
#include <varno/kobject.h>

struct page;
struct mem_cgroup;

/* Order of a slab in the bits from 16 up, objects per slab in the low 16 bits. */
struct kmem_cache_order_objects {
	unsigned long x;
};

/*
 * One per processor and cache. freelist and tid are exchanged together by
 * one 16-byte compare-and-exchange, so they stay first and 16-byte aligned.
 */
struct kmem_cache_cpu {
	void **freelist;
	unsigned long tid;
	struct page *page;
	struct page *partial; /* never filled: there are no per-processor partial lists */
} __attribute__((aligned(16)));

struct kmem_cache_node {
	raw_spinlock_t list_lock;
	unsigned long nr_partial;
	struct list_head partial;
	atomic_long_t nr_slabs;
	atomic_long_t total_objects;
	struct list_head full; /* kept only with SLAB_STORE_USER */
};

struct memcg_cache_array {
	struct callback_head rcu;
	struct kmem_cache *entries[];
};

struct memcg_cache_params {
	bool is_root_cache;
	struct list_head list;
	union {
		struct memcg_cache_array *memcg_caches;
		struct {
			struct mem_cgroup *memcg;
			struct kmem_cache *root_cache;
		};
	};
};

struct kmem_cache {
	struct kmem_cache_cpu *cpu_slab; /* per-CPU */
	unsigned long flags;
	unsigned long min_partial;
	int size;
	int object_size;
	int offset;
	int cpu_partial;
	struct kmem_cache_order_objects oo;
	struct kmem_cache_order_objects max;
	struct kmem_cache_order_objects min;
	gfp_t allocflags;
	int refcount;
	void (*ctor)(void *);
	int inuse;
	int align;
	int reserved;
	int usable_size; /* what ksize says of an object: set with the layout, read by kmalloc and ksize */
	const char *name;
	struct list_head list;
	int red_left_pad;
	struct kobject kobj; /* the directory under /sys/kernel/slab; its release frees the cache */
	struct memcg_cache_params memcg_params;
	int max_attr_size;
	struct kset *memcg_kset; /* a root cache's "cgroup" directory */
	int remote_node_defrag_ratio;
	unsigned int *random_seq;
	struct kmem_cache_node *node[MAX_NUMNODES];
};

enum slab_state {
	DOWN = 0,
	PARTIAL = 1,
	PARTIAL_NODE = 2,
	UP = 3,
	FULL = 4,
};

/* Last allocation and last free of an object, kept behind it with SLAB_STORE_USER. */
#define TRACK_ADDRS_COUNT 16
struct track {
	unsigned long addr;
	unsigned long addrs[TRACK_ADDRS_COUNT];
	int cpu;
	int pid;
	unsigned long when;
};

enum track_item { TRACK_ALLOC = 0, TRACK_FREE = 1 };

/* Byte patterns of debugged caches. */
#define POISON_PADDING 0x5a
#define POISON_FREE    0x6b
#define POISON_END     0xa5
#define RED_ACTIVE     0xcc
#define RED_INACTIVE   0xbb

#ifdef __cplusplus
extern "C" {
#endif
extern enum slab_state slab_state;
extern struct list_head slab_caches;
extern struct kmem_cache *kmem_cache;
extern struct kmem_cache *kmem_cache_node;
extern int slab_nomerge;
extern int slub_min_order;
extern int slub_max_order;
extern int slub_min_objects;
extern int slub_debug;
extern char *slub_debug_slabs;
extern int disable_higher_order_debug;
#ifdef __cplusplus
}
#endif

static inline int oo_order(struct kmem_cache_order_objects x) { return (int)(x.x >> 16); }
static inline int oo_objects(struct kmem_cache_order_objects x) { return (int)(x.x & 0xffff); }
