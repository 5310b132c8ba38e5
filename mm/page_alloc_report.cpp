/*
 * How much memory is free or could be made free, and the free-area report
 * printed when an allocation fails or the memory state is asked for.
 */
#include <varno/export.h>
#include <varno/page_services.h>
#include <varno/mm.h>
#include <varno/mmzone.h>
#include <varno/vmstat.h>
#include <varno/cpumask.h>
#include <varno/nodemask.h>
#include <varno/topology.h>
#include <varno/smp.h>
#include <varno/spinlock.h>
#include <varno/list.h>
#include <varno/printk.h>
#include <varno/kernel.h>
#include <uapi/varno/sysinfo.h>
#include <varno/blkdev.h>
#include "page_alloc_internal.h"

/* Pages to KiB. */
static constexpr unsigned long K(unsigned long pages)
{
	return pages << (PAGE_SHIFT - 10);
}

extern "C" {

/* Kernel image layout (linker script). */
extern char _stext[], _etext[], _sdata[], _edata[], __start_rodata[], __end_rodata[];
extern char __init_begin[], __init_end[], __bss_start[], __bss_stop[];

unsigned long nr_free_zone_pages(int offset)
{
	struct zonelist *zonelist = node_zonelist(numa_node_id(), GFP_KERNEL);
	struct zoneref *z;
	struct zone *zone;
	unsigned long sum = 0;

	for_each_zone_zonelist(zone, z, zonelist, (enum zone_type)offset) {
		const unsigned long size = zone->managed_pages;
		const unsigned long high = zone->watermark[WMARK_HIGH];

		if (size > high)
			sum += size - high;
	}
	return sum;
}

unsigned long nr_free_buffer_pages(void)
{
	return nr_free_zone_pages(ZONE_NORMAL);
}

unsigned long nr_free_pagecache_pages(void)
{
	return nr_free_zone_pages(ZONE_MOVABLE);
}

long si_mem_available(void)
{
	unsigned long wmark_low = 0;
	struct zone *zone;

	for_each_zone(zone)
		wmark_low += zone->watermark[WMARK_LOW];

	/* Free pages, less what the kernel keeps back for itself. */
	long available = (long)global_page_state(NR_FREE_PAGES) - (long)totalreserve_pages;

	/*
	 * Most of the page cache can be reclaimed, but not all of it: keep
	 * half of it, or the low marks' worth, whichever is smaller.
	 */
	unsigned long pagecache =
		global_node_page_state(NR_ACTIVE_FILE) + global_node_page_state(NR_INACTIVE_FILE);
	pagecache -= pagecache / 2 < wmark_low ? pagecache / 2 : wmark_low;
	available += (long)pagecache;

	/* Reclaimable slab is not all freeable either (objects in use pin their pages). */
	const unsigned long slab = global_page_state(NR_SLAB_RECLAIMABLE);
	available += (long)(slab - (slab / 2 < wmark_low ? slab / 2 : wmark_low));

	return available < 0 ? 0 : available;
}

void si_meminfo(struct sysinfo *val)
{
	val->totalram = totalram_pages;
	val->sharedram = global_node_page_state(NR_SHMEM);
	val->freeram = global_page_state(NR_FREE_PAGES);
	val->bufferram = nr_blockdev_pages();
	val->totalhigh = 0;
	val->freehigh = 0;
	val->mem_unit = PAGE_SIZE;
}

void si_meminfo_node(struct sysinfo *val, int nid)
{
	pg_data_t *pgdat = NODE_DATA(nid);
	unsigned long managed = 0, free = 0;

	for (int i = 0; i < MAX_NR_ZONES; i++) {
		managed += pgdat->node_zones[i].managed_pages;
		free += zone_page_state(&pgdat->node_zones[i], NR_FREE_PAGES);
	}
	val->totalram = managed;
	val->sharedram = node_page_state(pgdat, NR_SHMEM);
	val->freeram = free;
	val->totalhigh = 0;
	val->freehigh = 0;
	val->mem_unit = PAGE_SIZE;
}

bool skip_free_areas_node(unsigned int filter, int nid)
{
	if (!(filter & SHOW_MEM_FILTER_NODES))
		return false;
	/* One read of the mask: a concurrent cpuset update replaces it whole. */
	const nodemask_t allowed = *cpuset_current_mems_allowed();
	return !node_isset(nid, allowed);
}

} // extern "C"

