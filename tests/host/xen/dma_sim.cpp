/*
 * What the Xen DMA and foreign-mapping paths reach in the rest of the
 * kernel, reduced to what they use: a user mapping's entries as one guest
 * page, the software IO TLB's slot allocator handing out slots in order up
 * to a limit, and boot memory as consecutive guest pages.
 */
#include "xen_sim.h"

#include "host_prefix.h"
#include <varno/swiotlb.h>
#include <varno/xen/swiotlb-xen.h>
#include <varno/bootmem.h>
#include <varno/device.h>
#include <varno/dma-mapping.h>
#include <varno/mm.h>
#include <varno/mm_fault.h>
#include <varno/scatterlist.h>
#include <asm/page.h>
#include <asm/pgtable_types.h>
#include "host_unprefix.h"

namespace xensim {
DmaSim dma;
}
using namespace xensim;

extern "C" {

int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data)
{
	for (unsigned long a = addr; a < addr + size; a += PAGE_SIZE) {
		const int rc = fn(reinterpret_cast<pte_t *>(&dma.user_ptes[(a - dma.user_base) >> PAGE_SHIFT]), nullptr, a, data);
		if (rc)
			return rc;
	}
	return 0;
}

unsigned long swiotlb_nr_tbl(void) { return dma.tbl_nslabs_asked; }
int swiotlb_init_with_tbl(char *tlb, unsigned long nslabs, int verbose)
{
	dma.tbl_given = { tlb, nslabs };
	return 0;
}
int swiotlb_late_init_with_tbl(char *tlb, unsigned long nslabs)
{
	dma.tbl_given = { tlb, nslabs };
	return 0;
}
phys_addr_t swiotlb_tbl_map_single(struct device *hwdev, dma_addr_t tbl_dma_addr, phys_addr_t orig_addr,
				   size_t size, enum dma_data_direction dir)
{
	if (!dma.slots_left)
		return SWIOTLB_MAP_ERROR;
	dma.slots_left--;
	const phys_addr_t slot = __pa(xen_io_tlb_start) + dma.next_slot;
	dma.next_slot += (size + 2047) & ~2047UL;
	return slot;
}
void swiotlb_tbl_unmap_single(struct device *hwdev, phys_addr_t tlb_addr, size_t size,
			      enum dma_data_direction dir)
{
	dma.slot_unmaps.emplace_back(tlb_addr, size);
}
void swiotlb_tbl_sync_single(struct device *hwdev, phys_addr_t tlb_addr, size_t size,
			     enum dma_data_direction dir, enum dma_sync_target target)
{
	dma.slot_syncs.push_back(target);
}
int dma_common_mmap(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr,
		    size_t size)
{
	return -ENXIO;
}
/* Boot memory: consecutive guest pages. */
void *memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
					  phys_addr_t max_addr, int nid)
{
	unsigned long pfn, first = 0;
	for (phys_addr_t done = 0; done < size; done += PAGE_SIZE) {
		guest_page(&pfn);
		if (done == 0)
			first = pfn;
	}
	dma.boot_allocs.emplace_back(first << PAGE_SHIFT, size);
	return __va(first << PAGE_SHIFT);
}
void __memblock_free_late(phys_addr_t base, phys_addr_t size) {}
/* Lists here are flat arrays ending at SG_END. */
struct scatterlist *sg_next(struct scatterlist *sg)
{
	return sg_is_last(sg) ? nullptr : sg + 1;
}
}

