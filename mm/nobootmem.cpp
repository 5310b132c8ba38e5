/*
 * The boot-memory allocation calls, served by the boot memory blocks, and
 * the hand-over of every free boot page to the buddy allocator.
 *
 * Every allocation returns zeroed memory as a direct-map address. Once the
 * slab allocator is up the calls still work but warn once: whoever calls
 * them that late should be using kmalloc.
 */
#include <varno/mminit.h>
#include <varno/mmzone.h>
#include <varno/mm.h>
#include <varno/memblock.h>
#include <varno/bootmem.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/nodemask.h>
#include <asm/setup.h>

int reset_managed_pages_done;

/* Set by the boot memory blocks when any range is mirrored. */
extern "C" bool system_has_some_mirror;

/* Upper bound of the plain variants: no limit beyond memblock's own. */
static constexpr phys_addr_t BOOTMEM_NO_LIMIT = ~(phys_addr_t)0;
/* The "low" variants stay within what 32-bit devices can address. */
static constexpr phys_addr_t BOOTMEM_LOW_LIMIT = 0xffffffffULL;

static void *__init __alloc_memory_core_early(int nid, u64 size, u64 align, u64 goal, u64 limit)
{
	unsigned long flags = system_has_some_mirror ? MEMBLOCK_MIRROR : MEMBLOCK_NONE;
	phys_addr_t addr;

	limit = min(limit, memblock.current_limit);
again:
	addr = memblock_find_in_range_node(size, align, goal, limit, nid, flags);
	if (!addr && (flags & MEMBLOCK_MIRROR)) {
		phys_addr_t sz = size;

		pr_warn("Could not allocate %pap bytes of mirrored memory\n", &sz);
		flags &= ~(unsigned long)MEMBLOCK_MIRROR;
		goto again;
	}
	if (!addr)
		return nullptr;
	if (memblock_reserve(addr, size))
		return nullptr;
	void *ptr = __va(addr);

	memset(ptr, 0, size);
	return ptr;
}

static void *__init ___alloc_bootmem_nopanic(unsigned long size, unsigned long align,
					     unsigned long goal, unsigned long limit)
{
	if (WARN_ON_ONCE(slab_is_available()))
		return __kmalloc(size, GFP_NOWAIT | __GFP_ZERO);

	void *ptr = __alloc_memory_core_early(NUMA_NO_NODE, size, align, goal, limit);

	if (!ptr && goal)
		ptr = __alloc_memory_core_early(NUMA_NO_NODE, size, align, 0, limit);
	return ptr;
}

static void *__init ___alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal,
				     unsigned long limit)
{
	void *mem = ___alloc_bootmem_nopanic(size, align, goal, limit);

	if (mem)
		return mem;
	printk(KERN_ALERT "bootmem alloc of %lu bytes failed!\n", size);
	panic("Out of memory");
}

void *__init __alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal)
{
	return ___alloc_bootmem_nopanic(size, align, goal, BOOTMEM_NO_LIMIT);
}

void *__init __alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal)
{
	return ___alloc_bootmem(size, align, goal, BOOTMEM_NO_LIMIT);
}

void *__init __alloc_bootmem_low_nopanic(unsigned long size, unsigned long align,
					 unsigned long goal)
{
	return ___alloc_bootmem_nopanic(size, align, goal, BOOTMEM_LOW_LIMIT);
}

void *__init __alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal)
{
	return ___alloc_bootmem(size, align, goal, BOOTMEM_LOW_LIMIT);
}

static void *__init ___alloc_bootmem_node_nopanic(pg_data_t *pgdat, unsigned long size,
						  unsigned long align, unsigned long goal,
						  unsigned long limit)
{
	void *ptr;

again:
	ptr = __alloc_memory_core_early(pgdat->node_id, size, align, goal, limit);
	if (ptr)
		return ptr;
	ptr = __alloc_memory_core_early(NUMA_NO_NODE, size, align, goal, limit);
	if (ptr)
		return ptr;
	if (goal) {
		goal = 0;
		goto again;
	}
	return nullptr;
}

void *__init __alloc_bootmem_node_nopanic(pg_data_t *pgdat, unsigned long size,
					  unsigned long align, unsigned long goal)
{
	if (WARN_ON_ONCE(slab_is_available()))
		return kzalloc_node(size, GFP_NOWAIT, pgdat->node_id);
	return ___alloc_bootmem_node_nopanic(pgdat, size, align, goal, 0);
}

