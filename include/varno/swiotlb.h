/*
 * The software IO TLB: a pool of low memory cut into 2048-byte slabs, into
 * which buffers a device cannot reach are copied for the transfer.
 */
#pragma once
#include <varno/types.h>
#include <varno/dma-mapping.h>

/* Declares a bounce-buffer pool and the DMA operations built on it. The swiotlb_tbl_ functions
   work on physical addresses inside the pool, while the map, unmap and sync functions below them
   take the DMA addresses a device uses. The pool's bounds and bookkeeping are globals shared by
   all callers. The extern "C" block has no __cplusplus guard, so only C++ sources can include this
   header. */
struct device;
struct page;
struct scatterlist;

/* Log2 of the slab size: 1 << 11 is 2048 bytes, so the default 64 MiB pool holds 32768 slabs. */
#define IO_TLB_SHIFT   11
/* Counted in slabs, not bytes: 128 slabs of 2048 bytes cover 256 KiB. */
#define IO_TLB_SEGSIZE 128
/* The smallest pool a late set-up accepts: 1 MiB. */
#define IO_TLB_MIN_SLABS ((1UL << 20) >> IO_TLB_SHIFT)
/* What taking a slot answers when none is free. */
#define SWIOTLB_MAP_ERROR (~(phys_addr_t)0)
/* 64 MiB: the pool of a default boot. */
#define IO_TLB_DEFAULT_SIZE (64UL << 20)

enum swiotlb_force {
	SWIOTLB_NORMAL = 0,   /* bounce only what the device cannot reach */
	SWIOTLB_FORCE = 1,    /* bounce every mapping */
	SWIOTLB_NO_FORCE = 2, /* never bounce */
};

enum dma_sync_target {
	SYNC_FOR_CPU = 0,
	SYNC_FOR_DEVICE = 1,
};

extern "C" {
/* The variable hides the enum of the same name, so the type must be written as "enum
   swiotlb_force" wherever it is used. */
extern enum swiotlb_force swiotlb_force;
extern phys_addr_t io_tlb_start, io_tlb_end;
extern unsigned long io_tlb_nslabs;
extern unsigned int *io_tlb_list;
extern phys_addr_t *io_tlb_orig_addr;
extern unsigned int io_tlb_index;
extern phys_addr_t io_tlb_overflow_buffer;
extern bool no_iotlb_memory;
extern int late_alloc;
extern const struct dma_map_ops swiotlb_dma_ops;

int setup_io_tlb_npages(char *str);
unsigned long swiotlb_size_or_default(void);
unsigned long swiotlb_nr_tbl(void);
void swiotlb_init(int verbose);
/* nslabs counts slabs, not bytes: a 64 MiB table is passed as 32768. */
int swiotlb_init_with_tbl(char *tlb, unsigned long nslabs, int verbose);
/* Takes bytes, unlike the _with_tbl variants, which take a slab count. */
int swiotlb_late_init_with_default_size(size_t default_size);
int swiotlb_late_init_with_tbl(char *tlb, unsigned long nslabs);
void swiotlb_free(void);
void swiotlb_print_info(void);
bool is_swiotlb_buffer(phys_addr_t paddr);

/* Failure is SWIOTLB_MAP_ERROR, all bits set, so a test against zero does not detect it. */
phys_addr_t swiotlb_tbl_map_single(struct device *hwdev, dma_addr_t tbl_dma_addr,
				   phys_addr_t orig_addr, size_t size, enum dma_data_direction dir);
/* tlb_addr is the pool address that the map call returned, not the caller's original buffer. */
void swiotlb_tbl_unmap_single(struct device *hwdev, phys_addr_t tlb_addr, size_t size,
			      enum dma_data_direction dir);
/* target names the side that uses the data next; dir remains the direction of the whole transfer. */
void swiotlb_tbl_sync_single(struct device *hwdev, phys_addr_t tlb_addr, size_t size,
			     enum dma_data_direction dir, enum dma_sync_target target);

dma_addr_t swiotlb_map_page(struct device *dev, struct page *page, unsigned long offset,
			    size_t size, enum dma_data_direction dir, unsigned long attrs);
void swiotlb_unmap_page(struct device *hwdev, dma_addr_t dev_addr, size_t size,
			enum dma_data_direction dir, unsigned long attrs);
int swiotlb_map_sg_attrs(struct device *hwdev, struct scatterlist *sgl, int nelems,
			 enum dma_data_direction dir, unsigned long attrs);
void swiotlb_unmap_sg_attrs(struct device *hwdev, struct scatterlist *sgl, int nelems,
			    enum dma_data_direction dir, unsigned long attrs);
int swiotlb_map_sg(struct device *hwdev, struct scatterlist *sgl, int nelems,
		   enum dma_data_direction dir);
void swiotlb_unmap_sg(struct device *hwdev, struct scatterlist *sgl, int nelems,
		      enum dma_data_direction dir);
void swiotlb_sync_single_for_cpu(struct device *hwdev, dma_addr_t dev_addr, size_t size,
				 enum dma_data_direction dir);
void swiotlb_sync_single_for_device(struct device *hwdev, dma_addr_t dev_addr, size_t size,
				    enum dma_data_direction dir);
void swiotlb_sync_sg_for_cpu(struct device *hwdev, struct scatterlist *sg, int nelems,
			     enum dma_data_direction dir);
void swiotlb_sync_sg_for_device(struct device *hwdev, struct scatterlist *sg, int nelems,
				enum dma_data_direction dir);
int swiotlb_dma_mapping_error(struct device *hwdev, dma_addr_t dma_addr);
int swiotlb_dma_supported(struct device *hwdev, u64 mask);
/* Yields two addresses for one buffer: the CPU pointer as the result and the device's address
   through dma_handle. Keep both, since swiotlb_free_coherent takes both. */
void *swiotlb_alloc_coherent(struct device *hwdev, size_t size, dma_addr_t *dma_handle,
			     gfp_t flags);
void swiotlb_free_coherent(struct device *hwdev, size_t size, void *vaddr,
			   dma_addr_t dev_addr);
void *x86_swiotlb_alloc_coherent(struct device *hwdev, size_t size, dma_addr_t *dma_handle,
				 gfp_t flags, unsigned long attrs);
void x86_swiotlb_free_coherent(struct device *dev, size_t size, void *vaddr,
			       dma_addr_t dma_addr, unsigned long attrs);

int pci_swiotlb_detect_override(void);
int pci_swiotlb_detect_4gb(void);
/* Returns nothing, so the caller cannot learn from the call itself whether a pool was set up. */
void pci_swiotlb_init(void);
void pci_swiotlb_late_init(void);
}
