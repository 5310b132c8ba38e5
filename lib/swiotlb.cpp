/*
 * The software IO TLB. A buffer that a device's mask cannot reach is copied
 * into a run of 2048-byte slabs of a low pool, and the device is given the
 * run's address; the copy goes back when the mapping ends or is synced.
 *
 * Each free slab holds the number of free slabs from it up to the end of its
 * 128-slab segment, so a search tests a candidate in O(1) and a run never
 * crosses a segment end.
 */
#include <varno/bootmem.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/iommu-helper.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/scatterlist.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/swiotlb.h>
#include <varno/trace_events_swiotlb.h>

#define IO_TLB_OVERFLOW_SIZE 32768UL
#define INVALID_PHYS_ADDR (~(phys_addr_t)0)

extern "C" {
// SWIOTLB_FORCE bounces streaming mappings even when the device could reach the buffer;
// SWIOTLB_NO_FORCE makes map_single refuse to bounce.
constinit enum swiotlb_force swiotlb_force = SWIOTLB_NORMAL;
// Physical bounds of the pool, end exclusive. Both are 0 while there is no pool, so
// is_swiotlb_buffer matches nothing.
constinit phys_addr_t io_tlb_start = 0, io_tlb_end = 0;
// Pool size in slabs. The command line may set it before the pool exists, and the init functions
// then take it as the requested size.
constinit unsigned long io_tlb_nslabs = 0;
// Per slab, the free count described at the top; 0 means the slab is in use.
constinit unsigned int *io_tlb_list = nullptr;
// Per slab, the physical address of the buffer part it mirrors, or INVALID_PHYS_ADDR when it
// belongs to no mapping.
constinit phys_addr_t *io_tlb_orig_addr = nullptr;
// Where the next search starts. It moves past each new run, so searches rotate through the pool
// instead of rescanning its start.
constinit unsigned int io_tlb_index = 0;
// Stands for a failed mapping: swiotlb_map_page returns this address and swiotlb_dma_mapping_error
// compares against it. It is allocated apart from the pool, so unmap and sync ignore it.
constinit phys_addr_t io_tlb_overflow_buffer = 0;
constinit bool no_iotlb_memory = false;
// Tells swiotlb_free which allocator the memory came from: the page allocator if set, memblock if
// not.
constinit int late_alloc = 0;
}

// Guards the free counts and io_tlb_index. Data is copied outside it, while the slabs concerned
// are still marked as in use.
static constinit DEFINE_SPINLOCK(io_tlb_lock);

DEFINE_TRACE(swiotlb_bounced);

namespace {

unsigned long io_tlb_overflow = IO_TLB_OVERFLOW_SIZE;

// Smallest page order that holds size: with 4096-byte pages, 5000 bytes give order 1. Frees
// recompute the order, so they must use the size given at allocation.
unsigned int size_order(size_t size)
{
	unsigned int order = 0;

	while ((PAGE_SIZE << order) < size)
		order++;
	return order;
}

void init_lists()
{
	for (unsigned long i = 0; i < io_tlb_nslabs; i++) {
		// Marks the whole pool free: slab 0 gets 128, slab 127 gets 1, and slab 128 starts again
		// at 128.
		io_tlb_list[i] = IO_TLB_SEGSIZE - (i % IO_TLB_SEGSIZE);
		io_tlb_orig_addr[i] = INVALID_PHYS_ADDR;
	}
	io_tlb_index = 0;
}

// Here dir is the direction of the copy, not of the mapping: DMA_TO_DEVICE fills the slabs from
// the buffer, anything else copies back. For bidirectional mappings the callers pick one of the
// two. Both sides are reached through __va.
void swiotlb_bounce(phys_addr_t orig_addr, phys_addr_t tlb_addr, size_t size,
		    enum dma_data_direction dir)
{
	char *vaddr = (char *)__va(tlb_addr);
	char *orig = (char *)__va(orig_addr);

	if (dir == DMA_TO_DEVICE)
		memcpy(vaddr, orig, size);
	else
		memcpy(orig, vaddr, size);
}

unsigned long segment_boundary(struct device *dev)
{
	if (dev && dev->dma_parms && dev->dma_parms->segment_boundary_mask)
		return dev->dma_parms->segment_boundary_mask;
	// A missing or zero mask means the default: a run must not cross a 4 GiB boundary.
	return 0xffffffffUL;
}

// Compares the last byte, so a buffer ending exactly at the mask passes: 0xfffff000 with size
// 0x1000 fits 0xffffffff. No device or no mask counts as not covered, which leads to bouncing.
bool mask_covers(struct device *dev, phys_addr_t addr, size_t size)
{
	return dev && dev->dma_mask && addr + size - 1 <= *dev->dma_mask;
}

phys_addr_t map_single(struct device *hwdev, phys_addr_t phys, size_t size,
		       enum dma_data_direction dir)
{
	static DEFINE_RATELIMIT_STATE(cannot_rs, 5 * HZ, 10);

