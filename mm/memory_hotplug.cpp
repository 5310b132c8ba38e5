/*
 * Memory hotplug: adding and removing physical memory in whole sections,
 * the hotplug section that keeps readers out while memory comes or goes,
 * growing and shrinking zone and node spans, nodes coming and going with
 * their memory, and the tags on boot-time pages that describe memory so
 * that removing the memory frees them too.
 *
 * Putting the pages of a block on and off line is in
 * mm/memory_hotplug_online.cpp.
 */
#include <varno/memory_hotplug.h>
#include <varno/bug.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/firmware-map.h>
#include <varno/init.h>
#include <varno/ioport.h>
#include <varno/kernel.h>
#include <varno/memblock.h>
#include <varno/memory.h>
#include <varno/memremap.h>
#include <varno/mm.h>
#include <varno/mminit.h>
#include <varno/mmzone.h>
#include <varno/mutex.h>
#include <varno/node.h>
#include <varno/nodemask.h>
#include <varno/page-flags.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sparse.h>
#include <varno/string.h>
#include <varno/topology.h>
#include <asm/numa.h>
#include <varno/device.h>
#include <varno/seqlock.h>
#include <varno/lock_guard.h>
#include <varno/lockdep.h>

extern struct mutex zonelists_mutex;

extern "C" {

bool memhp_auto_online;
EXPORT_SYMBOL_GPL(memhp_auto_online);

/* ---- the hotplug section ---- */

/*
 * The write side is `lock` held with no reader inside; readers hold `lock`
 * only long enough to count themselves in or out.
 *
 * Writers queue on a mutex of their own first: not every writer comes under
 * the device-hotplug lock (the Xen balloon, a processor of a new node), and
 * a second writer waiting for `lock` must not take over `active_writer` from
 * the one inside, whose own reads would then wait for the lock it holds.
 */
static struct {
	struct task_struct *active_writer;
	int refcount;
} mem_hotplug;
static DEFINE_MUTEX(mem_hotplug_lock);
static DEFINE_MUTEX(mem_hotplug_writers);

void get_online_mems(void)
{
	if (mem_hotplug.active_writer == current)
		return;
	MutexGuard guard(mem_hotplug_lock);
	mem_hotplug.refcount++;
}

void put_online_mems(void)
{
	if (mem_hotplug.active_writer == current)
		return;
	MutexGuard guard(mem_hotplug_lock);
	if (WARN_ON(!mem_hotplug.refcount))
		mem_hotplug.refcount++; /* try to fix things up */
	if (!--mem_hotplug.refcount && mem_hotplug.active_writer)
		wake_up_process(mem_hotplug.active_writer);
}

void mem_hotplug_begin(void)
{
	mutex_lock(&mem_hotplug_writers);
	mem_hotplug.active_writer = current;
	for (;;) {
		mutex_lock(&mem_hotplug_lock);
		if (!mem_hotplug.refcount)
			return;
		__set_current_state(TASK_UNINTERRUPTIBLE);
		mutex_unlock(&mem_hotplug_lock);
		schedule();
	}
}

void mem_hotplug_done(void)
{
	mem_hotplug.active_writer = nullptr;
	mutex_unlock(&mem_hotplug_lock);
	mutex_unlock(&mem_hotplug_writers);
}

/* ---- boot-option ---- */

static int __init setup_memhp_default_state(char *str)
{
	if (!strcmp(str, "online"))
		memhp_auto_online = true;
	else if (!strcmp(str, "offline"))
		memhp_auto_online = false;
	return 1;
}
__setup("memhp_default_state=", setup_memhp_default_state);

static int __init cmdline_parse_movable_node(char *p)
{
	pr_warn("movable_node option not supported\n");
	return 0;
}
early_param("movable_node", cmdline_parse_movable_node);

/* ---- boot-memory tags ---- */

void get_page_bootmem(unsigned long info, struct page *page, unsigned long type)
{
	page->freelist = (void *)type;
	SetPagePrivate(page);
	set_page_private(page, info);
	page_ref_inc(page);
}

void put_page_bootmem(struct page *page)
{
	unsigned long type = (unsigned long)page->freelist;

	BUG_ON(type < MEMORY_HOTPLUG_MIN_BOOTMEM_TYPE || type > MEMORY_HOTPLUG_MAX_BOOTMEM_TYPE);
	/* The count before was 2: only the base reference is left. */
	if (page_ref_dec_return(page) == 1) {
		page->freelist = nullptr;
		ClearPagePrivate(page);
		set_page_private(page, 0);
		INIT_LIST_HEAD(&page->lru);
		ClearPageReserved(page);
		init_page_count(page);
		__free_pages(page, 0);
		adjust_managed_page_count(page, 1);
	}
}

static void register_page_bootmem_info_section(unsigned long start_pfn)
{
	unsigned long section_nr = pfn_to_section_nr(start_pfn);
	struct mem_section *ms = __nr_to_section(section_nr);
	struct page *memmap = sparse_decode_mem_map(ms->section_mem_map, section_nr);

	register_page_bootmem_memmap(section_nr, memmap, PAGES_PER_SECTION);
	if (ms->pageblock_flags)
		get_page_bootmem(section_nr, virt_to_page(ms->pageblock_flags), MIX_SECTION_INFO);
}

void register_page_bootmem_info_node(struct pglist_data *pgdat)
{
	const int node = pgdat->node_id;
	unsigned long nr_pages = PAGE_ALIGN(sizeof(struct pglist_data)) >> PAGE_SHIFT;
	struct page *page = virt_to_page(pgdat);

	for (unsigned long i = 0; i < nr_pages; i++, page++)
		get_page_bootmem((unsigned long)node, page, NODE_INFO);

	const unsigned long end_pfn = pgdat_end_pfn(pgdat);

	for (unsigned long pfn = pgdat->node_start_pfn; pfn < end_pfn; pfn += PAGES_PER_SECTION) {
		if (pfn_valid(pfn) && early_pfn_to_nid(pfn) == node)
			register_page_bootmem_info_section(pfn);
	}
}

/* ---- spans ---- */

static void zone_span_write_begin(struct zone *zone)
{
	write_seqcount_begin(&zone->span_seqlock);
}

static void zone_span_write_end(struct zone *zone)
{
	write_seqcount_end(&zone->span_seqlock);
}

int ensure_zone_is_initialized(struct zone *zone, unsigned long start_pfn,
			       unsigned long num_pages)
{
	if (!zone_is_initialized(zone))
		return init_currently_empty_zone(zone, start_pfn, num_pages);
	return 0;
}

/* Node resize lock held. */
static void grow_zone_span(struct zone *zone, unsigned long start_pfn, unsigned long end_pfn)
{
	lockdep_assert_held(&zone->zone_pgdat->node_size_lock);
	zone_span_write_begin(zone);
	unsigned long old_end = zone_end_pfn(zone);

	if (zone_is_empty(zone) || start_pfn < zone->zone_start_pfn)
		zone->zone_start_pfn = start_pfn;
	zone->spanned_pages = max(old_end, end_pfn) - zone->zone_start_pfn;
	zone_span_write_end(zone);
}

static void grow_pgdat_span(struct pglist_data *pgdat, unsigned long start_pfn,
			    unsigned long end_pfn)
{
	unsigned long old_end = pgdat_end_pfn(pgdat);

	if (!pgdat->node_spanned_pages || start_pfn < pgdat->node_start_pfn)
		pgdat->node_start_pfn = start_pfn;
	pgdat->node_spanned_pages = max(old_end, end_pfn) - pgdat->node_start_pfn;
}

/* The section at pfn has a memory map whose first page belongs to nid (and zone, if given). */
static bool section_belongs(unsigned long pfn, int nid, struct zone *zone)
{
	if (!pfn_valid(pfn))
		return false;
	struct page *page = pfn_to_page(pfn);

	if (page_to_nid(page) != nid)
		return false;
	return !zone || page_zone(page) == zone;
}

/* Lowest section start in [start, end) that belongs; 0 when none. */
static unsigned long find_smallest_section_pfn(int nid, struct zone *zone, unsigned long start,
					       unsigned long end)
{
	for (; start < end; start += PAGES_PER_SECTION)
		if (section_belongs(start, nid, zone))
			return start;
	return 0;
}

/* Highest section start below end, down to start, that belongs; 0 when none. */
static unsigned long find_biggest_section_pfn(int nid, struct zone *zone, unsigned long start,
					      unsigned long end)
{
	unsigned long pfn = end - 1;

	for (; pfn >= start && pfn + 1 > 0; pfn -= PAGES_PER_SECTION) {
		if (section_belongs(pfn & PAGE_SECTION_MASK, nid, zone))
			return pfn;
		if (pfn < PAGES_PER_SECTION)
			break;
	}
	return 0;
}

/*
 * Shrink [*span_start, *span_start + *span_size) by the section at s. With
 * zone NULL only membership of the node counts.
 */
static void shrink_span(unsigned long *span_start, unsigned long *span_size, int nid,
			struct zone *zone, unsigned long s)
{
	const unsigned long start = *span_start;
	const unsigned long end = start + *span_size;
	const unsigned long e = s + PAGES_PER_SECTION;
	unsigned long pfn;

	if (s == start) {
		pfn = find_smallest_section_pfn(nid, zone, e, end);
		if (pfn) {
			*span_start = pfn;
			*span_size = end - pfn;
			return;
		}
	} else if (e == end) {
		pfn = find_biggest_section_pfn(nid, zone, start, s);
		if (pfn) {
			*span_size = pfn - start + 1;
			return;
		}
	}
	/* Anything other than s left in the old span? Then the span stays. */
	for (pfn = start; pfn < end; pfn += PAGES_PER_SECTION) {
		if ((pfn & PAGE_SECTION_MASK) == s)
			continue;
		if (section_belongs(pfn & PAGE_SECTION_MASK, nid, zone))
			return;
	}
	*span_start = 0;
	*span_size = 0;
}

static void shrink_zone_span(struct zone *zone, unsigned long s)
{
	zone_span_write_begin(zone);
	shrink_span(&zone->zone_start_pfn, &zone->spanned_pages, zone->zone_pgdat->node_id, zone, s);
	zone_span_write_end(zone);
}

static void shrink_pgdat_span(struct pglist_data *pgdat, unsigned long s)
{
	shrink_span(&pgdat->node_start_pfn, &pgdat->node_spanned_pages, pgdat->node_id, nullptr, s);
}

/* ---- sections ---- */

static int __add_section(int nid, struct zone *zone, unsigned long phys_start_pfn)
{
	struct pglist_data *pgdat = zone->zone_pgdat;
	int ret;

	if (pfn_valid(phys_start_pfn))
		return -EEXIST;
	ret = sparse_add_one_section(zone, phys_start_pfn);
	if (ret < 0)
		return ret;
	ret = ensure_zone_is_initialized(zone, phys_start_pfn, PAGES_PER_SECTION);
	if (ret)
		return ret;
	{
		SpinLockIrqSave guard(pgdat->node_size_lock);

		grow_zone_span(zone, phys_start_pfn, phys_start_pfn + PAGES_PER_SECTION);
		grow_pgdat_span(pgdat, phys_start_pfn, phys_start_pfn + PAGES_PER_SECTION);
	}
	memmap_init_zone(PAGES_PER_SECTION, nid, (unsigned long)zone_idx(zone), phys_start_pfn,
			 MEMMAP_HOTPLUG);
	/* On-lining expects reserved pages. */
	for (unsigned long pfn = phys_start_pfn; pfn < phys_start_pfn + PAGES_PER_SECTION; pfn++)
		if (pfn_valid(pfn))
			SetPageReserved(pfn_to_page(pfn));
	return register_new_memory(nid, __pfn_to_section(phys_start_pfn));
}

static int __remove_section(struct zone *zone, struct mem_section *ms, unsigned long map_offset);

/*
 * Takes out again the sections of [first, last] that an add which failed
 * had made (none of those marked in existed, a bitmap from first), highest
 * first, so that no memory map, span or memory block outlives the failure.
 */
static void remove_added_sections(struct zone *zone, unsigned long first, unsigned long last,
				  const unsigned long *existed, unsigned long map_offset)
{
	for (unsigned long nr = last + 1; nr-- > first;) {
		struct mem_section *ms = __nr_to_section(nr);

		if ((existed && test_bit(nr - first, existed)) || !valid_section(ms))
			continue;
		__remove_section(zone, ms, nr == first ? map_offset : 0);
	}
}

int __add_pages(int nid, struct zone *zone, unsigned long phys_start_pfn, unsigned long nr_pages)
{
	unsigned long start_sec = pfn_to_section_nr(phys_start_pfn);
	unsigned long end_sec = pfn_to_section_nr(phys_start_pfn + nr_pages - 1);
	unsigned long *existed = nullptr;
	unsigned long i;
	int err = 0;
	struct vmem_altmap *altmap;

	clear_zone_contiguous(zone);
	/* A device range holding its own memory map: the altmap must start it and fit in it. */
	altmap = to_vmem_altmap((unsigned long)pfn_to_page(phys_start_pfn));
	if (altmap) {
		if (altmap->base_pfn != phys_start_pfn || vmem_altmap_offset(altmap) > nr_pages) {
			static bool warned;

			if (!warned) {
				warned = true;
				pr_warn("memory add fail, invalid altmap\n");
			}
			err = -EINVAL;
			goto out;
		}
		altmap->alloc = 0;
	}
	/* Sections already there are not this call's to take out again if it fails. */
	for (i = start_sec; i <= end_sec; i++) {
		if (!present_section_nr(i))
			continue;
		if (!existed) {
			existed = static_cast<unsigned long *>(kcalloc(
				BITS_TO_LONGS(end_sec - start_sec + 1), sizeof(unsigned long), GFP_KERNEL));
			if (!existed) {
				err = -ENOMEM;
				goto out;
			}
		}
		__set_bit(i - start_sec, existed);
	}
	for (i = start_sec; i <= end_sec; i++) {
		err = __add_section(nid, zone, section_nr_to_pfn(i));
		/* A section that is already there counts as added. */
		if (err && err != -EEXIST)
			break;
		err = 0;
	}
	if (err)
		remove_added_sections(zone, start_sec, i, existed,
				      altmap ? vmem_altmap_offset(altmap) : 0);
	vmemmap_populate_print_last();
	kfree(existed);
out:
	set_zone_contiguous(zone);
	return err;
}
EXPORT_SYMBOL_GPL(__add_pages);

static int __remove_section(struct zone *zone, struct mem_section *ms, unsigned long map_offset)
{
	if (!valid_section(ms))
		return -EINVAL;
	int ret = unregister_memory_section(ms);

	if (ret)
		return ret;
	const unsigned long s = section_nr_to_pfn(__section_nr(ms));
	struct pglist_data *pgdat = zone->zone_pgdat;
	{
		SpinLockIrqSave guard(pgdat->node_size_lock);

		shrink_zone_span(zone, s);
		shrink_pgdat_span(pgdat, s);
	}
	sparse_remove_one_section(zone, ms, map_offset);
	return 0;
}

int __remove_pages(struct zone *zone, unsigned long phys_start_pfn, unsigned long nr_pages)
{
	unsigned long map_offset = 0;
	int ret = 0;

	if (zone_idx(zone) == ZONE_DEVICE) {
		struct vmem_altmap *altmap = to_vmem_altmap((unsigned long)pfn_to_page(phys_start_pfn));

		if (altmap)
			map_offset = vmem_altmap_offset(altmap);
	} else {
		resource_size_t start = (resource_size_t)phys_start_pfn << PAGE_SHIFT;
		resource_size_t size = (resource_size_t)nr_pages << PAGE_SHIFT;

		ret = release_mem_region_adjustable(&iomem_resource, start, size);
		if (ret) {
			resource_size_t endres = start + size - 1;

			pr_warn("Unable to release resource <%pa-%pa> (%d)\n", &start, &endres, ret);
		}
	}
	clear_zone_contiguous(zone);
	BUG_ON(phys_start_pfn & ~PAGE_SECTION_MASK);
	BUG_ON(nr_pages % PAGES_PER_SECTION);

	const unsigned long sections_to_remove = nr_pages / PAGES_PER_SECTION;

	ret = 0;
	for (unsigned long i = 0; i < sections_to_remove; i++) {
		unsigned long pfn = phys_start_pfn + i * PAGES_PER_SECTION;

		ret = __remove_section(zone, __pfn_to_section(pfn), map_offset);
		map_offset = 0;
		if (ret)
			break;
	}
	set_zone_contiguous(zone);
	return ret;
}
EXPORT_SYMBOL_GPL(__remove_pages);

int zone_for_memory(int nid, u64 start, u64 size, int zone_default, bool for_device)
{
	if (for_device)
		return ZONE_DEVICE;
	struct zone *movable = &NODE_DATA(nid)->node_zones[ZONE_MOVABLE];
	unsigned long start_pfn = (unsigned long)(start >> PAGE_SHIFT);

	if (movable->spanned_pages && start_pfn >= movable->zone_start_pfn)
		return ZONE_MOVABLE;
	return zone_default;
}

int check_hotplug_memory_range(u64 start, u64 size)
{
	const u64 block_nr_pages = PAGES_PER_SECTION;
	const u64 start_pfn = start >> PAGE_SHIFT;
	const u64 nr_pages = size >> PAGE_SHIFT;

	if (!size || (size & ~PAGE_MASK) || (start & ~PAGE_MASK) || start_pfn % block_nr_pages ||
	    nr_pages % block_nr_pages) {
		pr_err("Section-unaligned hotplug range: start 0x%llx, size 0x%llx\n",
		       (unsigned long long)start, (unsigned long long)size);
		return -EINVAL;
	}
	return 0;
}

/*
 * The range must lie below the highest physical address memory sections
 * describe (which is also the size of the direct map): mapping one above it
 * would write the direct map's tables past its end, over the kernel's other
 * mappings, before the sections refused it.
 */
int check_hotplug_memory_addressable(u64 start, u64 size)
{
	const u64 limit = 1ULL << MAX_PHYSMEM_BITS;

	if (size > limit || start > limit - size) {
		pr_err("Hotplug memory range [mem %#018llx-%#018llx] above the maximum address %#018llx\n",
		       (unsigned long long)start, (unsigned long long)(start + size - 1),
		       (unsigned long long)(limit - 1));
		return -EINVAL;
	}
	return 0;
}

/* ---- memory blocks ---- */

int walk_memory_range(unsigned long start_pfn, unsigned long end_pfn, void *arg,
		      int (*func)(struct memory_block *, void *))
{
	struct memory_block *mem = nullptr;

	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += PAGES_PER_SECTION) {
		unsigned long section_nr = pfn_to_section_nr(pfn);

		if (!present_section_nr(section_nr))
			continue;
		if (mem && section_nr >= mem->start_section_nr && section_nr <= mem->end_section_nr)
			continue;
		mem = find_memory_block_hinted(__nr_to_section(section_nr), mem);
		if (!mem)
			continue;
		int ret = func(mem, arg);

		if (ret) {
			put_device(&mem->dev);
			return ret;
		}
	}
	if (mem)
		put_device(&mem->dev);
	return 0;
}

