/*
 * x86-64 zone limits and the pages of the DMA zone kept back at boot.
 */
#include <varno/mminit.h>
#include <varno/mmzone.h>
#include <varno/memblock.h>
#include <varno/kernel.h>
#include <varno/string.h>
#include <varno/init.h>
#include <asm/setup.h>

/* ISA DMA reaches the first 16 MiB, 32-bit DMA the first 4 GiB. */
static constexpr unsigned long MAX_DMA_PFN = (16UL << 20) >> PAGE_SHIFT;
static constexpr unsigned long MAX_DMA32_PFN = (4UL << 30) >> PAGE_SHIFT;

void __init zone_sizes_init(void)
{
	unsigned long max_zone_pfns[MAX_NR_ZONES];

	memset(max_zone_pfns, 0, sizeof(max_zone_pfns));
	max_zone_pfns[ZONE_DMA] = min(MAX_DMA_PFN, max_low_pfn);
	max_zone_pfns[ZONE_DMA32] = min(MAX_DMA32_PFN, max_low_pfn);
	max_zone_pfns[ZONE_NORMAL] = max_low_pfn;
	free_area_init_nodes(max_zone_pfns);
}

/*
 * Whatever below 16 MiB is already in use at this point (BIOS areas, the
 * kernel, early tables) is not available to the DMA zone: tell the zone
 * set-up so the DMA zone's free estimate is not overstated.
 */
void __init memblock_find_dma_reserve(void)
{
	unsigned long nr_pages = 0, nr_free_pages = 0;
	unsigned long start_pfn, end_pfn;
	phys_addr_t start, end;
	int i;
	u64 u;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, nullptr) {
		start_pfn = min(start_pfn, MAX_DMA_PFN);
		end_pfn = min(end_pfn, MAX_DMA_PFN);
		nr_pages += end_pfn - start_pfn;
	}
	for_each_free_mem_range(u, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end, nullptr) {
		start_pfn = min((unsigned long)PFN_UP(start), MAX_DMA_PFN);
		end_pfn = min((unsigned long)PFN_DOWN(end), MAX_DMA_PFN);
		if (start_pfn < end_pfn)
			nr_free_pages += end_pfn - start_pfn;
	}
	set_dma_reserve(nr_pages - nr_free_pages);
}
