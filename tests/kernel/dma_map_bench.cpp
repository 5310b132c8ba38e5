/*
 * The cost of mapping and unmapping one 4 KiB page for a device: through
 * the direct table, bouncing through the software IO TLB (a late pool of
 * the benchmark's own when the boot made none), and through an Intel VT-d
 * unit when one translates (a boot with "intel_iommu=on" on q35 with an
 * intel-iommu and an edu device; elsewhere that figure is reported as 0).
 * Under -icount a nanosecond is one guest instruction.
 */
#include <varno/ktest.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/dmar.h>
#include <varno/gfp.h>
#include <varno/mm.h>
#include <varno/pci.h>
#include <varno/printk.h>
#include <varno/swiotlb.h>

namespace {

constexpr int RUNS = 2000;

u64 measure(struct device *dev, struct page *page)
{
	const u64 start = kbench_clock_ns();
	for (int i = 0; i < RUNS; i++) {
		const dma_addr_t h = dma_map_page(dev, page, 0, PAGE_SIZE, DMA_TO_DEVICE);
		if (dma_mapping_error(dev, h))
			return 0;
		dma_unmap_page(dev, h, PAGE_SIZE, DMA_TO_DEVICE);
	}
	return (kbench_clock_ns() - start) / RUNS;
}

struct BenchDev {
	struct device dev = {};
	u64 mask;

	explicit BenchDev(u64 m) : mask(m)
	{
		dev.init_name = "dma-bench";
		dev.numa_node = -1;
		dev.dma_mask = &mask;
		dev.coherent_dma_mask = m;
	}
};

void bench_direct(const struct kbench *b)
{
	BenchDev d(DMA_BIT_MASK(64));
	d.dev.archdata.dma_ops = &nommu_dma_ops;
	struct page *page = alloc_page(GFP_KERNEL);
	kbench_report(b, "ns/map+unmap", page ? measure(&d.dev, page) : 0);
	if (page)
		__free_page(page);
}

void bench_swiotlb(const struct kbench *b)
{
	bool own = false;
	if (!io_tlb_orig_addr) {
		const unsigned long saved = io_tlb_nslabs;
		io_tlb_nslabs = 0;
		own = swiotlb_late_init_with_default_size(2UL << 20) == 0;
		if (!own)
			io_tlb_nslabs = saved;
	}
	/* A mask below every ordinary page: every mapping bounces. */
	BenchDev d(io_tlb_end - 1);
	d.dev.archdata.dma_ops = &swiotlb_dma_ops;
	struct page *page = alloc_page(GFP_KERNEL);
	const bool bounces = page && page_to_phys(page) + PAGE_SIZE > io_tlb_end;
	kbench_report(b, "ns/map+unmap", bounces && io_tlb_orig_addr ? measure(&d.dev, page) : 0);
	if (page)
		__free_page(page);
	if (own)
		swiotlb_free();
}

void bench_intel_iommu(const struct kbench *b)
{
	struct pci_dev *pdev = pci_get_device(0x1234, 0x11e8, nullptr);
	if (!intel_iommu_enabled || !pdev) {
		pr_info("kbench: dma_map_unmap_intel_iommu: no VT-d unit with an edu device in this boot\n");
		kbench_report(b, "ns/map+unmap", 0);
		pci_dev_put(pdev);
		return;
	}
	struct page *page = alloc_page(GFP_KERNEL);
	kbench_report(b, "ns/map+unmap", page ? measure(&pdev->dev, page) : 0);
	if (page)
		__free_page(page);
	pci_dev_put(pdev);
}

} // namespace

KBENCH(dma_map_unmap_direct, bench_direct);
KBENCH(dma_map_unmap_swiotlb, bench_swiotlb);
KBENCH(dma_map_unmap_intel_iommu, bench_intel_iommu);