	if (swiotlb_force == SWIOTLB_NO_FORCE) {
		if (__ratelimit(&cannot_rs))
			dev_warn(hwdev, "Cannot do DMA to address %pa\n", &phys);
		return SWIOTLB_MAP_ERROR;
	}
	return swiotlb_tbl_map_single(hwdev, io_tlb_start, phys, size, dir);
}

void unmap_single(struct device *hwdev, dma_addr_t dev_addr, size_t size,
		  enum dma_data_direction dir)
{
	BUG_ON(dir == DMA_NONE);
	// An address outside the pool was mapped directly or is the overflow buffer; neither has slabs
	// to release.
	if (is_swiotlb_buffer(dev_addr))
		swiotlb_tbl_unmap_single(hwdev, dev_addr, size, dir);
}

void swiotlb_sync_single(struct device *hwdev, dma_addr_t dev_addr, size_t size,
			 enum dma_data_direction dir, enum dma_sync_target target)
{
	BUG_ON(dir == DMA_NONE);
	if (is_swiotlb_buffer(dev_addr))
		swiotlb_tbl_sync_single(hwdev, dev_addr, size, dir, target);
}

// Reports a failed mapping. It returns if the overflow buffer can hold the transfer or the caller
// can report failure itself (do_panic false); otherwise it panics.
void swiotlb_full(struct device *dev, size_t size, enum dma_data_direction dir, bool do_panic)
{
	// map_single has already issued its own rate-limited warning in this mode.
	if (swiotlb_force == SWIOTLB_NO_FORCE)
		return;
	printk(KERN_ERR "DMA: Out of SW-IOMMU space for %zu bytes at device %s\n", size,
	       dev ? dev_name(dev) : "?");
	/* Beyond the overflow buffer the device would reach whatever lies after it. */
	if (size <= io_tlb_overflow || !do_panic)
		return;
	if (dir == DMA_BIDIRECTIONAL)
		panic("DMA: Random memory could be DMA accessed\n");
	if (dir == DMA_FROM_DEVICE)
		panic("DMA: Random memory could be DMA written\n");
	if (dir == DMA_TO_DEVICE)
		panic("DMA: Random memory could be DMA read\n");
}

} // namespace

/* "swiotlb=[slabs][,]force|noforce" */
extern "C" int __init setup_io_tlb_npages(char *str)
{
	if (!str)
		return 0;
	if (*str >= '0' && *str <= '9') {
		// Base 0 accepts decimal, hex and octal, and str is moved to the first character after the
		// number.
		io_tlb_nslabs = simple_strtoul(str, &str, 0);
		// Whole segments only, because init_lists gives every segment start a count of 128: a
		// request for 1000 slabs becomes 1024.
		io_tlb_nslabs = ALIGN(io_tlb_nslabs, IO_TLB_SEGSIZE);
	}
	if (*str == ',')
		++str;
	if (!strcmp(str, "force")) {
		swiotlb_force = SWIOTLB_FORCE;
	} else if (!strcmp(str, "noforce")) {
		swiotlb_force = SWIOTLB_NO_FORCE;
		// Overrides a count given earlier in the same option; with bouncing refused, a token pool
		// is enough.
		io_tlb_nslabs = 1;
	}
	return 0;
}
early_param("swiotlb", setup_io_tlb_npages);

extern "C" unsigned long swiotlb_nr_tbl(void)
{
	return io_tlb_nslabs;
}
EXPORT_SYMBOL(swiotlb_nr_tbl);

// The pool size in bytes, also meaningful before the pool is set up, when it reflects the command
// line or else the default.
extern "C" unsigned long swiotlb_size_or_default(void)
{
	const unsigned long size = io_tlb_nslabs << IO_TLB_SHIFT;

	return size ? size : IO_TLB_DEFAULT_SIZE;
}

