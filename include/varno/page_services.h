/*
 * Services around the page allocator: byte-exact allocations, page
 * fragments, boot-time hash tables, the suspend-time gfp mask, free-memory
 * estimates and the free-area report.
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>

struct notifier_block;

/*
 * A per-user cache carving small fragments out of a larger block. Fragments
 * are carved downward from the end of the block; each holds one reference of
 * the block, and the cache holds the references it has not handed out yet.
 */
struct page_frag_cache {
	void *va;              /* the current block, NULL when none */
	u16 offset;            /* the next fragment ends here */
	u16 size;              /* 32768 or 4096 */
	unsigned int pagecnt_bias;
	bool pfmemalloc;       /* the block came from the emergency reserves */
};

/* alloc_large_system_hash flags. */
#define HASH_EARLY 0x00000001 /* from boot memory, before the page allocator runs */
#define HASH_SMALL 0x00000002 /* may be smaller than a page */
#define HASHDIST_DEFAULT 1

/* Memory hotplug notifications the batch computation follows. */
#ifndef MEM_ONLINE
#define MEM_ONLINE  (1 << 0)
#define MEM_OFFLINE (1 << 2)
#endif

/* What the system-information call reports about memory. */
struct sysinfo;

/* show_free_areas filter: only the nodes the current task may allocate on. */
#define SHOW_MEM_FILTER_NODES 0x0001u

#ifdef __cplusplus
extern "C" {
#endif
void *alloc_pages_exact(size_t size, gfp_t gfp_mask);
void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp_mask);
void free_pages_exact(void *virt, size_t size);
void *make_alloc_exact(unsigned long addr, unsigned int order, size_t size);

void *__alloc_page_frag(struct page_frag_cache *nc, unsigned int fragsz, gfp_t gfp_mask);
void __free_page_frag(void *addr);

extern int hashdist;
void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
			      unsigned long numentries, int scale, int flags,
			      unsigned int *_hash_shift, unsigned int *_hash_mask,
			      unsigned long low_limit, unsigned long high_limit);

extern gfp_t saved_gfp_mask;
void pm_restrict_gfp_mask(void);
void pm_restore_gfp_mask(void);
bool pm_suspended_storage(void);

extern s32 vm_committed_as_batch;
void mm_compute_batch(void);
int mm_compute_batch_init(void);
int mm_compute_batch_notifier(struct notifier_block *self, unsigned long action, void *arg);

/* Free-memory estimates, in pages. */
unsigned long nr_free_zone_pages(int offset);
unsigned long nr_free_buffer_pages(void);
unsigned long nr_free_pagecache_pages(void);
long si_mem_available(void);
void si_meminfo(struct sysinfo *val);
void si_meminfo_node(struct sysinfo *val, int nid);
bool skip_free_areas_node(unsigned int filter, int nid);
void show_free_areas(unsigned int filter);
/* The memory report: the free areas, then the RAM, reserved and poisoned page counts. */
void show_mem(unsigned int filter);
/* The boot banner line "Memory: ...K/...K available (...)"; str adds a remark or is NULL. */
void mem_init_print_info(const char *str);

/* Services of other subsystems the report uses. */
unsigned long nr_blockdev_pages(void);
void hugetlb_show_meminfo(void);
void show_swap_cache_info(void);
#ifdef __cplusplus
}
#endif
