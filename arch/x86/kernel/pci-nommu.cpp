/*
 * The direct mapping: a DMA address is the physical address, and a buffer
 * the device's mask cannot reach is refused rather than bounced.
 */
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/scatterlist.h>

namespace {

bool check_addr(const char *name, struct device *hwdev, dma_addr_t bus, size_t size)
{
	if (!hwdev)
		return true;
	if (hwdev->dma_mask && bus + size - 1 <= *hwdev->dma_mask)
		return true;
	/* Narrow ISA-style masks are expected to miss; wider ones are a driver bug. */
	if (hwdev->dma_mask && *hwdev->dma_mask >= 0xffffffffULL)
		printk(KERN_ERR "nommu_%s: overflow %llx+%zu of device mask %llx\n", name,
		       (unsigned long long)bus, size, (unsigned long long)*hwdev->dma_mask);
	return false;
}

dma_addr_t nommu_map_page(struct device *dev, struct page *page, unsigned long offset,
			  size_t size, enum dma_data_direction, unsigned long)
{
	const dma_addr_t bus = page_to_phys(page) + offset;

	WARN_ON(size == 0);
	if (!check_addr("map_single", dev, bus, size))
		return 0;
	return bus;
}

int nommu_map_sg(struct device *hwdev, struct scatterlist *sg, int nents,
		 enum dma_data_direction, unsigned long)
{
	struct scatterlist *s;
	int i;

	WARN_ON(nents == 0 || sg[0].length == 0);
	for_each_sg(sg, s, nents, i) {
		BUG_ON(!sg_page(s));
		s->dma_address = sg_phys(s);
		if (!check_addr("map_sg", hwdev, s->dma_address, s->length))
			return 0;
		s->dma_length = s->length;
	}
	return nents;
}

void nommu_sync_single_for_device(struct device *, dma_addr_t, size_t, enum dma_data_direction)
{
}

void nommu_sync_sg_for_device(struct device *, struct scatterlist *, int, enum dma_data_direction)
{
}

} // namespace

extern "C" constinit const struct dma_map_ops nommu_dma_ops = {
	.alloc = dma_generic_alloc_coherent,
	.free = dma_generic_free_coherent,
	.map_page = nommu_map_page,
	.map_sg = nommu_map_sg,
	.sync_single_for_device = nommu_sync_single_for_device,
	.sync_sg_for_device = nommu_sync_sg_for_device,
	.is_phys = 1,
};
