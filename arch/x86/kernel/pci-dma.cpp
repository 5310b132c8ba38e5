/*
 * The PC's DMA-mapping core: the global operations table, the settings of
 * the "iommu" option, the checks every coherent allocation and every mask
 * change pass through, the direct coherent allocator, and the boot-time
 * choice among the bounce buffer and the hardware IOMMUs.
 */
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/mm.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/topology.h>
#include <asm/iommu.h>
#include <asm/gart.h>
#include <asm/iommu_table.h>
#include <asm/x86_init.h>

extern "C" {

constinit const struct dma_map_ops *dma_ops = &nommu_dma_ops;
EXPORT_SYMBOL(dma_ops);

constinit int no_iommu = 0;
constinit int force_iommu = 0;
constinit int iommu_merge = 0;
constinit int panic_on_overflow = 0;
constinit int iommu_sac_force = 0;
constinit int forbid_dac = 0;
constinit int iommu_detected = 0;
constinit int iommu_pass_through = 0;
constinit int swiotlb = 0;
constinit int use_calgary = 1;

/* Stands in for a NULL device in coherent allocations: 32-bit reach. */
constinit struct device x86_dma_fallback_dev = {
	.init_name = "fallback device",
	.numa_node = -1,
	.dma_mask = &x86_dma_fallback_dev.coherent_dma_mask,
	.coherent_dma_mask = 0xffffffffULL,
};
EXPORT_SYMBOL(x86_dma_fallback_dev);

} // extern "C"

namespace {

unsigned int size_order(size_t size)
{
	unsigned int order = 0;

	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}

bool token_is(const char *p, const char *keyword)
{
	return strncmp(p, keyword, strlen(keyword)) == 0;
}

} // namespace

extern "C" int dma_supported(struct device *dev, u64 mask)
{
	const struct dma_map_ops *ops = get_dma_ops(dev);

	if (mask > 0xffffffffULL && forbid_dac > 0) {
		dev_info(dev, "PCI: Disallowing DAC for device\n");
		return 0;
	}
	if (ops->dma_supported)
		return ops->dma_supported(dev, mask);
	/* Anything narrower than ISA's 24 bits cannot reach the DMA zone. */
	if (mask < 0xffffffULL)
		return 0;
	if (iommu_sac_force && mask >= 0xffffffffffULL) {
		dev_info(dev, "Force SAC with mask %llx\n", (unsigned long long)mask);
		return 0;
	}
	return 1;
}
EXPORT_SYMBOL(dma_supported);

extern "C" bool arch_dma_alloc_attrs(struct device **dev, gfp_t *gfp)
{
	if (!*dev)
		*dev = &x86_dma_fallback_dev;

	gfp_t flags = *gfp & ~(GFP_DMA | __GFP_HIGHMEM | GFP_DMA32);
	u64 mask = (*dev)->coherent_dma_mask;

	if (!mask)
		mask = 0xffffffffULL;
	if (mask <= 0xffffffULL)
		flags |= GFP_DMA;
	if (mask <= 0xffffffffULL && !(flags & GFP_DMA))
		flags |= GFP_DMA32;
	*gfp = flags;
	return (*dev)->dma_mask && *(*dev)->dma_mask;
}
EXPORT_SYMBOL(arch_dma_alloc_attrs);

extern "C" void *dma_generic_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_addr,
					    gfp_t flag, unsigned long attrs)
{
	u64 mask = dev ? dev->coherent_dma_mask : 0;

	if (!mask)
		mask = (flag & GFP_DMA) ? 0xffffffULL : 0xffffffffULL;
	flag &= ~__GFP_ZERO;
	const unsigned int order = size_order(size);
	int node = dev ? dev_to_node(dev) : -1;

	if (node < 0)
		node = numa_node_id();
	for (;;) {
		struct page *page = alloc_pages_node(node, flag, order);

		if (!page)
			return nullptr;
		const phys_addr_t addr = page_to_phys(page);
		if (addr + size > mask) {
			__free_pages(page, order);
			/* A narrow mask may still be met from the ISA zone. */
			if (mask < 0xffffffffULL && !(flag & GFP_DMA)) {
				flag = (flag & ~GFP_DMA32) | GFP_DMA;
				continue;
			}
			return nullptr;
		}
		void *vaddr = page_address(page);
		memset(vaddr, 0, size);
		*dma_addr = addr;
		return vaddr;
	}
}

extern "C" void dma_generic_free_coherent(struct device *dev, size_t size, void *vaddr,
					  dma_addr_t dma_addr, unsigned long attrs)
{
	free_pages((unsigned long)vaddr, size_order(size));
}

/*
 * "iommu=": every keyword is matched as a prefix of the token, so one
 * token may set several ("forcesac" is also "force").
 */
extern "C" int __init iommu_setup(char *p)
{
	iommu_merge = 1;
	if (!p)
		return -EINVAL;
	while (*p) {
		if (token_is(p, "off"))
			no_iommu = 1;
		if (token_is(p, "force"))
			force_iommu = 1;
		if (token_is(p, "noforce")) {
			iommu_merge = 0;
			force_iommu = 0;
		}
		if (token_is(p, "biomerge")) {
			iommu_merge = 1;
			force_iommu = 1;
		}
		if (token_is(p, "panic"))
			panic_on_overflow = 1;
		if (token_is(p, "nopanic"))
			panic_on_overflow = 0;
		if (token_is(p, "merge")) {
			iommu_merge = 1;
			force_iommu = 1;
		}
		if (token_is(p, "nomerge"))
			iommu_merge = 0;
		if (token_is(p, "forcesac"))
			iommu_sac_force = 1;
		if (token_is(p, "allowdac"))
			forbid_dac = 0;
		if (token_is(p, "nodac"))
			forbid_dac = 1;
		if (token_is(p, "usedac")) {
			forbid_dac = -1;
			return 1;
		}
		if (token_is(p, "soft"))
			swiotlb = 1;
		if (token_is(p, "pt"))
			iommu_pass_through = 1;
		gart_parse_options(p);
		if (token_is(p, "calgary"))
			use_calgary = 1;
		p += strcspn(p, ",");
		if (*p == ',')
			++p;
	}
	return 0;
}
early_param("iommu", iommu_setup);

extern "C" void __init pci_iommu_alloc(void)
{
	sort_iommu_table(__iommu_table, __iommu_table_end);
	check_iommu_entries(__iommu_table, __iommu_table_end);

	for (struct iommu_table_entry *p = __iommu_table; p < __iommu_table_end; p++) {
		if (!p->detect || p->detect() <= 0)
			continue;
		p->flags |= IOMMU_DETECTED;
		if (p->early_init)
			p->early_init();
		if (p->flags & IOMMU_FINISH_IF_DETECTED)
			break;
	}
}

extern "C" int __init pci_iommu_init(void)
{
	x86_init.iommu.iommu_init();
	for (struct iommu_table_entry *p = __iommu_table; p < __iommu_table_end; p++)
		if ((p->flags & IOMMU_DETECTED) && p->late_init)
			p->late_init();
	return 0;
}
/* After the PCI core and the file systems: the hardware drivers need both. */
rootfs_initcall(pci_iommu_init);

/* Some VIA bridges corrupt dual-address cycles. */
static void via_no_dac(struct pci_dev *dev)
{
	if (forbid_dac == 0) {
		dev_info(&dev->dev, "disabling DAC on VIA PCI bridge\n");
		forbid_dac = 1;
	}
}
DECLARE_PCI_FIXUP_CLASS_FINAL(0x1106 /* VIA */, PCI_ANY_ID, PCI_CLASS_BRIDGE_PCI, 8, via_no_dac);
