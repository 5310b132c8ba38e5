/*
 * IBM Calgary and CalIOC2 PCI host bridges: per-bus tables of translation
 * control entries (TCEs) and the allocator over them.
 */
#pragma once
#include <varno/types.h>
#include <varno/spinlock.h>

struct device;
struct iommu_table;

struct cal_chipset_ops {
	void (*handle_quirks)(struct iommu_table *tbl, struct device *dev);
	void (*tce_cache_blast)(struct iommu_table *tbl);
	void (*dump_error_regs)(struct iommu_table *tbl);
};

/* One translated bus. */
struct iommu_table {
	const struct cal_chipset_ops *chip_ops;
	u64 *it_base;		/* the TCEs, big-endian */
	unsigned long it_hint;	/* where the next search starts */
	unsigned long *it_map;	/* one bit per entry: in use */
	void *bbar;
	u64 tar_val;
	spinlock_t it_lock;
	unsigned int it_size;	/* entries */
	unsigned char it_busno;
};

#define TCE_TABLE_SIZE_UNSPECIFIED ~0
#define TCE_READ_SHIFT 0
#define TCE_WRITE_SHIFT 1
#define TCE_RPN_SHIFT 12
#define TCE_RPN_MASK 0x0000fffffffff000ULL
#define CALGARY_BAD_DMA_LIMIT 0x20000 /* bus addresses below it are never handed out */

#ifdef __cplusplus
extern "C" {
#endif

extern int panic_on_overflow;
void tce_build(struct iommu_table *tbl, unsigned long index, unsigned int npages, unsigned long uaddr, int direction);
void tce_free(struct iommu_table *tbl, long index, unsigned int npages);
unsigned long iommu_range_alloc(struct device *dev, struct iommu_table *tbl, unsigned int npages);
u64 iommu_alloc(struct device *dev, struct iommu_table *tbl, void *vaddr, unsigned int npages, int direction);
void iommu_free(struct iommu_table *tbl, u64 dma_addr, unsigned int npages);
void iommu_range_reserve(struct iommu_table *tbl, unsigned long start_addr, unsigned int npages);

#ifdef __cplusplus
}
#endif
