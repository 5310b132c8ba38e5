/*
 * Boot memory given back after the page allocator has taken over: these
 * pages go straight to the buddy lists, and the dynamically grown region
 * arrays are released at the end of start-up.
 */
#include <varno/memblock.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <asm/page.h>

extern "C" {

extern int memblock_memory_in_slab;
extern int memblock_reserved_in_slab;

void __init __memblock_free_late(phys_addr_t base, phys_addr_t size)
{
	if (memblock_debug)
		pr_info("%s: [%#016llx-%#016llx] %pF\n", "__memblock_free_late",
			(unsigned long long)base, (unsigned long long)(base + size - 1),
			__builtin_return_address(0));

	unsigned long end = PFN_DOWN(base + size);
	for (unsigned long cursor = PFN_UP(base); cursor < end; cursor++) {
		__free_pages_bootmem(pfn_to_page(cursor), cursor, 0);
		totalram_pages++;
	}
}

/*
 * The reserved list is finished with once its ranges are out of the page
 * allocator's way: a grown array goes back and the list returns to its
 * (empty) static array, so nothing is left pointing at freed memory. The
 * memory list keeps its array: hotplug edits it for the life of the system.
 */
void __init memblock_discard(void)
{
	struct memblock_type *type = &memblock.reserved;

	if (type->regions == memblock_reserved_init_regions)
		return;
	struct memblock_region *old = type->regions;
	unsigned long old_max = type->max;

	memset(memblock_reserved_init_regions, 0, sizeof(memblock_reserved_init_regions));
	memblock_reserved_init_regions[0].nid = MAX_NUMNODES;
	type->regions = memblock_reserved_init_regions;
	type->cnt = 1;
	type->max = INIT_MEMBLOCK_REGIONS;
	type->total_size = 0;

	if (memblock_reserved_in_slab) {
		kfree(old);
		memblock_reserved_in_slab = 0;
	} else {
		__memblock_free_late(__pa(old), PAGE_ALIGN(old_max * sizeof(struct memblock_region)));
	}
}

} // extern "C"