extern "C" void swiotlb_print_info(void)
{
	const unsigned long bytes = io_tlb_nslabs << IO_TLB_SHIFT;

	if (no_iotlb_memory) {
		pr_warn("software IO TLB: No low mem\n");
		return;
	}
	pr_info("software IO TLB [mem %#010llx-%#010llx] (%luMB) mapped at [%p-%p]\n",
		(unsigned long long)io_tlb_start, (unsigned long long)io_tlb_end, bytes >> 20,
		__va(io_tlb_start), __va(io_tlb_end - 1));
}

extern "C" int __init swiotlb_init_with_tbl(char *tlb, unsigned long nslabs, int verbose)
{
	// The bounds are set before anything can fail, since swiotlb_init uses io_tlb_start to find
	// and release the pool if this returns an error.
	io_tlb_nslabs = nslabs;
	io_tlb_start = __pa(tlb);
	io_tlb_end = io_tlb_start + (nslabs << IO_TLB_SHIFT);

	void *v_overflow = memblock_virt_alloc_low_nopanic(PAGE_ALIGN(io_tlb_overflow), PAGE_SIZE);
	if (!v_overflow)
		return -ENOMEM;
	io_tlb_overflow_buffer = __pa(v_overflow);

	io_tlb_list = (unsigned int *)memblock_virt_alloc(
		PAGE_ALIGN(io_tlb_nslabs * sizeof(int)), PAGE_SIZE);
	io_tlb_orig_addr = (phys_addr_t *)memblock_virt_alloc(
		PAGE_ALIGN(io_tlb_nslabs * sizeof(phys_addr_t)), PAGE_SIZE);
	init_lists();
	if (verbose)
		swiotlb_print_info();
	return 0;
}

extern "C" void __init swiotlb_init(int verbose)
{
	if (!io_tlb_nslabs)
		io_tlb_nslabs = IO_TLB_DEFAULT_SIZE >> IO_TLB_SHIFT;

	const unsigned long bytes = PAGE_ALIGN(io_tlb_nslabs << IO_TLB_SHIFT);
	char *vstart = (char *)memblock_virt_alloc_low_nopanic(bytes, PAGE_SIZE);

	if (vstart && !swiotlb_init_with_tbl(vstart, io_tlb_nslabs, verbose))
		return;
	// Nonzero only if the pool was obtained and the overflow buffer was not. If the pool
	// allocation itself failed there is nothing to release.
	if (io_tlb_start) {
		memblock_free_early(io_tlb_start, PAGE_ALIGN(io_tlb_nslabs << IO_TLB_SHIFT));
		/* The range is ordinary memory again: no address may count as a bounce slot. */
		io_tlb_start = io_tlb_end = 0;
	}
	pr_warn("Cannot allocate SWIOTLB buffer");
	// Makes later calls of swiotlb_tbl_map_single panic, unless a late init succeeds and clears
	// the flag.
	no_iotlb_memory = true;
}

// Sets up the pool on memory from the page allocator. On failure tlb still belongs to the caller;
// what was allocated here is released and the pool variables are reset.
extern "C" int swiotlb_late_init_with_tbl(char *tlb, unsigned long nslabs)
{
	io_tlb_nslabs = nslabs;
	io_tlb_start = __mm_pa(tlb);
	io_tlb_end = io_tlb_start + (nslabs << IO_TLB_SHIFT);
	memset(tlb, 0, nslabs << IO_TLB_SHIFT);

	unsigned long v_overflow = __get_free_pages(GFP_DMA, size_order(io_tlb_overflow));
	if (!v_overflow)
		goto cleanup2;
	io_tlb_overflow_buffer = __mm_pa(v_overflow);

	io_tlb_list = (unsigned int *)__get_free_pages(
		GFP_KERNEL, size_order(io_tlb_nslabs * sizeof(int)));
	if (!io_tlb_list)
		goto cleanup3;
	io_tlb_orig_addr = (phys_addr_t *)__get_free_pages(
		GFP_KERNEL, size_order(io_tlb_nslabs * sizeof(phys_addr_t)));
	if (!io_tlb_orig_addr)
		goto cleanup4;

	init_lists();
	no_iotlb_memory = false;
	swiotlb_print_info();
	late_alloc = 1;
	return 0;

cleanup4:
	// The labels undo the steps in reverse. io_tlb_nslabs must keep its value until the end
	// because the orders passed to free_pages are computed from it.
	free_pages((unsigned long)io_tlb_list, size_order(io_tlb_nslabs * sizeof(int)));
	io_tlb_list = nullptr;
cleanup3:
	free_pages(v_overflow, size_order(io_tlb_overflow));
	io_tlb_overflow_buffer = 0;
cleanup2:
	io_tlb_end = 0;
	io_tlb_start = 0;
	io_tlb_nslabs = 0;
	return -ENOMEM;
}