namespace {

void show_node(const struct zone *zone)
{
	printk("Node %d ", zone_to_nid(zone));
}

/* One letter per migrate type with a non-empty free list. */
void show_migration_types(unsigned char types)
{
	static const char letters[MIGRATE_TYPES] = { 'U', 'M', 'E', 'H', 'I' };
	char text[MIGRATE_TYPES + 1];
	int n = 0;

	for (int i = 0; i < MIGRATE_TYPES; i++) {
		if (types & (1 << i))
			text[n++] = letters[i];
	}
	text[n] = '\0';
	pr_cont("(%s) ", text);
}

unsigned long zone_free_pcp(struct zone *zone)
{
	unsigned long count = 0;
	int cpu;

	for_each_online_cpu(cpu)
		count += per_cpu_ptr(zone->pageset, cpu)->pcp.count;
	return count;
}

} // namespace

extern "C" void show_free_areas(unsigned int filter)
{
	unsigned long free_pcp = 0;
	pg_data_t *pgdat;
	struct zone *zone;

	for_each_populated_zone(zone) {
		if (skip_free_areas_node(filter, zone_to_nid(zone)))
			continue;
		free_pcp += zone_free_pcp(zone);
	}

	printk("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n"
	       " active_file:%lu inactive_file:%lu isolated_file:%lu\n"
	       " unevictable:%lu dirty:%lu writeback:%lu unstable:%lu\n"
	       " slab_reclaimable:%lu slab_unreclaimable:%lu\n"
	       " mapped:%lu shmem:%lu pagetables:%lu bounce:%lu\n"
	       " free:%lu free_pcp:%lu free_cma:%lu\n",
	       global_node_page_state(NR_ACTIVE_ANON), global_node_page_state(NR_INACTIVE_ANON),
	       global_node_page_state(NR_ISOLATED_ANON), global_node_page_state(NR_ACTIVE_FILE),
	       global_node_page_state(NR_INACTIVE_FILE), global_node_page_state(NR_ISOLATED_FILE),
	       global_node_page_state(NR_UNEVICTABLE), global_node_page_state(NR_FILE_DIRTY),
	       global_node_page_state(NR_WRITEBACK), global_node_page_state(NR_UNSTABLE_NFS),
	       global_page_state(NR_SLAB_RECLAIMABLE), global_page_state(NR_SLAB_UNRECLAIMABLE),
	       global_node_page_state(NR_FILE_MAPPED), global_node_page_state(NR_SHMEM),
	       global_page_state(NR_PAGETABLE), global_page_state(NR_BOUNCE),
	       global_page_state(NR_FREE_PAGES), free_pcp, global_page_state(NR_FREE_CMA_PAGES));

	for_each_online_pgdat(pgdat) {
		printk("Node %d active_anon:%lukB inactive_anon:%lukB active_file:%lukB"
		       " inactive_file:%lukB unevictable:%lukB isolated(anon):%lukB"
		       " isolated(file):%lukB mapped:%lukB dirty:%lukB writeback:%lukB shmem:%lukB"
		       " writeback_tmp:%lukB unstable:%lukB pages_scanned:%lu"
		       " all_unreclaimable? %s\n",
		       pgdat->node_id, K(node_page_state(pgdat, NR_ACTIVE_ANON)),
		       K(node_page_state(pgdat, NR_INACTIVE_ANON)),
		       K(node_page_state(pgdat, NR_ACTIVE_FILE)),
		       K(node_page_state(pgdat, NR_INACTIVE_FILE)),
		       K(node_page_state(pgdat, NR_UNEVICTABLE)),
		       K(node_page_state(pgdat, NR_ISOLATED_ANON)),
		       K(node_page_state(pgdat, NR_ISOLATED_FILE)),
		       K(node_page_state(pgdat, NR_FILE_MAPPED)),
		       K(node_page_state(pgdat, NR_FILE_DIRTY)),
		       K(node_page_state(pgdat, NR_WRITEBACK)), K(node_page_state(pgdat, NR_SHMEM)),
		       K(node_page_state(pgdat, NR_WRITEBACK_TEMP)),
		       K(node_page_state(pgdat, NR_UNSTABLE_NFS)),
		       node_page_state(pgdat, NR_PAGES_SCANNED),
		       pgdat->kswapd_failures >= MAX_RECLAIM_RETRIES ? "yes" : "no");
	}

	for_each_populated_zone(zone) {
		if (skip_free_areas_node(filter, zone_to_nid(zone)))
			continue;
		show_node(zone);
		pr_cont("%s free:%lukB min:%lukB low:%lukB high:%lukB active_anon:%lukB"
			" inactive_anon:%lukB active_file:%lukB inactive_file:%lukB"
			" unevictable:%lukB writepending:%lukB present:%lukB managed:%lukB"
			" mlocked:%lukB slab_reclaimable:%lukB slab_unreclaimable:%lukB"
			" kernel_stack:%lukB pagetables:%lukB bounce:%lukB free_pcp:%lukB"
			" local_pcp:%ukB free_cma:%lukB\n",
			zone->name, K(zone_page_state(zone, NR_FREE_PAGES)),
			K(zone->watermark[WMARK_MIN]), K(zone->watermark[WMARK_LOW]),
			K(zone->watermark[WMARK_HIGH]), K(zone_page_state(zone, NR_ZONE_ACTIVE_ANON)),
			K(zone_page_state(zone, NR_ZONE_INACTIVE_ANON)),
			K(zone_page_state(zone, NR_ZONE_ACTIVE_FILE)),
			K(zone_page_state(zone, NR_ZONE_INACTIVE_FILE)),
			K(zone_page_state(zone, NR_ZONE_UNEVICTABLE)),
			K(zone_page_state(zone, NR_ZONE_WRITE_PENDING)), K(zone->present_pages),
			K(zone->managed_pages), K(zone_page_state(zone, NR_MLOCK)),
			K(zone_page_state(zone, NR_SLAB_RECLAIMABLE)),
			K(zone_page_state(zone, NR_SLAB_UNRECLAIMABLE)),
			zone_page_state(zone, NR_KERNEL_STACK_KB),
			K(zone_page_state(zone, NR_PAGETABLE)), K(zone_page_state(zone, NR_BOUNCE)),
			K(zone_free_pcp(zone)),
			(unsigned int)K((unsigned long)this_cpu_ptr(zone->pageset)->pcp.count),
			K(zone_page_state(zone, NR_FREE_CMA_PAGES)));
		printk("lowmem_reserve[]:");
		for (int i = 0; i < MAX_NR_ZONES; i++)
			pr_cont(" %ld", zone->lowmem_reserve[i]);
		pr_cont("\n");
	}

	for_each_populated_zone(zone) {
		unsigned long nr[MAX_ORDER], total = 0;
		unsigned char types[MAX_ORDER];

		if (skip_free_areas_node(filter, zone_to_nid(zone)))
			continue;
		show_node(zone);
		pr_cont("%s: ", zone->name);

		/* Copy under the lock, print after: printing may be slow. */
		{
			SpinLockIrqSave guard(zone->lock);
			for (unsigned int order = 0; order < MAX_ORDER; order++) {
				const struct free_area *area = &zone->free_area[order];

				nr[order] = area->nr_free;
				total += nr[order] << order;
				types[order] = 0;
				for (int type = 0; type < MIGRATE_TYPES; type++) {
					if (!list_empty(&area->free_list[type]))
						types[order] |= (unsigned char)(1 << type);
				}
			}
		}
		for (unsigned int order = 0; order < MAX_ORDER; order++) {
			pr_cont("%lu*%lukB ", nr[order], K(1UL) << order);
			if (nr[order])
				show_migration_types(types[order]);
		}
		pr_cont("= %lukB\n", K(total));
	}

	hugetlb_show_meminfo();
	printk("%ld total pagecache pages\n", (long)global_node_page_state(NR_FILE_PAGES));
	show_swap_cache_info();
}