int online_memory_block(struct memory_block *mem, void *arg)
{
	return device_online(&mem->dev);
}

static int check_memblock_offlined_cb(struct memory_block *mem, void *arg)
{
	if (mem->state != MEM_BLOCK_OFFLINE) {
		phys_addr_t beginpa = section_nr_to_pfn(mem->start_section_nr) << PAGE_SHIFT;
		phys_addr_t endpa = (section_nr_to_pfn(mem->end_section_nr + 1) << PAGE_SHIFT) - 1;

		pr_warn("removing memory fails, because memory [%pa-%pa] is onlined\n", &beginpa,
			&endpa);
		return 1;
	}
	return 0;
}

/* ---- nodes ---- */

/*
 * Node data for a node that is not online: a node that never had any gets
 * a zeroed record; one whose memory all went keeps its record, which is
 * reset. Either way it comes up as a node without memory starting at
 * start; added sections grow it. Returns NULL when memory runs out, with
 * nothing left behind.
 */
static struct pglist_data *hotadd_new_pgdat(int nid, u64 start)
{
	unsigned long zones_size[MAX_NR_ZONES] = {};
	unsigned long zholes_size[MAX_NR_ZONES] = {};
	const unsigned long start_pfn = (unsigned long)(start >> PAGE_SHIFT);
	struct pglist_data *pgdat = NODE_DATA(nid);
	struct per_cpu_nodestat *stats = nullptr;
	const bool fresh = !pgdat;

