/* DMA for a paravirtualised guest, through a machine-contiguous bounce area. */
#pragma once

#include <varno/types.h>
#include <varno/dma-mapping.h>

struct device;
struct scatterlist;

extern "C" {

extern char *xen_io_tlb_start, *xen_io_tlb_end;
extern unsigned long xen_io_tlb_nslabs;
extern u64 start_dma_addr;
extern const struct dma_map_ops xen_swiotlb_dma_ops;

int xen_swiotlb_init(int verbose, bool early);
void *xen_swiotlb_alloc_coherent(struct device *hwdev, size_t size, dma_addr_t *dma_handle, gfp_t flags,
				 unsigned long attrs);
void xen_swiotlb_free_coherent(struct device *hwdev, size_t size, void *vaddr, dma_addr_t dev_addr,
			       unsigned long attrs);
dma_addr_t xen_swiotlb_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
				enum dma_data_direction dir, unsigned long attrs);
void xen_swiotlb_unmap_page(struct device *hwdev, dma_addr_t dev_addr, size_t size, enum dma_data_direction dir,
			    unsigned long attrs);
int xen_swiotlb_map_sg_attrs(struct device *hwdev, struct scatterlist *sgl, int nelems,
			     enum dma_data_direction dir, unsigned long attrs);
void xen_swiotlb_unmap_sg_attrs(struct device *hwdev, struct scatterlist *sgl, int nelems,
				enum dma_data_direction dir, unsigned long attrs);
void xen_swiotlb_sync_single_for_cpu(struct device *hwdev, dma_addr_t dev_addr, size_t size,
				     enum dma_data_direction dir);
void xen_swiotlb_sync_single_for_device(struct device *hwdev, dma_addr_t dev_addr, size_t size,
					enum dma_data_direction dir);
void xen_swiotlb_sync_sg_for_cpu(struct device *hwdev, struct scatterlist *sg, int nelems,
				 enum dma_data_direction dir);
void xen_swiotlb_sync_sg_for_device(struct device *hwdev, struct scatterlist *sg, int nelems,
				    enum dma_data_direction dir);
int xen_swiotlb_dma_mapping_error(struct device *hwdev, dma_addr_t dma_addr);
int xen_swiotlb_dma_supported(struct device *hwdev, u64 mask);
int xen_swiotlb_set_dma_mask(struct device *dev, u64 dma_mask);
int xen_swiotlb_dma_mmap(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr,
			 size_t size, unsigned long attrs);

} // extern "C"
