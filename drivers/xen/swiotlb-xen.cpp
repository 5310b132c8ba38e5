/*
 * DMA for a paravirtualised guest. Pages the kernel sees as contiguous sit
 * on arbitrary machine frames, and devices see machine addresses, so a
 * buffer goes to a device directly only when its machine frames are
 * contiguous and under the device's mask; otherwise it is bounced through an
 * area whose frames the hypervisor made contiguous and low. The slots of
 * that area are the software IO TLB's.
 */
#include <varno/xen/swiotlb-xen.h>
#include <varno/xen/xen-ops.h>
#include <varno/xen/page.h>
#include <varno/xen/xen.h>
#include <varno/swiotlb.h>
#include <varno/trace_events_swiotlb.h>
#include <varno/bootmem.h>
#include <varno/bitops.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/scatterlist.h>
#include <varno/string.h>

#undef pr_fmt
// Sets up a bounce area and implements the DMA operations on top of it. Initialisation allocates
// the area, has its segments made machine-contiguous, and only then records its bus address and
// hands it to the slot allocator. Mapping translates a pseudo-physical address to a bus address
// and uses it directly if it passes the mask and contiguity tests, or else takes slots from the
// area. Unmap and sync keep no record of that choice: they work it out again from the bus address,
// and do nothing for buffers outside the area.
#define pr_fmt(fmt) "xen:swiotlb_xen: " fmt

extern "C" {
// The end is exclusive. Both are kernel virtual addresses, so comparisons with a bus address first
// convert each side to pseudo-physical.
char *xen_io_tlb_start, *xen_io_tlb_end;
unsigned long xen_io_tlb_nslabs;
/* The bus address of the area's start, handed to the slot allocator. */
u64 start_dma_addr;
}

/* What a bus address is when nothing can map it. */
constexpr dma_addr_t DMA_ERROR_CODE = 0;

// The smallest page order that holds size bytes. With 4 KiB pages, 4096 gives 0, 4097 gives 1 and
// 12288 gives 2, that is four pages. The first test also keeps a size of 0 from wrapping in the
// subtraction.
static unsigned int order_of(size_t size)
{
	return size <= PAGE_SIZE ? 0 : (unsigned int)fls64((size - 1) >> PAGE_SHIFT);
}

// Only the frame number is translated; the offset within the page carries over. If page 0x100 sits
// on machine frame 0x8a3, address 0x100234 becomes 0x8a3234. The result holds for that one page,
// since the next may sit on an unrelated frame.
static dma_addr_t xen_phys_to_bus(phys_addr_t paddr)
{
	const unsigned long bfn = pfn_to_gfn(PFN_DOWN(paddr));
	return ((dma_addr_t)bfn << PAGE_SHIFT) | (paddr & ~PAGE_MASK);
}

static phys_addr_t xen_bus_to_phys(dma_addr_t baddr)
{
	const unsigned long pfn = gfn_to_pfn(PFN_DOWN(baddr));
	return ((phys_addr_t)pfn << PAGE_SHIFT) | (baddr & ~PAGE_MASK);
}

/* The machine frame maps back to the same pseudo-physical one: ours, not a foreign page. */
static bool is_local_bfn(unsigned long bfn)
{
	// With automatic translation the guest keeps no frame table of its own to check against, so
	// the round trip below is skipped.
	if (xen_feature(XENFEAT_auto_translated_physmap))
		return true;
	const unsigned long pfn = mfn_to_pfn(bfn);
	return pfn != INVALID_P2M_ENTRY && pfn_to_gfn(pfn) == bfn;
}

static bool is_xen_swiotlb_buffer(dma_addr_t dma_addr)
{
	// Ownership is tested before the address is converted back, because a foreign frame has no
	// dependable pseudo-physical address to compare with the area.
	const unsigned long bfn = PFN_DOWN(dma_addr);
	if (!is_local_bfn(bfn))
		return false;
	const phys_addr_t paddr = xen_bus_to_phys(dma_addr);
	return paddr >= __pa(xen_io_tlb_start) && paddr < __pa(xen_io_tlb_end);
}