	if (fresh) {
		pgdat = static_cast<struct pglist_data *>(kzalloc(sizeof(*pgdat), GFP_KERNEL));
		if (!pgdat)
			return nullptr;
		node_data[nid] = pgdat;
	} else {
		pgdat->nr_zones = 0;
		pgdat->kswapd_order = 0;
		pgdat->kswapd_classzone_idx = (enum zone_type)0;
		/*
		 * The zones are empty again: the first section added sets each
		 * up afresh and counts it in nr_zones again.
		 */
		for (int i = 0; i < MAX_NR_ZONES; i++)
			pgdat->node_zones[i].initialized = 0;
		/* The counters stay with the record across its node's lives. */
		stats = pgdat->per_cpu_nodestats;
	}

	free_area_init_node(nid, zones_size, start_pfn, zholes_size);
	if (!stats)
		stats = alloc_percpu(struct per_cpu_nodestat);
	if (!stats) {
		if (fresh) {
			node_data[nid] = nullptr;
			kfree(pgdat);
		}
		return nullptr;
	}
	pgdat->per_cpu_nodestats = stats;

	{
		MutexGuard guard(zonelists_mutex);

		build_all_zonelists(pgdat, nullptr);
	}

	/* Added memory starts off line: onlining counts its pages in. */
	reset_node_managed_pages(pgdat);
	for (int i = 0; i < MAX_NR_ZONES; i++)
		pgdat->node_zones[i].present_pages = 0;
	pgdat->node_present_pages = 0;
	return pgdat;
}

