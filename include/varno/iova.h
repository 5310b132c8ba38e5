/*
 * Device-address space of one IOMMU translation domain: allocated ranges of
 * page frames in a red-black tree ordered by their first frame, handed out
 * top-down below a limit.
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

struct iova_domain {
	spinlock_t iova_rbtree_lock;
	struct rb_root rbroot;
	struct rb_node *cached32_node; /* where searches limited to dma_32bit_pfn start */
	unsigned long granule;
	unsigned long start_pfn;
	unsigned long dma_32bit_pfn;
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
struct iova *reserve_iova(struct iova_domain *iovad, unsigned long pfn_lo, unsigned long pfn_hi);
void copy_reserved_iova(struct iova_domain *from, struct iova_domain *to);
struct iova *split_and_remove_iova(struct iova_domain *iovad, struct iova *iova,
				   unsigned long pfn_lo, unsigned long pfn_hi);
}
