/*
 * Internals shared by the cache-management code (slab_common.cpp) and the
 * allocator proper (slub.cpp, with its debugging in slub_debug.cpp).
 */
#pragma once
#include <varno/slub_def.h>
#include <varno/slab_fast.h>
#include <varno/mutex.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/nodemask.h>
#include <varno/smp.h>
#include <varno/topology.h>

struct page;
struct notifier_block;

#ifdef __cplusplus
extern "C" {
#endif
extern struct mutex slab_mutex;
extern const struct kmalloc_info_struct {
	const char *name;
	unsigned long size;
} kmalloc_info[];

int __kmem_cache_create(struct kmem_cache *s, unsigned long flags);
int __kmem_cache_shutdown(struct kmem_cache *s);
int __kmem_cache_shrink(struct kmem_cache *s);
void __kmem_cache_release(struct kmem_cache *s);
void slab_kmem_cache_release(struct kmem_cache *s);
struct kmem_cache *__kmem_cache_alias(const char *name, size_t size, size_t align,
				      unsigned long flags, void (*ctor)(void *));
struct kmem_cache *find_mergeable(size_t size, size_t align, unsigned long flags,
				  const char *name, void (*ctor)(void *));
int slab_unmergeable(struct kmem_cache *s);
unsigned long calculate_alignment(unsigned long flags, unsigned long align, unsigned long size);
unsigned long kmem_cache_flags(unsigned long object_size, unsigned long flags, const char *name,
			       void (*ctor)(void *));
void create_boot_cache(struct kmem_cache *s, const char *name, size_t size, unsigned long flags);
struct kmem_cache *create_kmalloc_cache(const char *name, size_t size, unsigned long flags);
void create_kmalloc_caches(unsigned long flags);
void slab_init_memcg_params(struct kmem_cache *s);
/* A root cache gets its array of group copies, a copy its group and root; 0 or -ENOMEM. */
int init_memcg_params(struct kmem_cache *s, struct mem_cgroup *memcg, struct kmem_cache *root_cache);
void destroy_memcg_params(struct kmem_cache *s);
/* Shuts down every group copy of a root cache being destroyed: 0, or -EBUSY when one holds objects. */
int shutdown_memcg_caches(struct kmem_cache *s, struct list_head *release, bool *need_rcu_barrier);
struct kmem_cache *create_cache(const char *name, size_t object_size, size_t size, size_t align,
				unsigned long flags, void (*ctor)(void *), struct mem_cgroup *memcg,
				struct kmem_cache *root_cache);
int shutdown_cache(struct kmem_cache *s, struct list_head *release, bool *need_rcu_barrier);
void release_caches(struct list_head *release, bool need_rcu_barrier);
int cache_random_seq_create(struct kmem_cache *cachep, unsigned int count, gfp_t gfp);
void cache_random_seq_destroy(struct kmem_cache *cachep);
int init_cache_random_seq(struct kmem_cache *s);
void *slab_alloc_caller(struct kmem_cache *s, gfp_t gfpflags, int node, unsigned long addr);
void slab_free_caller(struct kmem_cache *s, struct page *page, void *x, unsigned long addr);
int x86_cache_alignment_bytes(void);
int slub_cpu_dead(unsigned int cpu);
int setup_slub_debug(char *str);
int slab_memory_callback(struct notifier_block *self, unsigned long action, void *arg);
int setup_slub_min_order(char *str);
int setup_slub_max_order(char *str);
int validate_slab_cache(struct kmem_cache *s);
int list_locations(struct kmem_cache *s, char *buf, enum track_item alloc);
/* /sys/kernel/slab (slub_sysfs.cpp): 0 or a negative error. */
int sysfs_slab_add(struct kmem_cache *s);
int sysfs_slab_alias(struct kmem_cache *s, const char *name);
/* Takes the directory away; its release frees the cache. */
void sysfs_slab_remove(struct kmem_cache *s);
/* get_count summed over the node's partial slabs, under its list_lock. */
unsigned long count_partial(struct kmem_cache_node *n, int (*get_count)(struct page *));
#ifdef __cplusplus
}
#endif

/* Smallest order of pages that holds size bytes (size > 0). */
static inline int slab_get_order(unsigned long size)
{
	size = (size - 1) >> 12;
	return size ? 64 - __builtin_clzl(size) : 0;
}