static void free_new_pgdat(int nid, struct pglist_data *pgdat)
{
	node_data[nid] = nullptr;
	free_percpu(pgdat->per_cpu_nodestats);
	kfree(pgdat);
}

void try_offline_node(int nid)
{
	struct pglist_data *pgdat = NODE_DATA(nid);
	const unsigned long start_pfn = pgdat->node_start_pfn;
	const unsigned long end_pfn = start_pfn + pgdat->node_spanned_pages;

	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += PAGES_PER_SECTION) {
		unsigned long section_nr = pfn_to_section_nr(pfn);

		if (!present_section_nr(section_nr))
			continue;
		if (pfn_valid(pfn) && page_to_nid(pfn_to_page(pfn)) == nid)
			return;
	}
	unsigned int cpu;

	for_each_present_cpu(cpu)
		if (cpu_to_node((int)cpu) == nid)
			return;
	for_each_possible_cpu(cpu)
		if (cpu_to_node((int)cpu) == nid)
			numa_clear_node((int)cpu);
	node_set_offline(nid);
	unregister_one_node(nid);
}
EXPORT_SYMBOL(try_offline_node);

int try_online_node(int nid)
{
	/* A processor without a node has none to bring up. */
	if (nid == NUMA_NO_NODE || node_online(nid))
		return 0;

	mem_hotplug_begin();
	struct pglist_data *pgdat = hotadd_new_pgdat(nid, 0);

	if (!pgdat) {
		pr_err("Cannot online node %d due to NULL pgdat\n", nid);
		mem_hotplug_done();
		return -ENOMEM;
	}
	node_set_online(nid);
	int ret = register_one_node(nid);

	BUG_ON(ret);
	if (!pgdat->node_zonelists[0]._zonerefs->zone) {
		MutexGuard guard(zonelists_mutex);

		build_all_zonelists(nullptr, nullptr);
	}
	mem_hotplug_done();
	return 0;
}

