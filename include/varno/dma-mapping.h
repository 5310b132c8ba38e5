/*
 * DMA mapping: coherent memory a device and the processor share.
 *
 * STAND-IN until the DMA-mapping layer lands: the system default operations
 * hand out whole pages of the direct map with their physical address as the
 * bus address (no IOMMU, no address limits). drivers/base/device_standin.cpp.
 */
#pragma once
#include <varno/types.h>
#include <varno/gfp.h>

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
