/*
 * IBM Calgary and CalIOC2 host bridges translate each bus's DMA through a
 * table of 64-bit translation control entries, one per 4 KiB bus page,
 * stored big-endian. A bitmap over the table hands out runs of entries,
 * next-fit from a hint; when the table is full its bridge's TCE cache is
 * flushed and the search starts over from the beginning.
 */
#define pr_fmt(fmt) "Calgary: " fmt

#include <varno/types.h>
#include <varno/bitmap.h>
#include <varno/bug.h>
#include <varno/dma-mapping.h>
#include <varno/iommu-helper.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/spinlock.h>
#include <asm/calgary.h>
#include <asm/iommu.h>
#include <asm/set_memory.h>

namespace {

constexpr unsigned long CAL_PAGE_SHIFT = 12, CAL_PAGE_SIZE = 1UL << CAL_PAGE_SHIFT;

/* The bridge reads entries from memory, not from the processor's cache. */
void write_tce(u64 *tp, u64 value)
{
	*tp = __builtin_bswap64(value);
	clflush_cache_range(tp, sizeof(*tp));
}

} // namespace

extern "C" {

void tce_build(struct iommu_table *tbl, unsigned long index, unsigned int npages, unsigned long uaddr, int direction)
{
	u64 rpn_and_rights = 1ULL << TCE_READ_SHIFT;
	if (direction != DMA_TO_DEVICE)
		rpn_and_rights |= 1ULL << TCE_WRITE_SHIFT;

	u64 *tp = tbl->it_base + index;
	while (npages--) {
		const u64 rpn = (static_cast<u64>(__pa(uaddr)) >> CAL_PAGE_SHIFT) << TCE_RPN_SHIFT;
		write_tce(tp, rpn_and_rights | (rpn & TCE_RPN_MASK));
		uaddr += CAL_PAGE_SIZE;
		tp++;
	}
}

void tce_free(struct iommu_table *tbl, long index, unsigned int npages)
{
	u64 *tp = tbl->it_base + index;
	while (npages--)
		write_tce(tp++, 0);
}

unsigned long iommu_range_alloc(struct device *dev, struct iommu_table *tbl, unsigned int npages)
{
	BUG_ON(npages == 0);

	const unsigned long boundary_size =
		ALIGN(static_cast<unsigned long long>(dma_get_seg_boundary(dev)) + 1, CAL_PAGE_SIZE) >> CAL_PAGE_SHIFT;

	unsigned long flags;
	spin_lock_irqsave(&tbl->it_lock, flags);
	unsigned long offset = iommu_area_alloc(tbl->it_map, tbl->it_size, tbl->it_hint, npages, 0, boundary_size, 0);
	if (offset == ~0UL) {
		/* Entries freed since the last pass may still sit in the bridge's cache. */
		tbl->chip_ops->tce_cache_blast(tbl);
		offset = iommu_area_alloc(tbl->it_map, tbl->it_size, 0, npages, 0, boundary_size, 0);
		if (offset == ~0UL) {
			pr_warn("IOMMU full\n");
			spin_unlock_irqrestore(&tbl->it_lock, flags);
			if (panic_on_overflow)
				panic("Calgary: fix the allocator.\n");
			return 0;
		}
	}
	tbl->it_hint = offset + npages;
	BUG_ON(tbl->it_hint > tbl->it_size);
	spin_unlock_irqrestore(&tbl->it_lock, flags);
	return offset;
}

u64 iommu_alloc(struct device *dev, struct iommu_table *tbl, void *vaddr, unsigned int npages, int direction)
{
	const unsigned long entry = iommu_range_alloc(dev, tbl, npages);
	if (!entry) {
		pr_warn("failed to allocate %u pages in iommu %p\n", npages, tbl);
		return 0;
	}
	const unsigned long addr = reinterpret_cast<unsigned long>(vaddr);
	tce_build(tbl, entry, npages, addr & ~(CAL_PAGE_SIZE - 1), direction);
	return (static_cast<u64>(entry) << CAL_PAGE_SHIFT) | (addr & (CAL_PAGE_SIZE - 1));
}

void iommu_free(struct iommu_table *tbl, u64 dma_addr, unsigned int npages)
{
	/* The lowest entries are never handed out: an address there is a driver's bug. */
	if (WARN(dma_addr < CALGARY_BAD_DMA_LIMIT, "Calgary: driver tried unmapping bad DMA address 0x%Lx\n",
		 static_cast<unsigned long long>(dma_addr)))
		return;

	const unsigned long entry = dma_addr >> CAL_PAGE_SHIFT;
	BUG_ON(entry + npages > tbl->it_size);
	tce_free(tbl, static_cast<long>(entry), npages);

	unsigned long flags;
	spin_lock_irqsave(&tbl->it_lock, flags);
	bitmap_clear(tbl->it_map, static_cast<unsigned int>(entry), static_cast<int>(npages));
	spin_unlock_irqrestore(&tbl->it_lock, flags);
}

void iommu_range_reserve(struct iommu_table *tbl, unsigned long start_addr, unsigned int npages)
{
	const unsigned long index = start_addr >> CAL_PAGE_SHIFT;
	/* Beyond the table: the bridge never translates there. */
	if (index >= tbl->it_size)
		return;
	unsigned long end = index + npages;
	if (end > tbl->it_size)
		end = tbl->it_size;

	unsigned long flags;
	spin_lock_irqsave(&tbl->it_lock, flags);
	bitmap_set(tbl->it_map, static_cast<unsigned int>(index), static_cast<int>(end - index));
	spin_unlock_irqrestore(&tbl->it_lock, flags);
}

} // extern "C"