extern "C" int swiotlb_late_init_with_default_size(size_t default_size)
{
	// Kept so that a failed page allocation leaves the command line's request as it was.
	const unsigned long req_nslabs = io_tlb_nslabs;
	unsigned char *vstart = nullptr;
	unsigned int order;

	if (!io_tlb_nslabs) {
		io_tlb_nslabs = default_size >> IO_TLB_SHIFT;
		io_tlb_nslabs = ALIGN(io_tlb_nslabs, IO_TLB_SEGSIZE);
	}
	/* Pages are 2 slabs each; take what the allocator has, down to 1 MiB. */
	order = size_order(io_tlb_nslabs << IO_TLB_SHIFT);
	// Uses everything the power-of-two page block offers: 3 MiB is 1536 slabs, needs order 10 with
	// 4 KiB pages, and so grows to 2048 slabs.
	io_tlb_nslabs = (PAGE_SIZE >> IO_TLB_SHIFT) << order;
	const unsigned int wanted = order;

	while (((PAGE_SIZE >> IO_TLB_SHIFT) << order) > IO_TLB_MIN_SLABS) {
		vstart = (unsigned char *)__get_free_pages(GFP_DMA | __GFP_NOWARN, order);
		if (vstart)
			break;
		order--;
	}
	if (!vstart) {
		io_tlb_nslabs = req_nslabs;
		return -ENOMEM;
	}
	if (order != wanted) {
		pr_warn("Warning: only able to allocate %ld MB for software IO TLB\n",
			(long)((PAGE_SIZE << order) >> 20));
		// The count must match the block really obtained, or the pool would extend past its
		// memory.
		io_tlb_nslabs = (PAGE_SIZE >> IO_TLB_SHIFT) << order;
	}
	const int rc = swiotlb_late_init_with_tbl((char *)vstart, io_tlb_nslabs);
	if (rc)
		free_pages((unsigned long)vstart, order);
	return rc;
}

extern "C" void swiotlb_free(void)
{
	// The address table is the last allocation in both init paths, so a null pointer means no
	// completed pool. It also makes a second call harmless.
	if (!io_tlb_orig_addr)
		return;
	if (late_alloc) {
		free_pages((unsigned long)__va(io_tlb_overflow_buffer), size_order(io_tlb_overflow));
		free_pages((unsigned long)io_tlb_orig_addr,
			   size_order(io_tlb_nslabs * sizeof(phys_addr_t)));
		free_pages((unsigned long)io_tlb_list, size_order(io_tlb_nslabs * sizeof(int)));
		// Sizes are derived from io_tlb_nslabs here and in the memblock branch, so it is cleared
		// only after the frees.
		free_pages((unsigned long)__va(io_tlb_start), size_order(io_tlb_nslabs << IO_TLB_SHIFT));
	} else {
		memblock_free_late(io_tlb_overflow_buffer, PAGE_ALIGN(io_tlb_overflow));
		memblock_free_late(__pa(io_tlb_orig_addr),
				   PAGE_ALIGN(io_tlb_nslabs * sizeof(phys_addr_t)));
		memblock_free_late(__pa(io_tlb_list), PAGE_ALIGN(io_tlb_nslabs * sizeof(int)));
		memblock_free_late(io_tlb_start, PAGE_ALIGN(io_tlb_nslabs << IO_TLB_SHIFT));
	}
	io_tlb_orig_addr = nullptr;
	io_tlb_list = nullptr;
	io_tlb_overflow_buffer = 0;
	io_tlb_start = io_tlb_end = 0;
	io_tlb_nslabs = 0;
	late_alloc = 0;
}

extern "C" bool is_swiotlb_buffer(phys_addr_t paddr)
{
	return paddr >= io_tlb_start && paddr < io_tlb_end;
}
EXPORT_SYMBOL(is_swiotlb_buffer);

// Finds a free run of slabs, claims it, records which buffer it mirrors and, if the device will
// read it, copies the data in. Returns the run's physical address or SWIOTLB_MAP_ERROR. The
// address is slab-aligned whatever the alignment of orig_addr.
extern "C" phys_addr_t swiotlb_tbl_map_single(struct device *hwdev, dma_addr_t tbl_dma_addr,
					      phys_addr_t orig_addr, size_t size,
					      enum dma_data_direction dir)
{
	// No pool was ever set up, so there are no tables to search.
	if (no_iotlb_memory)
		panic("Can not allocate SWIOTLB buffer earlier and can't now provide you with the DMA bounce buffer");

