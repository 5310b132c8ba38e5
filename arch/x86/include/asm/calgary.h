/*
 * IBM Calgary and CalIOC2 PCI host bridges: per-bus tables of translation
 * control entries (TCEs) and the allocator over them.
 */
#pragma once
#include <varno/types.h>
#include <varno/spinlock.h>
#include <varno/dma-mapping.h>
#include <varno/timer_types.h>

/* Ties together the state and entry points for translating DMA on a PCI bus. An iommu_table pairs
   the hardware-read entries with a bitmap of those in use, and carries the operations of its
   chipset. Drivers come in through the DMA mapping callbacks, while the range and TCE functions
   work on the table itself. The bus_info array keeps the per-bus setup apart from the tables. */
struct device;
struct iommu_table;

/* Hooks that differ between the two bridges. Code holding a table calls through its chip_ops, so
   it needs no test for the chipset; a new hook needs an entry in both calgary_chip_ops and
   calioc2_chip_ops. */
struct cal_chipset_ops {
	void (*handle_quirks)(struct iommu_table *tbl, struct device *dev);
	void (*tce_cache_blast)(struct iommu_table *tbl);
	void (*dump_error_regs)(struct iommu_table *tbl);
};

/* One translated bus. */
struct iommu_table {
	const struct cal_chipset_ops *chip_ops;
	/* x86 is little-endian, so a value must be byte-swapped when stored here and again before its
	   bits are tested. */
	u64 *it_base;		/* the TCEs, big-endian */
	unsigned long it_hint;	/* where the next search starts */
	unsigned long *it_map;	/* one bit per entry: in use */
	void *bbar;
	u64 tar_val;
	struct timer_list watchdog_timer; /* looks for DMA errors on the bus */
	spinlock_t it_lock;
	/* Sizes both arrays: 8192 entries need 64 KiB at it_base and 1024 bytes of it_map. */
	unsigned int it_size;	/* entries */
	unsigned char it_busno;
};

/* Per bus number: its table memory and PHB, or translation left off. */
struct calgary_bus_info {
	void *tce_space;
	unsigned char translation_disabled;
	/* Explicitly signed, so it can hold negative values whatever the default signedness of char. */
	signed char phbid;
	void *bbar;
};

#define PCI_DEVICE_ID_IBM_CALGARY 0x02a1
#define PCI_DEVICE_ID_IBM_CALIOC2 0x0308

/* As an int this is -1, which cannot collide with a size code such as 7. */
#define TCE_TABLE_SIZE_UNSPECIFIED ~0
/* A size code, not a byte count. */
#define TCE_TABLE_SIZE_8M 7
/* These two are bit numbers: an entry open to both reads and writes has 1 << 0 | 1 << 1 = 3 in its
   low bits. */
#define TCE_READ_SHIFT 0
#define TCE_WRITE_SHIFT 1
#define TCE_RPN_SHIFT 12
/* Keeps address bits 12 to 47 and leaves the low twelve free for permissions. Address 0x12345678
   becomes 0x12345000, or 0x12345003 with both permissions, before the swap to big-endian. */
#define TCE_RPN_MASK 0x0000fffffffff000ULL
/* With 4 KiB pages this covers the first 0x20 entries of a table. */
#define CALGARY_BAD_DMA_LIMIT 0x20000 /* bus addresses below it are never handed out */

#ifdef __cplusplus
extern "C" {
#endif

extern int panic_on_overflow;
/* Positions here and in tce_free are entry indexes, whereas iommu_free takes a bus address. They
   differ by the page shift: bus address 0x25000 is entry 0x25. */
void tce_build(struct iommu_table *tbl, unsigned long index, unsigned int npages, unsigned long uaddr, int direction);
void tce_free(struct iommu_table *tbl, long index, unsigned int npages);
unsigned long iommu_range_alloc(struct device *dev, struct iommu_table *tbl, unsigned int npages);
u64 iommu_alloc(struct device *dev, struct iommu_table *tbl, void *vaddr, unsigned int npages, int direction);
void iommu_free(struct iommu_table *tbl, u64 dma_addr, unsigned int npages);
void iommu_range_reserve(struct iommu_table *tbl, unsigned long start_addr, unsigned int npages);

struct pci_dev;
struct page;
struct scatterlist;
struct dma_map_ops;
/* Indexed by bus number; 256 slots cover every 8-bit value. */
extern struct calgary_bus_info bus_info[256];
extern int specified_table_size;
extern int translate_empty_slots;
extern const struct dma_map_ops calgary_dma_ops;
extern const struct cal_chipset_ops calgary_chip_ops, calioc2_chip_ops;
dma_addr_t calgary_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
			    enum dma_data_direction dir, unsigned long attrs);
void calgary_unmap_page(struct device *dev, dma_addr_t dma_addr, size_t size, enum dma_data_direction dir,
			unsigned long attrs);
/* Under the DMA API a map_sg callback returns 0 on failure, and the later unmap is given the
   original nelems, not the returned count. */
int calgary_map_sg(struct device *dev, struct scatterlist *sg, int nelems, enum dma_data_direction dir,
		   unsigned long attrs);
void calgary_unmap_sg(struct device *dev, struct scatterlist *sglist, int nelems, enum dma_data_direction dir,
		      unsigned long attrs);
void *calgary_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t flag,
			     unsigned long attrs);
void calgary_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle,
			   unsigned long attrs);
int calgary_bus_has_devices(int bus, unsigned short pci_dev);
void calgary_handle_quirks(struct iommu_table *tbl, struct device *dev);
void calioc2_handle_quirks(struct iommu_table *tbl, struct device *dev);
void calgary_tce_cache_blast(struct iommu_table *tbl);
void calioc2_tce_cache_blast(struct iommu_table *tbl);
void calgary_dump_error_regs(struct iommu_table *tbl);
void calioc2_dump_error_regs(struct iommu_table *tbl);
int build_tce_table(struct pci_dev *dev, void *bbar);
void calgary_reserve_regions(struct pci_dev *dev);
int calgary_setup_tar(struct pci_dev *dev, void *bbar);
int calgary_parse_options(char *p);
extern int calgary_detected;
int detect_calgary(void);
int calgary_iommu_init(void);
int calgary_fixup_tce_spaces(void);
void *alloc_tce_table(void);
void free_tce_table(void *tbl);

#ifdef __cplusplus
}
#endif
