/*
 * The PC's use of the software IO TLB: when it is detected (forced, or
 * memory above 4 GiB) and its coherent allocations, which try the direct
 * allocator first and the pool only for what it cannot give.
 */
#include <varno/dma-mapping.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/swiotlb.h>
#include <asm/iommu.h>
#include <asm/iommu_table.h>
#include <varno/xen/pci.h>
#include <asm/setup.h>

extern "C" void *x86_swiotlb_alloc_coherent(struct device *hwdev, size_t size,
					    dma_addr_t *dma_handle, gfp_t flags,
					    unsigned long attrs)
{
	void *vaddr;

	flags |= __GFP_NOWARN;
	vaddr = dma_generic_alloc_coherent(hwdev, size, dma_handle, flags, attrs);
	if (vaddr)
		return vaddr;
	return swiotlb_alloc_coherent(hwdev, size, dma_handle, flags);
}

extern "C" void x86_swiotlb_free_coherent(struct device *dev, size_t size, void *vaddr,
					  dma_addr_t dma_addr, unsigned long attrs)
{
	if (is_swiotlb_buffer(dma_addr))
		swiotlb_free_coherent(dev, size, vaddr, dma_addr);
	else
		dma_generic_free_coherent(dev, size, vaddr, dma_addr, attrs);
}

extern "C" constinit const struct dma_map_ops swiotlb_dma_ops = {
	.alloc = x86_swiotlb_alloc_coherent,
	.free = x86_swiotlb_free_coherent,
	.map_page = swiotlb_map_page,
	.unmap_page = swiotlb_unmap_page,
	.map_sg = swiotlb_map_sg_attrs,
	.unmap_sg = swiotlb_unmap_sg_attrs,
	.sync_single_for_cpu = swiotlb_sync_single_for_cpu,
	.sync_single_for_device = swiotlb_sync_single_for_device,
	.sync_sg_for_cpu = swiotlb_sync_sg_for_cpu,
	.sync_sg_for_device = swiotlb_sync_sg_for_device,
	.mapping_error = swiotlb_dma_mapping_error,
	.is_phys = 0,
};

/* "swiotlb=force", "swiotlb=noforce" and "iommu=soft" all end detection here. */
extern "C" int __init pci_swiotlb_detect_override(void)
{
	if (swiotlb_force == SWIOTLB_FORCE)
		swiotlb = 1;
	return swiotlb | (int)swiotlb_force;
}
IOMMU_INIT_FINISH(pci_swiotlb_detect_override, pci_xen_swiotlb_detect, pci_swiotlb_init, pci_swiotlb_late_init);

/* Memory above 4 GiB: bounce for 32-bit devices unless a hardware IOMMU takes over later. */
extern "C" int __init pci_swiotlb_detect_4gb(void)
{
	if (!no_iommu && max_possible_pfn > 0x100000UL)
		swiotlb = 1;
	return swiotlb;
}
IOMMU_INIT(pci_swiotlb_detect_4gb, pci_swiotlb_detect_override, pci_swiotlb_init,
	   pci_swiotlb_late_init);

extern "C" void __init pci_swiotlb_init(void)
{
	if (swiotlb) {
		swiotlb_init(0);
		dma_ops = &swiotlb_dma_ops;
	}
}

extern "C" void __init pci_swiotlb_late_init(void)
{
	/* A hardware IOMMU took over: give the pool back. */
	if (!swiotlb) {
		swiotlb_free();
	} else {
		printk(KERN_INFO "PCI-DMA: Using software bounce buffering for IO (SWIOTLB)\n");
		swiotlb_print_info();
	}
}