/* Whether the range's pages sit on consecutive machine frames. */
static bool range_straddles_page_boundary(phys_addr_t p, size_t size)
{
	const unsigned int offset = p & ~PAGE_MASK;
	if (offset + size <= PAGE_SIZE)
		return false;
	// True as soon as one page's frame is not the successor of the one before. With 4 KiB pages,
	// offset 0xf00 and size 0x200 reach 0x1100, which rounds up to two pages and so needs one
	// comparison. A range inside a single page has returned false already.
	unsigned long next_bfn = pfn_to_gfn(PFN_DOWN(p));
	const unsigned int nr_pages = (unsigned int)((offset + size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	for (unsigned int i = 1; i < nr_pages; i++)
		if (pfn_to_gfn(PFN_DOWN(p) + i) != ++next_bfn)
			return true;
	return false;
}

static bool dma_capable(struct device *dev, dma_addr_t addr, size_t size)
{
	// The last byte must be reachable, not the one after it: 0xfffff000 with size 0x1000 ends at
	// 0xffffffff and fits a 32-bit mask. A device without a mask counts as incapable, which sends
	// its buffers to the bounce area.
	return dev->dma_mask && addr + size - 1 <= *dev->dma_mask;
}

enum xen_swiotlb_err {
	XEN_SWIOTLB_UNKNOWN = 0,
	XEN_SWIOTLB_ENOMEM,
	XEN_SWIOTLB_EFIXUP,
};

static const char *xen_swiotlb_error(enum xen_swiotlb_err err)
{
	switch (err) {
	case XEN_SWIOTLB_ENOMEM:
		return "Cannot allocate Xen-SWIOTLB buffer\n";
	case XEN_SWIOTLB_EFIXUP:
		return "Failed to get contiguous memory for DMA from Xen!\n"
		       "You either: don't have the permissions, do not have enough free memory under 4GB, "
		       "or the hypervisor memory is too fragmented!";
	default:
		break;
	}
	return "";
}

/*
 * Trade the area for machine-contiguous memory a segment at a time, from as
 * low as 256 KiB of address space upwards; each segment starts at the width
 * the previous one needed.
 */
static int xen_swiotlb_fixup(void *buf, size_t size, unsigned long nslabs)
{
	// The order of a full segment plus the page shift is the narrowest width that could address
	// it, so trying anything smaller would be pointless.
	unsigned int dma_bits = order_of(IO_TLB_SEGSIZE << IO_TLB_SHIFT) + PAGE_SHIFT;
	unsigned long i = 0;

	do {
		// The last segment may be shorter than the others when nslabs is not a multiple of the
		// segment size.
		const unsigned long slabs = min_t(unsigned long, nslabs - i, IO_TLB_SEGSIZE);
		int rc;
		do {
			dma_addr_t dma_handle;
			// A refusal widens the address limit by one bit and tries again, 32 bits being the
			// last width tried. The width is not reset between segments. Earlier segments stay
			// exchanged when a later one fails.
			rc = xen_create_contiguous_region(__pa((char *)buf + (i << IO_TLB_SHIFT)),
							  order_of(slabs << IO_TLB_SHIFT), dma_bits, &dma_handle);
		} while (rc && dma_bits++ < 32);
		if (rc)
			return rc;
		i += slabs;
	} while (i < nslabs);
	return 0;
}

extern "C" int xen_swiotlb_init(int verbose, bool early)
{
	enum xen_swiotlb_err m_ret = XEN_SWIOTLB_UNKNOWN;
	// Counts the retries after the first attempt, so there are up to four attempts in all.
	unsigned int repeat = 3;
	unsigned long bytes;
	unsigned int order;
	int rc = -ENOMEM;

	// A size already chosen for the software IO TLB wins; zero falls back to the default below.
	xen_io_tlb_nslabs = swiotlb_nr_tbl();
retry:
	if (!xen_io_tlb_nslabs)
		xen_io_tlb_nslabs = IO_TLB_DEFAULT_SIZE >> IO_TLB_SHIFT;
	bytes = xen_io_tlb_nslabs << IO_TLB_SHIFT;
	order = order_of(xen_io_tlb_nslabs << IO_TLB_SHIFT);

	if (early) {
		xen_io_tlb_start = static_cast<char *>(memblock_virt_alloc_nopanic(PAGE_ALIGN(bytes), PAGE_SIZE));
	} else {
		/* Halving down to 2 MiB: the next step would be below the smallest pool. */
		constexpr unsigned int SLABS_PER_PAGE = 1 << (PAGE_SHIFT - IO_TLB_SHIFT);
		while ((SLABS_PER_PAGE << order) > IO_TLB_MIN_SLABS) {
			xen_io_tlb_start = reinterpret_cast<char *>(__get_free_pages(GFP_KERNEL | __GFP_NOWARN, order));
			if (xen_io_tlb_start)
				break;
			// Each refusal halves the request, and order ends up as the size really obtained,
			// which the later free relies on.
			order--;
		}
		if (xen_io_tlb_start && order != order_of(bytes)) {
			pr_warn("Warning: only able to allocate %ld MB for software IO TLB\n",
				(long)((PAGE_SIZE << order) >> 20));
			// The slab count and byte count must shrink with the allocation, because the area's
			// end and the fixup are computed from them. Order 12 with 4 KiB pages is reported as
			// 16 MB.
			xen_io_tlb_nslabs = SLABS_PER_PAGE << order;
			bytes = xen_io_tlb_nslabs << IO_TLB_SHIFT;
		}
	}
	if (!xen_io_tlb_start) {
		m_ret = XEN_SWIOTLB_ENOMEM;
		rc = -ENOMEM;
		goto error;
	}
	xen_io_tlb_end = xen_io_tlb_start + bytes;

	rc = xen_swiotlb_fixup(xen_io_tlb_start, bytes, xen_io_tlb_nslabs);
	if (rc) {
		/* Early, the page allocator is not up yet: the area goes back where it came from. */
		if (early)
			memblock_free(__pa(xen_io_tlb_start), PAGE_ALIGN(bytes));
		else {
			free_pages((unsigned long)xen_io_tlb_start, order);
			xen_io_tlb_start = nullptr;
		}
		m_ret = XEN_SWIOTLB_EFIXUP;
		goto error;
	}
	// Has to follow the fixup: the exchange changes the machine frames behind the area, so a bus
	// address taken earlier would be stale.
	start_dma_addr = xen_phys_to_bus(__pa(xen_io_tlb_start));
	if (early) {
		if (swiotlb_init_with_tbl(xen_io_tlb_start, xen_io_tlb_nslabs, verbose))
			panic("Cannot allocate SWIOTLB buffer");
		rc = 0;
	} else {
		rc = swiotlb_late_init_with_tbl(xen_io_tlb_start, xen_io_tlb_nslabs);
	}
	return rc;

error:
	if (repeat--) {
		// Halves the area for the next attempt but never asks for fewer than 1024 slabs. Starting
		// from 32768, the retries use 16384, 8192 and 4096.
		xen_io_tlb_nslabs = max(1024UL, xen_io_tlb_nslabs >> 1);
		pr_info("Lowering to %luMB\n", (xen_io_tlb_nslabs << IO_TLB_SHIFT) >> 20);
		xen_io_tlb_start = nullptr;
		goto retry;
	}
	pr_err("%s (rc:%d)\n", xen_swiotlb_error(m_ret), rc);
	if (early)
		panic("%s (rc:%d)", xen_swiotlb_error(m_ret), rc);
	else if (xen_io_tlb_start)
		free_pages((unsigned long)xen_io_tlb_start, order);
	return rc;
}

extern "C" void *xen_swiotlb_alloc_coherent(struct device *hwdev, size_t size, dma_addr_t *dma_handle,
					    gfp_t flags, unsigned long attrs)
{
	const unsigned int order = order_of(size);

	// Zone flags select by pseudo-physical address, which says nothing about the machine address a
	// device sees. High memory must be avoided because the code below needs a direct kernel
	// address for __pa and memset.
	flags &= ~(__GFP_DMA | __GFP_HIGHMEM);
	void *ret = reinterpret_cast<void *>(__get_free_pages(flags, order));
	if (!ret)
		return nullptr;

	// A device that names no coherent mask is assumed to reach 32 bits.
	u64 dma_mask = DMA_BIT_MASK(32);
	if (hwdev && hwdev->coherent_dma_mask)
		dma_mask = hwdev->coherent_dma_mask;

	const phys_addr_t phys = __pa(ret);
	const dma_addr_t dev_addr = xen_phys_to_bus(phys);
	// Pages that happen to be in reach and consecutive are used as they are. Otherwise the
	// hypervisor is asked to exchange them, with the mask given as a bit count: 0xffffffff becomes
	// 32. The exchange fills in the handle itself.
	if (dev_addr + size - 1 <= dma_mask && !range_straddles_page_boundary(phys, size)) {
		*dma_handle = dev_addr;
	} else if (xen_create_contiguous_region(phys, order, (unsigned int)fls64(dma_mask), dma_handle) != 0) {
		free_pages((unsigned long)ret, order);
		return nullptr;
	}
	// Clearing comes after the exchange, since the frames behind these pages may have been
	// replaced by it.
	memset(ret, 0, size);
	return ret;
}
EXPORT_SYMBOL_GPL(xen_swiotlb_alloc_coherent);

extern "C" void xen_swiotlb_free_coherent(struct device *hwdev, size_t size, void *vaddr, dma_addr_t dev_addr,
					  unsigned long attrs)
{
	const unsigned int order = order_of(size);
	u64 dma_mask = DMA_BIT_MASK(32);
	if (hwdev && hwdev->coherent_dma_mask)
		dma_mask = hwdev->coherent_dma_mask;

	/*
	 * A buffer that was traded for contiguous low memory went there because
	 * it was out of reach or scattered: give the frames back the same test.
	 */
	const phys_addr_t phys = __pa(vaddr);
	if ((dev_addr + size - 1 > dma_mask) || range_straddles_page_boundary(phys, size))
		xen_destroy_contiguous_region(phys, order);
	free_pages((unsigned long)vaddr, order);
}
EXPORT_SYMBOL_GPL(xen_swiotlb_free_coherent);

extern "C" dma_addr_t xen_swiotlb_map_page(struct device *dev, struct page *page, unsigned long offset,
					   size_t size, enum dma_data_direction dir, unsigned long attrs)
{
	const phys_addr_t phys = page_to_phys(page) + offset;
	const dma_addr_t dev_addr = xen_phys_to_bus(phys);

	BUG_ON(dir == DMA_NONE);
	// All three conditions must hold for a direct mapping; forcing the bounce area overrides the
	// other two.
	if (dma_capable(dev, dev_addr, size) && !range_straddles_page_boundary(phys, size) &&
	    swiotlb_force != SWIOTLB_FORCE)
		return dev_addr;

	trace_swiotlb_bounced(dev, dev_addr, size, swiotlb_force);
	// The allocator returns a pseudo-physical slot address, which still has to be translated
	// before a device can use it.
	const phys_addr_t map = swiotlb_tbl_map_single(dev, start_dma_addr, phys, size, dir);
	if (map == SWIOTLB_MAP_ERROR)
		return DMA_ERROR_CODE;

	const dma_addr_t bounced = xen_phys_to_bus(map);
	// Just the mask is tested here; contiguity of the slots rests on what xen_swiotlb_fixup
	// arranged for each segment.
	if (dma_capable(dev, bounced, size))
		return bounced;
	/* The area itself is beyond this device. */
	swiotlb_tbl_unmap_single(dev, map, size, dir);
	return DMA_ERROR_CODE;
}
EXPORT_SYMBOL_GPL(xen_swiotlb_map_page);

static void xen_unmap_single(struct device *hwdev, dma_addr_t dev_addr, size_t size, enum dma_data_direction dir)
{
	BUG_ON(dir == DMA_NONE);
	// The address alone tells whether slots were taken, so a directly mapped buffer has nothing to
	// release. Callers must pass the size they mapped.
	if (is_xen_swiotlb_buffer(dev_addr))
		swiotlb_tbl_unmap_single(hwdev, xen_bus_to_phys(dev_addr), size, dir);
}

extern "C" void xen_swiotlb_unmap_page(struct device *hwdev, dma_addr_t dev_addr, size_t size,
				       enum dma_data_direction dir, unsigned long attrs)
{
	xen_unmap_single(hwdev, dev_addr, size, dir);
}
EXPORT_SYMBOL_GPL(xen_swiotlb_unmap_page);

static void xen_swiotlb_sync_single(struct device *hwdev, dma_addr_t dev_addr, size_t size,
				    enum dma_data_direction dir, enum dma_sync_target target)
{
	BUG_ON(dir == DMA_NONE);
	// A directly mapped buffer is seen by both sides in the same memory, so copying is needed for
	// bounced ones only.
	if (is_xen_swiotlb_buffer(dev_addr))
		swiotlb_tbl_sync_single(hwdev, xen_bus_to_phys(dev_addr), size, dir, target);
}

extern "C" void xen_swiotlb_sync_single_for_cpu(struct device *hwdev, dma_addr_t dev_addr, size_t size,
						enum dma_data_direction dir)
{
	xen_swiotlb_sync_single(hwdev, dev_addr, size, dir, SYNC_FOR_CPU);
}
EXPORT_SYMBOL_GPL(xen_swiotlb_sync_single_for_cpu);

extern "C" void xen_swiotlb_sync_single_for_device(struct device *hwdev, dma_addr_t dev_addr, size_t size,
						   enum dma_data_direction dir)
{
	xen_swiotlb_sync_single(hwdev, dev_addr, size, dir, SYNC_FOR_DEVICE);
}
EXPORT_SYMBOL_GPL(xen_swiotlb_sync_single_for_device);

extern "C" void xen_swiotlb_unmap_sg_attrs(struct device *hwdev, struct scatterlist *sgl, int nelems,
					   enum dma_data_direction dir, unsigned long attrs)
{
	struct scatterlist *sg;
	int i;

	BUG_ON(dir == DMA_NONE);
	for_each_sg(sgl, sg, nelems, i)
		xen_unmap_single(hwdev, sg->dma_address, sg->dma_length, dir);
}
EXPORT_SYMBOL_GPL(xen_swiotlb_unmap_sg_attrs);

extern "C" int xen_swiotlb_map_sg_attrs(struct device *hwdev, struct scatterlist *sgl, int nelems,
					enum dma_data_direction dir, unsigned long attrs)
{
	struct scatterlist *sg;
	int i;

	BUG_ON(dir == DMA_NONE);
	// Entries are mapped one for one and never merged, so success returns nelems unchanged and
	// zero is left to mean failure.
	for_each_sg(sgl, sg, nelems, i) {
		const phys_addr_t paddr = sg_phys(sg);
		const dma_addr_t dev_addr = xen_phys_to_bus(paddr);

		// The mask pointer is tested for the device, while length and contiguity are judged per
		// entry, so one list may mix direct and bounced entries.
		if (swiotlb_force == SWIOTLB_FORCE || !hwdev->dma_mask ||
		    !dma_capable(hwdev, dev_addr, sg->length) || range_straddles_page_boundary(paddr, sg->length)) {
			const phys_addr_t map = swiotlb_tbl_map_single(hwdev, start_dma_addr, paddr, sg->length, dir);
			if (map == SWIOTLB_MAP_ERROR) {
				dev_warn(hwdev, "swiotlb buffer is full\n");
				/* Give back what this list took so far. */
				xen_swiotlb_unmap_sg_attrs(hwdev, sgl, i, dir, attrs);
				// The unmap above covers entries 0 to i - 1, the ones whose DMA fields this call
				// has filled in: a failure at entry 2 releases 0 and 1. The zero length then marks
				// the list as unmapped.
				sgl[0].dma_length = 0;
				return 0;
			}
			sg->dma_address = xen_phys_to_bus(map);
		} else {
			sg->dma_address = dev_addr;
		}
		// Set for direct and bounced entries alike, because unmap and sync read the DMA length and
		// not the original one.
		sg->dma_length = sg->length;
	}
	return nelems;
}
EXPORT_SYMBOL_GPL(xen_swiotlb_map_sg_attrs);

static void xen_swiotlb_sync_sg(struct device *hwdev, struct scatterlist *sgl, int nelems,
				enum dma_data_direction dir, enum dma_sync_target target)
{
	struct scatterlist *sg;
	int i;

	// Takes the address and length stored by xen_swiotlb_map_sg_attrs, so the list must have been
	// mapped first.
	for_each_sg(sgl, sg, nelems, i)
		xen_swiotlb_sync_single(hwdev, sg->dma_address, sg->dma_length, dir, target);
}

extern "C" void xen_swiotlb_sync_sg_for_cpu(struct device *hwdev, struct scatterlist *sg, int nelems,
					    enum dma_data_direction dir)
{
	xen_swiotlb_sync_sg(hwdev, sg, nelems, dir, SYNC_FOR_CPU);
}
EXPORT_SYMBOL_GPL(xen_swiotlb_sync_sg_for_cpu);

extern "C" void xen_swiotlb_sync_sg_for_device(struct device *hwdev, struct scatterlist *sg, int nelems,
					       enum dma_data_direction dir)
{
	xen_swiotlb_sync_sg(hwdev, sg, nelems, dir, SYNC_FOR_DEVICE);
}
EXPORT_SYMBOL_GPL(xen_swiotlb_sync_sg_for_device);

extern "C" int xen_swiotlb_dma_mapping_error(struct device *hwdev, dma_addr_t dma_addr)
{
	// Zero is the value xen_swiotlb_map_page returns on failure, so bus address 0 can never count
	// as a good mapping.
	return dma_addr == DMA_ERROR_CODE;
}
EXPORT_SYMBOL_GPL(xen_swiotlb_dma_mapping_error);

extern "C" int xen_swiotlb_dma_supported(struct device *hwdev, u64 mask)
{
	// Converts the area's last byte rather than its end, which lies one past the area and may
	// belong to a page on an unrelated frame.
	return xen_phys_to_bus(__pa(xen_io_tlb_end - 1)) <= mask;
}
EXPORT_SYMBOL_GPL(xen_swiotlb_dma_supported);

extern "C" int xen_swiotlb_set_dma_mask(struct device *dev, u64 dma_mask)
{
	// The mask is stored through the device's own pointer, so a device without one is refused. On
	// -EIO the old mask stays in force.
	if (!dev->dma_mask || !xen_swiotlb_dma_supported(dev, dma_mask))
		return -EIO;
	*dev->dma_mask = dma_mask;
	return 0;
}
EXPORT_SYMBOL_GPL(xen_swiotlb_set_dma_mask);

extern "C" int xen_swiotlb_dma_mmap(struct device *dev, struct vm_area_struct *vma, void *cpu_addr,
				    dma_addr_t dma_addr, size_t size, unsigned long attrs)
{
	return dma_common_mmap(dev, vma, cpu_addr, dma_addr, size);
}
EXPORT_SYMBOL_GPL(xen_swiotlb_dma_mmap);

// The table through which the DMA layer reaches the functions above. Operations set to nullptr
// have no implementation here, and is_phys is 0 because bus addresses differ from the kernel's
// physical ones.
extern "C" const struct dma_map_ops xen_swiotlb_dma_ops = {
	.alloc = xen_swiotlb_alloc_coherent,
	.free = xen_swiotlb_free_coherent,
	.mmap = xen_swiotlb_dma_mmap,
	.get_sgtable = nullptr,
	.map_page = xen_swiotlb_map_page,
	.unmap_page = xen_swiotlb_unmap_page,
	.map_sg = xen_swiotlb_map_sg_attrs,
	.unmap_sg = xen_swiotlb_unmap_sg_attrs,
	.map_resource = nullptr,
	.unmap_resource = nullptr,
	.sync_single_for_cpu = xen_swiotlb_sync_single_for_cpu,
	.sync_single_for_device = xen_swiotlb_sync_single_for_device,
	.sync_sg_for_cpu = xen_swiotlb_sync_sg_for_cpu,
	.sync_sg_for_device = xen_swiotlb_sync_sg_for_device,
	.mapping_error = xen_swiotlb_dma_mapping_error,
	.dma_supported = xen_swiotlb_dma_supported,
	.set_dma_mask = xen_swiotlb_set_dma_mask,
	.is_phys = 0,
};
