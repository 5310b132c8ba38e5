/*
 * DMA mapping: coherent memory a device and the processor share.
 *
 * STAND-IN until the DMA-mapping layer lands: the system default operations
 * hand out whole pages of the direct map with their physical address as the
 * bus address (no IOMMU, no address limits). kernel/dma/coherent_standin.cpp.
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>
#include <asm/pgtable_types.h>

struct device;

struct dma_map_ops {
	void *(*alloc)(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp,
		       unsigned long attrs);
	void (*free)(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle,
		     unsigned long attrs);
};

extern "C" {
extern const struct dma_map_ops *dma_ops;
const struct dma_map_ops *get_dma_ops(struct device *dev);
void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
void dma_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
}

/* Managed DMA memory and the common helpers of the mapping back ends (drivers/base/dma-mapping.cpp). */
struct sg_table;
struct vm_area_struct;
struct page;

#define DMA_ATTR_NON_CONSISTENT (1UL << 8)

extern "C" {
void *dmam_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
void dmam_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
void *dmam_alloc_noncoherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
void dmam_free_noncoherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle);
int dma_common_mmap(struct device *dev, struct vm_area_struct *vma, void *cpu_addr,
		    dma_addr_t dma_addr, size_t size);
int dma_common_get_sgtable(struct device *dev, struct sg_table *sgt, void *cpu_addr,
			   dma_addr_t handle, size_t size);
void *dma_common_pages_remap(struct page **pages, size_t size, unsigned long vm_flags,
			     pgprot_t prot, const void *caller);
void *dma_common_contiguous_remap(struct page *page, size_t size, unsigned long vm_flags,
				  pgprot_t prot, const void *caller);
void dma_common_free_remap(void *cpu_addr, size_t size, unsigned long vm_flags);
u64 dma_get_required_mask(struct device *dev);
}

/*
 * Streaming mappings of kernel buffers in the direct map: the physical
 * address is the bus address, and the caches of this architecture are
 * coherent with device accesses, so the syncs only order.
 */
#include <asm/page.h>

enum dma_data_direction {
	DMA_BIDIRECTIONAL = 0,
	DMA_TO_DEVICE = 1,
	DMA_FROM_DEVICE = 2,
	DMA_NONE = 3,
};

#define DMA_MAPPING_ERROR (~(dma_addr_t)0)

static inline dma_addr_t dma_map_single(struct device *, void *ptr, size_t, enum dma_data_direction)
{
	return ptr ? (dma_addr_t)__pa(ptr) : DMA_MAPPING_ERROR;
}
static inline void dma_unmap_single(struct device *, dma_addr_t, size_t, enum dma_data_direction)
{
}
static inline int dma_mapping_error(struct device *, dma_addr_t addr)
{
	return addr == DMA_MAPPING_ERROR;
}
static inline void dma_sync_single_for_cpu(struct device *, dma_addr_t, size_t, enum dma_data_direction)
{
	__asm__ __volatile__("" ::: "memory");
}
static inline void dma_sync_single_for_device(struct device *, dma_addr_t, size_t, enum dma_data_direction)
{
	__asm__ __volatile__("" ::: "memory");
}