	const unsigned long mask = segment_boundary(hwdev);
	tbl_dma_addr &= mask;
	// The pool's position relative to the segment boundary, in slabs; the boundary test adds it to
	// the candidate index.
	const unsigned long offset_slots =
		ALIGN(tbl_dma_addr, 1UL << IO_TLB_SHIFT) >> IO_TLB_SHIFT;
	/* mask + 1 overflows to 0 for an all-ones boundary: no boundary at all. */
	const unsigned long max_slots = mask + 1 ? ALIGN(mask + 1, 1UL << IO_TLB_SHIFT) >> IO_TLB_SHIFT
						 : 1UL << (64 - IO_TLB_SHIFT);

	/* Counted in full width: a size past 2^43 bytes must not shrink to a few slots. */
	const unsigned long nslots = ALIGN(size, 1UL << IO_TLB_SHIFT) >> IO_TLB_SHIFT;
	// A zero-sized mapping would claim no slab and could not be unmapped.
	BUG_ON(!nslots);
	/* Page-sized mappings start on a page of the pool. */
	const unsigned int stride = size >= PAGE_SIZE ? 1U << (PAGE_SHIFT - IO_TLB_SHIFT) : 1U;

	unsigned int index;
	{
		SpinLockIrqSave guard(io_tlb_lock);

		// Rounds the start up to the stride: 5 becomes 6 when the stride is 2. Rounding can pass
		// the end of the pool, hence the reset to 0.
		index = ALIGN(io_tlb_index, stride);
		if (index >= io_tlb_nslabs)
			index = 0;
		// Ends the search after one full round. After a reset to 0 the index advances in multiples
		// of stride, and wrap is such a multiple, so it is always met again.
		const unsigned int wrap = index;
		bool found = false;

		/* No free count exceeds a segment: a longer run is full from the start. */
		while (nslots <= IO_TLB_SEGSIZE) {
			/* The boundary helper wants a power of two; a capped one is 2^53. */
			if (!iommu_is_span_boundary(index, (unsigned int)nslots, offset_slots, max_slots) &&
			    io_tlb_list[index] >= nslots) {
				found = true;
				break;
			}
			index += stride;
			if (index >= io_tlb_nslabs)
				index = 0;
			if (index == wrap)
				break;
		}

		if (!found) {
			// Drops the lock first so the message is not printed with it held.
			guard.unlock();
			if (printk_ratelimit())
				dev_warn(hwdev, "swiotlb buffer is full (sz: %zd bytes)\n", size);
			return SWIOTLB_MAP_ERROR;
		}

		int count = 0;
		for (unsigned int i = index; i < index + nslots; i++)
			io_tlb_list[i] = 0;
		// Slabs below the run now see fewer free neighbours and are recounted, down to the
		// previous used slab or the segment start. Claiming slabs 4 to 6 of an empty segment sets
		// slabs 3, 2, 1, 0 to 1, 2, 3, 4. Slabs above keep their counts, which only look upward.
		for (int i = (int)index - 1;
		     i >= 0 && (i % IO_TLB_SEGSIZE) != IO_TLB_SEGSIZE - 1 && io_tlb_list[i]; i--)
			io_tlb_list[i] = ++count;
		io_tlb_index = index + nslots < io_tlb_nslabs ? index + nslots : 0;
	}

	const phys_addr_t tlb_addr = io_tlb_start + ((phys_addr_t)index << IO_TLB_SHIFT);
	// Needs no lock: the zero counts already keep other searches away from these slabs. Each slab
	// gets its own address, so a sync may start in the middle of a mapping.
	for (unsigned long i = 0; i < nslots; i++)
		io_tlb_orig_addr[index + i] = orig_addr + ((phys_addr_t)i << IO_TLB_SHIFT);
	if (dir == DMA_TO_DEVICE || dir == DMA_BIDIRECTIONAL)
		swiotlb_bounce(orig_addr, tlb_addr, size, DMA_TO_DEVICE);
	return tlb_addr;
}
EXPORT_SYMBOL(swiotlb_tbl_map_single);

