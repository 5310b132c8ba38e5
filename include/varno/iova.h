/*
 * Device-address space of one IOMMU translation domain: allocated ranges of
 * page frames in a red-black tree ordered by their first frame, handed out
 * top-down below a limit. Small ranges are recycled through per-CPU
 * magazines and a shared depot so the map/unmap path rarely takes the tree
 * lock.
 */
#pragma once
#include <varno/types.h>
#include <varno/rbtree.h>
#include <varno/spinlock.h>

struct iova {
	struct rb_node node;
	unsigned long pfn_hi; /* last frame, inclusive */
	unsigned long pfn_lo;
};

/* Size classes 0..5: class c caches requests of 2^(c-1)+1 .. 2^c frames. */
#define IOVA_RANGE_CACHE_MAX_SIZE 6
#define IOVA_MAG_SIZE             128
#define MAX_GLOBAL_MAGS           32

/* First frames of ranges that stay allocated in the tree while cached. */
struct iova_magazine {
	unsigned long size;
	unsigned long pfns[IOVA_MAG_SIZE];
};

/* One processor's magazines of one class; a cache line of its own. */
struct alignas(64) iova_cpu_rcache {
	spinlock_t lock;
	struct iova_magazine *loaded;
	struct iova_magazine *prev;
};

struct iova_rcache {
	spinlock_t lock; /* guards depot_size and depot */
	unsigned long depot_size;
	struct iova_magazine *depot[MAX_GLOBAL_MAGS]; /* full magazines, a stack */
	struct iova_cpu_rcache *cpu_rcaches;          /* per-CPU; null when set-up failed */
};

struct iova_domain {
	spinlock_t iova_rbtree_lock;
	struct rb_root rbroot;
	struct rb_node *cached32_node; /* where searches limited to dma_32bit_pfn start */
	unsigned long granule;
	unsigned long start_pfn;
	unsigned long dma_32bit_pfn;
	struct iova_rcache rcaches[IOVA_RANGE_CACHE_MAX_SIZE];
};

extern "C" {
int iova_cache_get(void);
void iova_cache_put(void);
struct iova *alloc_iova_mem(void);
void free_iova_mem(struct iova *iova);
void init_iova_domain(struct iova_domain *iovad, unsigned long granule, unsigned long start_pfn,
		      unsigned long pfn_32bit);
void put_iova_domain(struct iova_domain *iovad);
struct iova *alloc_iova(struct iova_domain *iovad, unsigned long size, unsigned long limit_pfn,
			bool size_aligned);
struct iova *find_iova(struct iova_domain *iovad, unsigned long pfn);
void __free_iova(struct iova_domain *iovad, struct iova *iova);
void free_iova(struct iova_domain *iovad, unsigned long pfn);
unsigned long alloc_iova_fast(struct iova_domain *iovad, unsigned long size, unsigned long limit_pfn);
void free_iova_fast(struct iova_domain *iovad, unsigned long pfn, unsigned long size);
void free_cpu_cached_iovas(unsigned int cpu, struct iova_domain *iovad);
struct iova *reserve_iova(struct iova_domain *iovad, unsigned long pfn_lo, unsigned long pfn_hi);
void copy_reserved_iova(struct iova_domain *from, struct iova_domain *to);
struct iova *split_and_remove_iova(struct iova_domain *iovad, struct iova *iova,
				   unsigned long pfn_lo, unsigned long pfn_hi);
}
