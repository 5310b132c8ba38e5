/*
 * Pooled range allocation for IOMMUs whose translation table is one flat
 * array: the table's bitmap is cut into up to 16 pools, each with its own
 * lock and next-fit hint, so processors allocating at once mostly work in
 * different pools; large requests can have a pool of their own at the top.
 */
#pragma once
#include <varno/types.h>
#include <varno/spinlock.h>

struct device;

#define IOMMU_POOL_HASHBITS 4
#define IOMMU_NR_POOLS (1 << IOMMU_POOL_HASHBITS)
#define IOMMU_ERROR_CODE (~0UL)

struct iommu_pool {
	unsigned long start;
	unsigned long end; /* the limit handed to the range search */
	unsigned long hint;
	spinlock_t lock;
};

struct iommu_map_table {
	unsigned long table_map_base; /* bus address of entry 0 */
	unsigned long table_shift;    /* entry n covers table_map_base + (n << table_shift) */
	unsigned long nr_pools;
	void (*lazy_flush)(struct iommu_map_table *);
	unsigned long poolsize;
	struct iommu_pool pools[IOMMU_NR_POOLS];
	u32 flags;
#define IOMMU_HAS_LARGE_POOL 0x00000001
#define IOMMU_NO_SPAN_BOUND 0x00000002
#define IOMMU_NEED_FLUSH 0x00000004
	struct iommu_pool large_pool;
	unsigned long *map; /* the driver's bitmap of entries in use */
};

extern "C" {
void iommu_tbl_pool_init(struct iommu_map_table *iommu, unsigned long num_entries, u32 table_shift,
			 void (*lazy_flush)(struct iommu_map_table *), bool large_pool, u32 npools,
			 bool skip_span_boundary_check);
unsigned long iommu_tbl_range_alloc(struct device *dev, struct iommu_map_table *iommu, unsigned long npages,
				    unsigned long *handle, unsigned long mask, unsigned int align_order);
void iommu_tbl_range_free(struct iommu_map_table *iommu, u64 dma_addr, unsigned long npages,
			  unsigned long entry);
}