// Copies the data back if the device may have written it, then frees the run and merges it with
// free neighbours in its segment. The size must be the one that was mapped, since it determines
// how many slabs are freed.
extern "C" void swiotlb_tbl_unmap_single(struct device *hwdev, phys_addr_t tlb_addr, size_t size,
					 enum dma_data_direction dir)
{
	const unsigned long nslots = ALIGN(size, 1UL << IO_TLB_SHIFT) >> IO_TLB_SHIFT;
	const unsigned int index = (tlb_addr - io_tlb_start) >> IO_TLB_SHIFT;
	const phys_addr_t orig_addr = io_tlb_orig_addr[index];

	/*
	 * Only a slot that mirrors a buffer starts a mapping, and no mapping
	 * crosses its segment's end. Anything else (a second unmap, an address
	 * or a size the pool never handed out) would free slots of mappings
	 * still in use, or counts past the table: it is refused.
	 */
	if (orig_addr == INVALID_PHYS_ADDR || !nslots ||
	    nslots > ALIGN(index + 1, IO_TLB_SEGSIZE) - index) {
		static DEFINE_RATELIMIT_STATE(stray_rs, 5 * HZ, 10);

		if (__ratelimit(&stray_rs))
			dev_err(hwdev, "swiotlb: unmap of %zu bytes at %pa, which is not a mapping\n",
				size, &tlb_addr);
		return;
	}

	// Must come before the slabs are freed; afterwards another mapping could claim and overwrite
	// them.
	if (dir == DMA_FROM_DEVICE || dir == DMA_BIDIRECTIONAL)
		swiotlb_bounce(orig_addr, tlb_addr, size, DMA_FROM_DEVICE);

	SpinLockIrqSave guard(io_tlb_lock);
	const unsigned int seg_end = ALIGN(index + 1, IO_TLB_SEGSIZE);
	// Continues from the free run just above, or from 0 at the segment's end, where the next entry
	// belongs to another segment. Freeing slabs 4 to 6 below a slab 7 with count 121 gives 122,
	// 123, 124 going down.
	unsigned int count = index + nslots < seg_end ? io_tlb_list[index + nslots] : 0;

	for (int i = (int)(index + nslots - 1); i >= (int)index; i--) {
		io_tlb_list[i] = ++count;
		io_tlb_orig_addr[i] = INVALID_PHYS_ADDR;
	}
	// Extends the count into free slabs below; in the same example slabs 3 to 0 become 125 to 128.
	for (int i = (int)index - 1;
	     i >= 0 && (i % IO_TLB_SEGSIZE) != IO_TLB_SEGSIZE - 1 && io_tlb_list[i]; i--)
		io_tlb_list[i] = ++count;
}
EXPORT_SYMBOL(swiotlb_tbl_unmap_single);

extern "C" void swiotlb_tbl_sync_single(struct device *, phys_addr_t tlb_addr, size_t size,
					enum dma_data_direction dir,
					enum dma_sync_target target)
{
	const unsigned int index = (tlb_addr - io_tlb_start) >> IO_TLB_SHIFT;
	phys_addr_t orig_addr = io_tlb_orig_addr[index];

	if (orig_addr == INVALID_PHYS_ADDR)
		return;
	// Adds the offset within the slab. For an address 5000 bytes into a mapping the entry is two
	// slabs on, covering offset 4096, and the remaining 904 bytes are added here.
	orig_addr += tlb_addr & ((1UL << IO_TLB_SHIFT) - 1);

	switch (target) {
	// Data moves only if the device may have written it. For DMA_TO_DEVICE there is nothing to
	// fetch, and any other direction is a caller bug.
	case SYNC_FOR_CPU:
		if (dir == DMA_FROM_DEVICE || dir == DMA_BIDIRECTIONAL)
			swiotlb_bounce(orig_addr, tlb_addr, size, DMA_FROM_DEVICE);
		else
			BUG_ON(dir != DMA_TO_DEVICE);
		break;
	case SYNC_FOR_DEVICE:
		if (dir == DMA_TO_DEVICE || dir == DMA_BIDIRECTIONAL)
			swiotlb_bounce(orig_addr, tlb_addr, size, DMA_TO_DEVICE);
		else
			BUG_ON(dir != DMA_FROM_DEVICE);
		break;
	default:
		BUG();
	}
}
EXPORT_SYMBOL(swiotlb_tbl_sync_single);

// Returns the page's own address when the device can reach it and bouncing isn't forced, otherwise
// a pool address. Failure is reported as the overflow buffer's address, so callers must test the
// result with swiotlb_dma_mapping_error.
extern "C" dma_addr_t swiotlb_map_page(struct device *dev, struct page *page,
				       unsigned long offset, size_t size,
				       enum dma_data_direction dir, unsigned long)
{
	const phys_addr_t phys = page_to_phys(page) + offset;