static inline int slab_ilog2(unsigned long v) { return 63 - __builtin_clzl(v); }

/* Cache index for the sizes 1..192 in steps of 8 bytes: entry (size - 1) / 8. */
inline constexpr s8 size_index[24] = {
	3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1, 7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2,
};

/*
 * Cache index of every request size 0..KMALLOC_MAX_CACHE_SIZE, one entry per
 * 8 bytes (entry (size + 7) / 8): index 0 (no cache) for 0 bytes, then
 * size_index for the first 192 bytes, then the next power of two. Class
 * boundaries above 192 bytes are powers of two, so every size of one entry
 * has the same class.
 */
struct kmalloc_index_table {
	s8 index[KMALLOC_MAX_CACHE_SIZE / 8 + 1];
};

constexpr kmalloc_index_table make_kmalloc_index_table()
{
	kmalloc_index_table t{};
	for (unsigned long i = 0; i < KMALLOC_MAX_CACHE_SIZE / 8; i++)
		t.index[i + 1] = i < 24 ? size_index[i] : (s8)(64 - __builtin_clzl((i + 1) * 8 - 1));
	return t;
}

inline constexpr kmalloc_index_table kmalloc_size_index = make_kmalloc_index_table();

/* The size-class index of a request of at most KMALLOC_MAX_CACHE_SIZE bytes (0 for 0 bytes). */
static __always_inline constexpr int kmalloc_size_class(size_t size) { return kmalloc_size_index.index[(size + 7) / 8]; }

/* kmalloc_size_caches: varno/slab_fast.h. */

/*
 * The size-class cache of a request of at most KMALLOC_MAX_CACHE_SIZE bytes,
 * NULL for 0 bytes (index 0 has no cache in either array) and for a class
 * not yet created: one test covers both, and the caller tells them apart
 * by the size only when it is NULL.
 */
static __always_inline struct kmem_cache *kmalloc_cache_lookup(size_t size, gfp_t flags)
{
	if (unlikely(flags & GFP_DMA))
		return kmalloc_dma_caches[kmalloc_size_class(size)];
	return kmalloc_size_caches[(size + 7) / 8];
}

/* As kmalloc_cache_lookup, with ZERO_SIZE_PTR for 0 bytes: kmalloc_slab's answer. */
static inline struct kmem_cache *kmalloc_cache_for(size_t size, gfp_t flags)
{
	if (unlikely(!size))
		return (struct kmem_cache *)ZERO_SIZE_PTR;
	return kmalloc_cache_lookup(size, flags);
}

static inline struct page *slab_virt_to_head_page(const void *x)
{
	return compound_head(virt_to_page(x));
}

#ifndef __VARNO_HOST_TEST
static inline void slab_direct_page_base_init(void)
{
	slab_direct_page_base = (unsigned long)vmemmap - (page_offset_base >> PAGE_SHIFT) * sizeof(struct page);
}
#else
static inline void slab_direct_page_base_init(void) {}
#endif

static inline bool slab_page_compound(const struct page *page)
{
	return PageHead(page) || PageTail(page);
}

/* Nodes with normal memory get node structures; processors allocate on their own node. */
#define slab_nr_node_ids nr_node_ids
#define for_each_slab_node(node) for_each_node_state((node), N_NORMAL_MEMORY)
static inline int slab_numa_mem_id(void) { return cpu_to_node(raw_smp_processor_id()); }

static inline bool is_root_cache(const struct kmem_cache *s) { return s->memcg_params.is_root_cache; }

/*
 * The bytes of an object of s that its user may use, from the layout: the
 * object's own size where debugging pads or checks the rest, the bytes up
 * to the free pointer or tracking data where those follow the object, else
 * the whole slot. Kept in usable_size whenever the layout changes
 * (calculate_sizes, a merge that widens the cache).
 */
static inline int slab_layout_usable_size(const struct kmem_cache *s)
{
	if (s->flags & (SLAB_RED_ZONE | SLAB_POISON))
		return s->object_size;
	if (s->flags & (SLAB_DESTROY_BY_RCU | SLAB_STORE_USER))
		return s->inuse;
	return s->size;
}