static void *__init ___alloc_bootmem_node(pg_data_t *pgdat, unsigned long size,
					  unsigned long align, unsigned long goal,
					  unsigned long limit)
{
	void *ptr = ___alloc_bootmem_node_nopanic(pgdat, size, align, goal, limit);

	if (ptr)
		return ptr;
	printk(KERN_ALERT "bootmem alloc of %lu bytes failed!\n", size);
	panic("Out of memory");
}

void *__init __alloc_bootmem_node(pg_data_t *pgdat, unsigned long size, unsigned long align,
				  unsigned long goal)
{
	if (WARN_ON_ONCE(slab_is_available()))
		return kzalloc_node(size, GFP_NOWAIT, pgdat->node_id);
	return ___alloc_bootmem_node(pgdat, size, align, goal, 0);
}

void *__init __alloc_bootmem_node_high(pg_data_t *pgdat, unsigned long size,
				       unsigned long align, unsigned long goal)
{
	return __alloc_bootmem_node(pgdat, size, align, goal);
}

void *__init __alloc_bootmem_low_node(pg_data_t *pgdat, unsigned long size,
				      unsigned long align, unsigned long goal)
{
	if (WARN_ON_ONCE(slab_is_available()))
		return kzalloc_node(size, GFP_NOWAIT, pgdat->node_id);
	return ___alloc_bootmem_node(pgdat, size, align, goal, BOOTMEM_LOW_LIMIT);
}

void __init free_bootmem(unsigned long addr, unsigned long size)
{
	memblock_free(addr, size);
}

void __init free_bootmem_node(pg_data_t *pgdat, unsigned long physaddr, unsigned long size)
{
	memblock_free(physaddr, size);
}

void __init free_bootmem_late(unsigned long addr, unsigned long size)
{
	unsigned long cursor = PFN_UP(addr);
	unsigned long end = PFN_DOWN(addr + size);

	for (; cursor < end; cursor++) {
		__free_pages_bootmem(pfn_to_page(cursor), cursor, 0);
		totalram_pages++;
	}
}

/* Frames [start, end) in the largest naturally aligned blocks that fit. */
static void __init __free_pages_memory(unsigned long start, unsigned long end)
{
	while (start < end) {
		unsigned long order = start ? min((unsigned long)MAX_ORDER - 1, __ffs(start))
					    : (unsigned long)MAX_ORDER - 1;

		while (start + (1UL << order) > end)
			order--;
		__free_pages_bootmem(pfn_to_page(start), start, (unsigned int)order);
		start += 1UL << order;
	}
}

static unsigned long __init __free_memory_core(phys_addr_t start, phys_addr_t end)
{
	unsigned long start_pfn = PFN_UP(start);
	unsigned long end_pfn = min((unsigned long)PFN_DOWN(end), max_low_pfn);

	if (start_pfn >= end_pfn)
		return 0;
	__free_pages_memory(start_pfn, end_pfn);
	return end_pfn - start_pfn;
}

static unsigned long __init free_low_memory_core_early(void)
{
	unsigned long count = 0;
	phys_addr_t start, end;
	u64 i;

	memblock_clear_hotplug(0, -1);
	/*
	 * The iterator gives a region's last byte; the marking takes the end
	 * past it, so a region whose last byte opens a page still marks that
	 * page (and the empty list's placeholder marks nothing). Past the
	 * end of memory there is nothing to mark, so the end is cut there: a
	 * region reaching the top of the address space would otherwise round
	 * its end page up past all ones to 0 and mark none of its pages.
	 */
	const phys_addr_t mem_end = memblock_end_of_DRAM();

	for_each_reserved_mem_region(i, &start, &end)
		reserve_bootmem_region(start, min(end, mem_end - 1) + 1);
	int nid;

	/*
	 * Memory of a node that never came online (too small for its node
	 * data) has no initialised page descriptors and no zone to go to:
	 * it stays with the boot allocator.
	 */
	for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end, &nid) {
		if (nid != NUMA_NO_NODE && nid < MAX_NUMNODES && !node_online(nid))
			continue;
		count += __free_memory_core(start, end);
	}
	return count;
}

void reset_node_managed_pages(pg_data_t *pgdat)
{
	for (struct zone *z = pgdat->node_zones; z < pgdat->node_zones + MAX_NR_ZONES; z++)
		z->managed_pages = 0;
}

void __init reset_all_zones_managed_pages(void)
{
	struct pglist_data *pgdat;

	if (reset_managed_pages_done)
		return;
	for_each_online_pgdat(pgdat)
		reset_node_managed_pages(pgdat);
	reset_managed_pages_done = 1;
}

unsigned long __init free_all_bootmem(void)
{
	unsigned long pages;

	reset_all_zones_managed_pages();
	pages = free_low_memory_core_early();
	totalram_pages += pages;
	return pages;
}