	BUG_ON(dir == DMA_NONE);
	if (mask_covers(dev, phys, size) && swiotlb_force != SWIOTLB_FORCE)
		return phys;

	trace_swiotlb_bounced(dev, phys, size, swiotlb_force);
	const phys_addr_t map = map_single(dev, phys, size, dir);
	if (map == SWIOTLB_MAP_ERROR) {
		swiotlb_full(dev, size, dir, true);
		return io_tlb_overflow_buffer;
	}
	if (mask_covers(dev, map, size))
		return map;
	/* The pool itself lies beyond this device's reach. */
	swiotlb_tbl_unmap_single(dev, map, size, dir);
	return io_tlb_overflow_buffer;
}
EXPORT_SYMBOL(swiotlb_map_page);

extern "C" void swiotlb_unmap_page(struct device *hwdev, dma_addr_t dev_addr, size_t size,
				   enum dma_data_direction dir, unsigned long)
{
	unmap_single(hwdev, dev_addr, size, dir);
}
EXPORT_SYMBOL(swiotlb_unmap_page);

extern "C" void swiotlb_sync_single_for_cpu(struct device *hwdev, dma_addr_t dev_addr,
					    size_t size, enum dma_data_direction dir)
{
	swiotlb_sync_single(hwdev, dev_addr, size, dir, SYNC_FOR_CPU);
}
EXPORT_SYMBOL(swiotlb_sync_single_for_cpu);

extern "C" void swiotlb_sync_single_for_device(struct device *hwdev, dma_addr_t dev_addr,
					       size_t size, enum dma_data_direction dir)
{
	swiotlb_sync_single(hwdev, dev_addr, size, dir, SYNC_FOR_DEVICE);
}
EXPORT_SYMBOL(swiotlb_sync_single_for_device);

extern "C" void swiotlb_unmap_sg_attrs(struct device *hwdev, struct scatterlist *sgl,
				       int nelems, enum dma_data_direction dir, unsigned long)
{
	struct scatterlist *sg;
	int i;

	BUG_ON(dir == DMA_NONE);
	for_each_sg(sgl, sg, nelems, i)
		unmap_single(hwdev, sg->dma_address, sg->dma_length, dir);
}
EXPORT_SYMBOL(swiotlb_unmap_sg_attrs);

// Maps each entry directly or through the pool, without merging any, so success returns nelems. On
// failure it returns 0 with nothing left mapped.
extern "C" int swiotlb_map_sg_attrs(struct device *hwdev, struct scatterlist *sgl, int nelems,
				    enum dma_data_direction dir, unsigned long attrs)
{
	struct scatterlist *sg;
	int i;

	BUG_ON(dir == DMA_NONE);
	for_each_sg(sgl, sg, nelems, i) {
		const phys_addr_t paddr = sg_phys(sg);

		if (swiotlb_force == SWIOTLB_FORCE || !mask_covers(hwdev, paddr, sg->length)) {
			const phys_addr_t map = map_single(hwdev, paddr, sg->length, dir);

			if (map == SWIOTLB_MAP_ERROR) {
				// Passes false because this function can signal failure through its return value,
				// so no panic is needed.
				swiotlb_full(hwdev, sg->length, dir, false);
				// Entry i is the one that failed, so exactly the i entries before it are undone.
				swiotlb_unmap_sg_attrs(hwdev, sgl, i, dir, attrs);
				sgl[0].dma_length = 0;
				return 0;
			}
			sg->dma_address = map;
		} else {
			sg->dma_address = paddr;
		}
		sg->dma_length = sg->length;
	}
	return nelems;
}
EXPORT_SYMBOL(swiotlb_map_sg_attrs);

extern "C" int swiotlb_map_sg(struct device *hwdev, struct scatterlist *sgl, int nelems,
			      enum dma_data_direction dir)
{
	return swiotlb_map_sg_attrs(hwdev, sgl, nelems, dir, 0);
}
EXPORT_SYMBOL(swiotlb_map_sg);

extern "C" void swiotlb_unmap_sg(struct device *hwdev, struct scatterlist *sgl, int nelems,
				 enum dma_data_direction dir)
{
	swiotlb_unmap_sg_attrs(hwdev, sgl, nelems, dir, 0);
}
EXPORT_SYMBOL(swiotlb_unmap_sg);