/* ---- adding and removing ---- */

int add_memory_resource(int nid, struct resource *res, bool online)
{
	const u64 start = res->start;
	const u64 size = resource_size(res);
	struct pglist_data *pgdat = nullptr;
	bool new_node;
	int ret;

	ret = check_hotplug_memory_range(start, size);
	if (ret)
		return ret;
	ret = check_hotplug_memory_addressable(start, size);
	if (ret)
		return ret;

	mem_hotplug_begin();
	const bool had_pgdat = NODE_DATA(nid) != nullptr;

	memblock_add_node(start, size, nid);

	new_node = !node_online(nid);
	if (new_node) {
		pgdat = hotadd_new_pgdat(nid, start);
		ret = -ENOMEM;
		if (!pgdat)
			goto error;
	}

	ret = arch_add_memory(nid, start, size, false);
	if (ret < 0)
		goto error;

	/* From here there is no way back. */
	node_set_online(nid);
	if (new_node) {
		ret = register_one_node(nid);
		BUG_ON(ret);
	}
	/* The firmware memory map shows the new range as RAM. */
	firmware_map_add_hotplug(start, start + size, "System RAM");
	if (online)
		walk_memory_range(PFN_DOWN(start), PFN_UP(start + size - 1), nullptr,
				  online_memory_block);
	goto out;

error:
	/* Node data this call made must not outlive the memory that was to fill it. */
	if (new_node && pgdat && !had_pgdat)
		free_new_pgdat(nid, pgdat);
	memblock_remove(start, size);
out:
	mem_hotplug_done();
	return ret;
}
EXPORT_SYMBOL_GPL(add_memory_resource);

