/*
 * Host version of the PC's direct DMA operations for the pool tests: whole
 * host pages whose address stands for the bus address, every device able
 * to reach them.
 */
#include "host_prefix.h"
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/mm.h>
#include "host_unprefix.h"

namespace {

unsigned int order_of(size_t size)
{
	unsigned int order = 0;

	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}

void *host_alloc(struct device *, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long)
{
	const unsigned long addr = __get_free_pages(gfp | __GFP_ZERO, order_of(size));

	if (!addr)
		return nullptr;
	*dma_handle = __mm_pa(addr);
	return (void *)addr;
}

void host_free(struct device *, size_t size, void *vaddr, dma_addr_t, unsigned long)
{
	free_pages((unsigned long)vaddr, order_of(size));
}

} // namespace

extern "C" {
const struct dma_map_ops nommu_dma_ops = { .alloc = host_alloc, .free = host_free, .is_phys = 1 };
const struct dma_map_ops *dma_ops = &nommu_dma_ops;

bool arch_dma_alloc_attrs(struct device **, gfp_t *) { return true; }
}