extern "C" void swiotlb_sync_sg_for_cpu(struct device *hwdev, struct scatterlist *sgl,
					int nelems, enum dma_data_direction dir)
{
	struct scatterlist *sg;
	int i;

	for_each_sg(sgl, sg, nelems, i)
		swiotlb_sync_single(hwdev, sg->dma_address, sg->dma_length, dir, SYNC_FOR_CPU);
}
EXPORT_SYMBOL(swiotlb_sync_sg_for_cpu);

extern "C" void swiotlb_sync_sg_for_device(struct device *hwdev, struct scatterlist *sgl,
					   int nelems, enum dma_data_direction dir)
{
	struct scatterlist *sg;
	int i;

	for_each_sg(sgl, sg, nelems, i)
		swiotlb_sync_single(hwdev, sg->dma_address, sg->dma_length, dir, SYNC_FOR_DEVICE);
}
EXPORT_SYMBOL(swiotlb_sync_sg_for_device);

extern "C" int swiotlb_dma_mapping_error(struct device *, dma_addr_t dma_addr)
{
	return dma_addr == io_tlb_overflow_buffer;
}
EXPORT_SYMBOL(swiotlb_dma_mapping_error);

// The device must reach the last byte of the pool. Without a pool, io_tlb_end - 1 wraps to the
// highest address, so only an all-ones mask passes.
extern "C" int swiotlb_dma_supported(struct device *, u64 mask)
{
	return io_tlb_end - 1 <= mask;
}
EXPORT_SYMBOL(swiotlb_dma_supported);

// Tries ordinary pages first and falls back to pool slabs if there are none or they lie above the
// device's coherent mask. The memory is zeroed in both cases.
extern "C" void *swiotlb_alloc_coherent(struct device *hwdev, size_t size,
					dma_addr_t *dma_handle, gfp_t flags)
{
	u64 dma_mask = 0xffffffffULL;
	const unsigned int order = size_order(size);
	void *ret = (void *)__get_free_pages(flags, order);
	phys_addr_t dev_addr;

	if (hwdev && hwdev->coherent_dma_mask)
		dma_mask = hwdev->coherent_dma_mask;
	if (ret) {
		dev_addr = __mm_pa(ret);
		if (dev_addr + size - 1 <= dma_mask) {
			memset(ret, 0, size);
			*dma_handle = dev_addr;
			return ret;
		}
		free_pages((unsigned long)ret, order);
	}

	/* The pool is low memory: slots from it serve a narrow device. */
	{
		// There is no buffer to mirror, so 0 is passed as its address. DMA_FROM_DEVICE keeps the
		// map step from copying from there, and 0 differs from INVALID_PHYS_ADDR, so the later
		// unmap accepts the slabs.
		const phys_addr_t paddr = map_single(hwdev, 0, size, DMA_FROM_DEVICE);

		if (paddr == SWIOTLB_MAP_ERROR)
			goto err_warn;
		dev_addr = paddr;
		if (dev_addr + size - 1 > dma_mask) {
			printk("hwdev DMA mask = 0x%016llx, dev_addr = 0x%016llx\n",
			       (unsigned long long)dma_mask, (unsigned long long)dev_addr);
			// DMA_TO_DEVICE suppresses the copy back on unmap, which would otherwise write the
			// slabs to physical address 0.
			swiotlb_tbl_unmap_single(hwdev, paddr, size, DMA_TO_DEVICE);
			goto err_warn;
		}
		ret = __va(paddr);
		memset(ret, 0, size);
		*dma_handle = dev_addr;
		return ret;
	}

err_warn:
	pr_warn("swiotlb: coherent allocation failed for device %s size=%zu\n",
		hwdev ? dev_name(hwdev) : "?", size);
	dump_stack();
	return nullptr;
}
EXPORT_SYMBOL(swiotlb_alloc_coherent);

// The address decides where the memory goes back: pool slabs are found by dev_addr, pages by
// vaddr. The size must equal the one allocated, and DMA_TO_DEVICE again avoids a copy to address
// 0.
extern "C" void swiotlb_free_coherent(struct device *hwdev, size_t size, void *vaddr,
				      dma_addr_t dev_addr)
{
	WARN_ON(irqs_disabled());
	if (!is_swiotlb_buffer(dev_addr))
		free_pages((unsigned long)vaddr, size_order(size));
	else
		swiotlb_tbl_unmap_single(hwdev, dev_addr, size, DMA_TO_DEVICE);
}
EXPORT_SYMBOL(swiotlb_free_coherent);
