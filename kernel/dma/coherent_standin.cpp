/*
 * STAND-IN for the DMA-mapping layer until it lands: the system default
 * operations hand out whole pages of the direct map whose physical address
 * is the bus address (no IOMMU, no address limits).
 */
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/irqflags.h>
#include <varno/mm.h>

static unsigned int order_of(size_t size)
{
	unsigned int order = 0;

	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}

static void *nommu_alloc(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp,
			 unsigned long attrs)
{
	const unsigned long addr = __get_free_pages(gfp | __GFP_ZERO, order_of(size));

	if (!addr)
		return nullptr;
	*dma_handle = __mm_pa(addr);
	return (void *)addr;
}

static void nommu_free(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle,
		       unsigned long attrs)
{
	free_pages((unsigned long)vaddr, order_of(size));
}

static const struct dma_map_ops nommu_dma_ops = { nommu_alloc, nommu_free };
extern "C" {
const struct dma_map_ops *dma_ops = &nommu_dma_ops;
}

extern "C" const struct dma_map_ops *get_dma_ops(struct device *dev)
{
	return dev && dev->dma_ops ? dev->dma_ops : dma_ops;
}

extern "C" void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle,
				    gfp_t gfp)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);

	return ops->alloc ? ops->alloc(dev, size, dma_handle, gfp, 0) : nullptr;
}

extern "C" void dma_free_coherent(struct device *dev, size_t size, void *vaddr,
				  dma_addr_t dma_handle)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);

	WARN_ONCE(irqs_disabled(), "coherent DMA memory freed with interrupts disabled\n");
	if (!ops->free || !vaddr)
		return;
	ops->free(dev, size, vaddr, dma_handle, 0);
}