extern "C" void mem_init_print_info(const char *str)
{
	unsigned long physpages = 0;
	pg_data_t *pgdat;

	for_each_online_pgdat(pgdat)
		physpages += pgdat->node_present_pages;

	const unsigned long codesize = (unsigned long)(_etext - _stext);
	const unsigned long datasize = (unsigned long)(_edata - _sdata);
	const unsigned long rosize = (unsigned long)(__end_rodata - __start_rodata);
	const unsigned long initsize = (unsigned long)(__init_end - __init_begin);
	const unsigned long bss_size = (unsigned long)(__bss_stop - __bss_start);
	/* No contiguous-allocator area in this system. */
	const unsigned long totalcma_pages = 0;

	pr_info("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, "
		"%luK init, %luK bss, %luK reserved, %luK cma-reserved%s%s)\n",
		K(global_page_state(NR_FREE_PAGES)), K(physpages), codesize >> 10, datasize >> 10,
		rosize >> 10, initsize >> 10, bss_size >> 10,
		K(physpages - totalram_pages - totalcma_pages), K(totalcma_pages), str ? ", " : "",
		str ? str : "");
}

EXPORT_SYMBOL(nr_free_buffer_pages);
EXPORT_SYMBOL(si_mem_available);
EXPORT_SYMBOL(si_meminfo);
