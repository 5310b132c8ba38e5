/*
 * Direct DMA operations without address checks, for buses whose devices
 * reach all memory (nothing on the PC installs them by default).
 */
#include <varno/dma-mapping.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/scatterlist.h>

namespace {

unsigned int size_order(size_t size)
{
	unsigned int order = 0;

	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}

void *dma_noop_alloc(struct device *, size_t size, dma_addr_t *dma_handle, gfp_t gfp,
		     unsigned long)
{
	void *ret = (void *)__get_free_pages(gfp, size_order(size));

	if (ret)
		*dma_handle = __mm_pa(ret);
	return ret;
}

void dma_noop_free(struct device *, size_t size, void *cpu_addr, dma_addr_t, unsigned long)
{
	free_pages((unsigned long)cpu_addr, size_order(size));
}

dma_addr_t dma_noop_map_page(struct device *, struct page *page, unsigned long offset, size_t,
			     enum dma_data_direction, unsigned long)
{
	return page_to_phys(page) + offset;
}

int dma_noop_map_sg(struct device *, struct scatterlist *sgl, int nents, enum dma_data_direction,
		    unsigned long)
{
	struct scatterlist *sg;
	int i;

	for_each_sg(sgl, sg, nents, i) {
		sg->dma_address = sg_phys(sg);
		sg->dma_length = sg->length;
	}
	return nents;
}

int dma_noop_mapping_error(struct device *, dma_addr_t) { return 0; }

int dma_noop_supported(struct device *, u64) { return 1; }

} // namespace

extern "C" constinit const struct dma_map_ops dma_noop_ops = {
	.alloc = dma_noop_alloc,
	.free = dma_noop_free,
	.map_page = dma_noop_map_page,
	.map_sg = dma_noop_map_sg,
	.mapping_error = dma_noop_mapping_error,
	.dma_supported = dma_noop_supported,
	.is_phys = 0,
};
EXPORT_SYMBOL(dma_noop_ops);