int add_memory(int nid, u64 start, u64 size)
{
	auto *res = static_cast<struct resource *>(kzalloc(sizeof(struct resource), GFP_KERNEL));
	int ret;

	if (!res)
		return -ENOMEM;
	res->name = "System RAM";
	res->start = start;
	res->end = start + size - 1;
	res->flags = IORES_F_SYSRAM | IORES_F_BUSY | IORESOURCE_MEM;
	if (request_resource(&iomem_resource, res) < 0) {
		pr_debug("System RAM resource %pR cannot be added\n", res);
		kfree(res);
		return -EEXIST;
	}
	ret = add_memory_resource(nid, res, memhp_auto_online);
	if (ret < 0) {
		release_resource(res);
		kfree(res);
	}
	return ret;
}
EXPORT_SYMBOL_GPL(add_memory);

void remove_memory(int nid, u64 start, u64 size)
{
	BUG_ON(check_hotplug_memory_range(start, size));

	mem_hotplug_begin();
	int ret = walk_memory_range(PFN_DOWN(start), PFN_UP(start + size - 1), nullptr,
				    check_memblock_offlined_cb);

	if (ret)
		BUG();
	firmware_map_remove(start, start + size, "System RAM");
	memblock_free(start, size);
	memblock_remove(start, size);
	arch_remove_memory(start, size);
	try_offline_node(nid);
	mem_hotplug_done();
}
EXPORT_SYMBOL_GPL(remove_memory);

} // extern "C"
