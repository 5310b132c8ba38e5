/*
 * Zone and node initialisation, the movable zone, page descriptors and the
 * zonelists every allocation walks.
 *
 * Boot runs this once on the boot processor, before anything allocates
 * pages: node spans and zone spans come from the architecture's zone
 * limits and the boot memory blocks; every valid descriptor is set up as a
 * reserved-to-be, referenced page of its zone; then each node gets its
 * fallback and this-node zonelists. Later rebuilds (hotplug, the order
 * setting) happen inside stop_machine so no allocation sees a half-built
 * list.
 */
#include <varno/memremap.h>
#include <varno/mminit.h>
#include <varno/mmzone.h>
#include <varno/mempolicy.h>
#include <varno/cpuset.h>
#include <varno/mm.h>
#include <varno/page-flags.h>
#include <varno/memblock.h>
#include <varno/bootmem.h>
#include <varno/nodemask.h>
#include <varno/topology.h>
#include <varno/cpumask.h>
#include <varno/percpu.h>
#include <varno/spinlock.h>
#include <varno/mutex.h>
#include <varno/stop_machine.h>
#include <varno/string.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/cmdline.h>
#include <varno/jiffies.h>
#include <varno/vmstat.h>
#include <varno/page_services.h>
#include <varno/sparse.h>

// Turns the boot memory blocks and the architecture's zone limits into initialised nodes, zones
// and page descriptors, and then into the zonelists that allocations walk. free_area_init_nodes
// drives boot: it fixes the pfn range of each zone type, picks where each node's movable zone
// starts, and runs free_area_init_node for every online node, which sizes the zones before their
// free lists and descriptors are set up. These steps hand results on through file-level arrays
// such as arch_zone_lowest_possible_pfn and zone_movable_pfn, so their order matters.
// build_all_zonelists then needs the managed page counts left by that work, and can run again
// later for hotplug or a changed order setting.
int mminit_loglevel;

// Both totals grow in free_area_init_core as each zone is set up, counting pages left after the
// estimated descriptor pages and the DMA reserve. alloc_large_system_hash sizes its tables from
// them, so a table sized before the nodes are initialised would see zero.
unsigned long nr_kernel_pages;
unsigned long nr_all_pages;
/* Read again (as nothing) when a node comes up after boot. */
unsigned long dma_reserve;

unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES] __initdata;
unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES] __initdata;
unsigned long required_kernelcore __initdata;
unsigned long required_movablecore __initdata;
// First pfn of the movable zone on each node, with 0 meaning that the node has none. The search
// for kernel memory also uses it as a progress mark, so its value is final only after the rounding
// at the end of that search.
unsigned long zone_movable_pfn[MAX_NUMNODES] __initdata;
bool mirrored_kernelcore;
// Index of the zone whose pfn range the movable zone is carved from; ZONE_MOVABLE has no
// architecture range of its own.
int movable_zone;

unsigned long highest_memmap_pfn;

// The order in force. set_zonelist_order derives it from the user's choice before each build and
// replaces DEFAULT by NODE, because build_zonelists has a branch only for NODE and ZONE and would
// leave the fallback list empty for DEFAULT.
int current_zonelist_order = ZONELIST_ORDER_DEFAULT;
int user_zonelist_order = ZONELIST_ORDER_DEFAULT;
char numa_zonelist_order[NUMA_ZONELIST_ORDER_LEN] = "default";
const char *const zonelist_order_name[3] = { "Default", "Node", "Zone" };
// Tie-break weights for find_next_best_node. They are cleared once per complete rebuild and not
// per node, so that one node's choices influence the next node's list.
int node_load[MAX_NUMNODES];
int node_order[MAX_NUMNODES];
unsigned long vm_total_pages;

DEFINE_MUTEX(zonelists_mutex);
static DEFINE_SPINLOCK(managed_page_count_lock);


/* The last pfn range found by __early_pfn_to_nid and its node. */
struct mminit_pfnnid_cache {
	// Half-open range: last_end itself is outside. A zeroed cache therefore matches no pfn, since
	// nothing is both at least 0 and below 0, and the first lookup goes to memblock.
	unsigned long last_start;
	unsigned long last_end;
	int last_nid;
};
static struct mminit_pfnnid_cache early_pfnnid_cache;
static DEFINE_SPINLOCK(early_pfn_lock);

/* ---------------------------------------------------------------- options */

static int __init set_mminit_loglevel(char *str)
{
	get_option(&str, &mminit_loglevel);
	return 0;
}
early_param("mminit_loglevel", set_mminit_loglevel);

static int __init cmdline_parse_core(char *p, unsigned long *core)
{
	if (!p)
		return -EINVAL;
	// The option is given in bytes with an optional suffix and kept in pages, rounded down: 512M
	// is 536870912 bytes, and shifting by 12 gives 131072 pages.
	unsigned long long coremem = memparse(p, &p);

	*core = (unsigned long)(coremem >> PAGE_SHIFT);
	return 0;
}

int __init cmdline_parse_kernelcore(char *p)
{
	// The word mirror selects by memory type and leaves required_kernelcore untouched. When it is
	// set, find_zone_movable_pfns_for_nodes skips the sizes from both options altogether.
	if (p && parse_option_str(p, "mirror")) {
		mirrored_kernelcore = true;
		return 0;
	}
	return cmdline_parse_core(p, &required_kernelcore);
}
early_param("kernelcore", cmdline_parse_kernelcore);

int __init cmdline_parse_movablecore(char *p)
{
	return cmdline_parse_core(p, &required_movablecore);
}
early_param("movablecore", cmdline_parse_movablecore);

static int __parse_numa_zonelist_order(const char *s)
{
	// Only the first letter decides, in either case, so "node" and "N" mean the same. An unknown
	// letter leaves user_zonelist_order as it was, and both callers rely on the error to know that
	// the text must not be kept.
	switch (*s) {
	case 'd': case 'D':
		user_zonelist_order = ZONELIST_ORDER_DEFAULT;
		return 0;
	case 'n': case 'N':
		user_zonelist_order = ZONELIST_ORDER_NODE;
		return 0;
	case 'z': case 'Z':
		user_zonelist_order = ZONELIST_ORDER_ZONE;
		return 0;
	}
	pr_warn("Ignoring invalid numa_zonelist_order value:  %s\n", s);
	return -EINVAL;
}

int __init setup_numa_zonelist_order(char *s)
{
	if (!s)
		return 0;
	int ret = __parse_numa_zonelist_order(s);

	if (ret == 0)
		strscpy(numa_zonelist_order, s, NUMA_ZONELIST_ORDER_LEN);
	return ret;
}
early_param("numa_zonelist_order", setup_numa_zonelist_order);

/* ------------------------------------------------------------ pfn ranges */

void set_pageblock_order(void)
{
	/* The pageblock order is fixed at build time (pageblock_order). */
}

void __init set_dma_reserve(unsigned long new_dma_reserve)
{
	dma_reserve = new_dma_reserve;
}

int __early_pfn_to_nid(unsigned long pfn, void *state)
{
	struct mminit_pfnnid_cache *cache = (struct mminit_pfnnid_cache *)state;
	unsigned long start_pfn, end_pfn;

	// Neighbouring pfns mostly fall in the same block, so a hit here saves the memblock search. A
	// failed search leaves the cache alone, which means that a pfn in a hole is searched for each
	// time but does not evict the last good range.
	if (cache->last_start <= pfn && pfn < cache->last_end)
		return cache->last_nid;
	int nid = memblock_search_pfn_nid(pfn, &start_pfn, &end_pfn);

	if (nid != -1) {
		cache->last_start = start_pfn;
		cache->last_end = end_pfn;
		cache->last_nid = nid;
	}
	return nid;
}

int early_pfn_to_nid(unsigned long pfn)
{
	int nid;

	// The shared cache has three fields that must change together, hence the lock.
	// memmap_init_zone passes a cache on its own stack instead and needs none.
	SpinLockIrqSave guard(early_pfn_lock);
	nid = __early_pfn_to_nid(pfn, &early_pfnnid_cache);
	// A pfn outside every block still gets a usable node number, so callers never see -1. Code
	// that must tell holes apart has to call __early_pfn_to_nid.
	if (nid < 0)
		nid = first_online_node;
	return nid;
}

/* Whether pfn belongs to node: pfns outside every block pass (holes). */
static bool __init early_pfn_in_nid(unsigned long pfn, int node,
				    struct mminit_pfnnid_cache *state)
{
	int nid = __early_pfn_to_nid(pfn, state);

	return nid < 0 || nid == node;
}

// Gives the lowest start and highest end over the node's blocks, so holes between blocks are
// inside the result. A node without blocks yields 0 and 0, the pair that the zone span and hole
// calculations treat as an empty node.
void __init get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn,
				  unsigned long *end_pfn)
{
	unsigned long this_start_pfn, this_end_pfn;
	int i;

	*start_pfn = -1UL;
	*end_pfn = 0;
	for_each_mem_pfn_range(i, (int)nid, &this_start_pfn, &this_end_pfn, nullptr) {
		*start_pfn = min(*start_pfn, this_start_pfn);
		*end_pfn = max(*end_pfn, this_end_pfn);
	}
	if (*start_pfn == -1UL)
		*start_pfn = 0;
}

static unsigned long __init find_min_pfn_for_node(int nid)
{
	unsigned long min_pfn = -1UL;
	unsigned long start_pfn;
	int i;

	for_each_mem_pfn_range(i, nid, &start_pfn, nullptr, nullptr)
		min_pfn = min(min_pfn, start_pfn);
	if (min_pfn == -1UL) {
		pr_warn("Could not find start_pfn for node %d\n", nid);
		return 0;
	}
	return min_pfn;
}

unsigned long __init find_min_pfn_with_active_regions(void)
{
	return find_min_pfn_for_node(MAX_NUMNODES);
}

// Starts from the full length and subtracts the memory found inside it. For the range 100 to 200
// with blocks 50 to 120 and 150 to 300, the clamped blocks are 20 and 50 pages, which leaves 30
// absent. MAX_NUMNODES as nid means the blocks of all nodes.
unsigned long __init __absent_pages_in_range(int nid, unsigned long range_start_pfn,
					     unsigned long range_end_pfn)
{
	unsigned long start_pfn, end_pfn;
	int i;

	if (range_start_pfn >= range_end_pfn)
		return 0;
	unsigned long nr_absent = range_end_pfn - range_start_pfn;

	for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
		// A block entirely outside the range has both ends clamped to the same limit and so
		// subtracts zero; no separate overlap test is needed.
		start_pfn = clamp(start_pfn, range_start_pfn, range_end_pfn);
		end_pfn = clamp(end_pfn, range_start_pfn, range_end_pfn);
		nr_absent -= end_pfn - start_pfn;
	}
	return nr_absent;
}

unsigned long __init absent_pages_in_range(unsigned long start_pfn, unsigned long end_pfn)
{
	return __absent_pages_in_range(MAX_NUMNODES, start_pfn, end_pfn);
}

void __init free_bootmem_with_active_regions(int nid, unsigned long max_low_pfn)
{
	unsigned long start_pfn, end_pfn;
	int i, this_nid;

	for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, &this_nid) {
		// Both ends are cut to the limit, so a block wholly above max_low_pfn becomes empty and is
		// dropped by the test below, while one that crosses it is freed only up to the limit.
		start_pfn = min(start_pfn, max_low_pfn);
		end_pfn = min(end_pfn, max_low_pfn);
		if (start_pfn < end_pfn)
			memblock_free_early_nid(PFN_PHYS(start_pfn), PFN_PHYS(end_pfn - start_pfn),
						this_nid);
	}
}

void __init sparse_memory_present_with_active_regions(int nid)
{
	unsigned long start_pfn, end_pfn;
	int i, this_nid;

	for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, &this_nid)
		memory_present(this_nid, start_pfn, end_pfn);
}

// Finds the coarsest alignment, in pages, that still separates neighbouring ranges of different
// nodes. If one node ends at 0xc0000 and the next starts at 0x140000, the mask widens from bit 18
// to bit 20, since a boundary at 0x100000 lies in the gap, and the result is 0x100000. With no
// change of node the mask stays 0 and so does the result.
unsigned long __init node_map_pfn_alignment(void)
{
	unsigned long accl_mask = 0, last_end = 0;
	unsigned long start, end, mask;
	int last_nid = -1;
	int i, nid;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start, &end, &nid) {
		// Only a change of node is a boundary worth measuring. A start of 0 is passed over as
		// well, because __ffs is undefined when no bit is set.
		if (!start || last_nid < 0 || last_nid == nid) {
			last_nid = nid;
			last_end = end;
			continue;
		}
		/*
		 * Start with the lowest set bit of start and widen the mask
		 * while it would still let the previous node's end fit below.
		 */
		mask = ~0UL << __ffs(start);
		while (mask && last_end <= (start & (mask << 1)))
			mask <<= 1;
		// Or-ing the masks keeps the lowest set bit of them all, so the finest boundary seen
		// decides the result.
		accl_mask |= mask;
		last_nid = nid;
		last_end = end;
	}
	return ~accl_mask + 1;
}

/* ----------------------------------------------------------- movable zone */

static void __init find_usable_zone_for_movable(void)
{
	int zone_index;

	// Searches downwards for the highest zone type with a non-empty pfn range, so the movable zone
	// takes memory from the top. The architecture ranges must already be filled in.
	for (zone_index = MAX_NR_ZONES - 1; zone_index >= 0; zone_index--) {
		if (zone_index == ZONE_MOVABLE)
			continue;
		if (arch_zone_highest_possible_pfn[zone_index] >
		    arch_zone_lowest_possible_pfn[zone_index])
			break;
	}
	WARN_ON(zone_index < 0);
	movable_zone = zone_index < 0 ? 0 : zone_index;
}

/* Pages of all memory ranges; marks every node that has some N_MEMORY. */
static unsigned long __init early_calculate_totalpages(void)
{
	unsigned long totalpages = 0;
	unsigned long start_pfn, end_pfn;
	int i, nid;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) {
		unsigned long pages = end_pfn - start_pfn;

		totalpages += pages;
		if (pages)
			node_set_state(nid, N_MEMORY);
	}
	return totalpages;
}

static void __init find_zone_movable_pfns_for_nodes(void)
{
	// early_calculate_totalpages marks nodes in N_MEMORY so that the loops here can walk them. The
	// old state is put back at the end, and free_area_init_nodes later marks a node only if its
	// zones really have present pages.
	nodemask_t saved_node_state = node_states[N_MEMORY];
	unsigned long totalpages = early_calculate_totalpages();
	int usable_nodes = nodes_weight(node_states[N_MEMORY]);
	unsigned long usable_startpfn;
	int nid;

	find_usable_zone_for_movable();

	if (mirrored_kernelcore) {
		bool mem_below_4gb_not_mirrored = false;
		struct memblock_region *r;

		for_each_memblock(memory, r) {
			if (memblock_is_mirror(r))
				continue;
			nid = r->nid;
			usable_startpfn = memblock_region_memory_base_pfn(r);
			// 0x100000 pages of 4 KiB are 4 GiB. Unmirrored memory below that point is left to the
			// kernel zones and only reported, so it never sets a node's movable start.
			if (usable_startpfn < 0x100000) {
				mem_below_4gb_not_mirrored = true;
				continue;
			}
			if (nid < 0 || nid >= MAX_NUMNODES)
				continue;
			// Keeps the lowest unmirrored start of the node. Mirrored blocks above it fall inside
			// the movable span too; zone_absent_pages_in_node and memmap_init_zone sort out which
			// zone owns them.
			zone_movable_pfn[nid] = zone_movable_pfn[nid] ?
				min(usable_startpfn, zone_movable_pfn[nid]) : usable_startpfn;
		}
		if (mem_below_4gb_not_mirrored)
			pr_warn("This configuration results in unmirrored kernel memory.");
		goto round_up;
	}

	// A movable size is turned into a kernel size, and the larger of the two requests wins. With
	// 10000 pages in total and 3000 asked for as movable, rounding to 1024 gives 3072, so at least
	// 6928 pages stay with the kernel.
	if (required_movablecore) {
		required_movablecore = roundup(required_movablecore, MAX_ORDER_NR_PAGES);
		required_movablecore = min(totalpages, required_movablecore);
		unsigned long corepages = totalpages - required_movablecore;

		required_kernelcore = max(required_kernelcore, corepages);
	}

	// Nothing to split: either no size was asked for or the kernel takes all memory, and every
	// movable start stays 0. Passing this test also means that totalpages is not zero, so at least
	// one node is counted and the division by usable_nodes below is sound.
	if (!required_kernelcore || required_kernelcore >= totalpages)
		goto out;

	usable_startpfn = arch_zone_lowest_possible_pfn[movable_zone];
	// Spreads the kernel pages evenly and passes on what small nodes cannot hold. For 3000 pages
	// over nodes of 1000 and 4000 in the movable source zone, the first pass takes 1000 and 1500,
	// and the second takes the missing 500 from the larger node. A remainder no larger than the
	// number of nodes still counted is let go.
	do {
		unsigned long kernelcore_node = required_kernelcore / usable_nodes;

		for_each_node_state(nid, N_MEMORY) {
			unsigned long start_pfn, end_pfn;
			int i;

			if (required_kernelcore < kernelcore_node)
				kernelcore_node = required_kernelcore / usable_nodes;
			unsigned long kernelcore_remaining = kernelcore_node;

			for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
				// Later passes resume where the earlier one stopped on this node, so pages already
				// given to the kernel are not counted twice. On the first pass the mark is 0 and
				// changes nothing.
				start_pfn = max(start_pfn, zone_movable_pfn[nid]);
				if (start_pfn >= end_pfn)
					continue;
				/* What lies below the movable zone's source is kernel memory anyway. */
				if (start_pfn < usable_startpfn) {
					unsigned long kernel_pages = min(end_pfn, usable_startpfn) - start_pfn;

					// Both subtractions are capped because the pages below the source zone may
					// exceed the share or the whole request, and these unsigned counters would
					// otherwise wrap to huge values.
					kernelcore_remaining -= min(kernel_pages, kernelcore_remaining);
					required_kernelcore -= min(kernel_pages, required_kernelcore);
					if (end_pfn <= usable_startpfn) {
						zone_movable_pfn[nid] = end_pfn;
						continue;
					}
					start_pfn = usable_startpfn;
				}
				unsigned long size_pages = min(end_pfn - start_pfn, kernelcore_remaining);

				zone_movable_pfn[nid] = start_pfn + size_pages;
				required_kernelcore -= min(required_kernelcore, size_pages);
				kernelcore_remaining -= size_pages;
				if (!kernelcore_remaining)
					break;
			}
		}
		usable_nodes--;
	} while (usable_nodes && required_kernelcore > (unsigned long)usable_nodes);

round_up:
	// Zero rounds to zero, so nodes without a movable zone keep that meaning. Rounding up can only
	// enlarge the kernel's part, and it may pass the end of the node, which the span calculation
	// then treats as empty.
	for (nid = 0; nid < MAX_NUMNODES; nid++)
		zone_movable_pfn[nid] = roundup(zone_movable_pfn[nid], MAX_ORDER_NR_PAGES);
out:
	node_states[N_MEMORY] = saved_node_state;
}

// Cuts one zone's range around the node's movable start. If Normal covers 0x100000 to 0x200000 and
// the movable zone starts at 0x180000, Normal ends there and Movable gets the rest up to the end
// of the node or of the source zone. A zone wholly above the start becomes empty. With mirrored
// kernel memory Normal is not shortened, so the two overlap.
static void __init adjust_zone_range_for_zone_movable(int nid, unsigned long zone_type,
						      unsigned long node_start_pfn,
						      unsigned long node_end_pfn,
						      unsigned long *zone_start_pfn,
						      unsigned long *zone_end_pfn)
{
	if (!zone_movable_pfn[nid])
		return;
	if (zone_type == ZONE_MOVABLE) {
		*zone_start_pfn = zone_movable_pfn[nid];
		*zone_end_pfn = min(node_end_pfn, arch_zone_highest_possible_pfn[movable_zone]);
	} else if (!mirrored_kernelcore && *zone_start_pfn < zone_movable_pfn[nid] &&
		   *zone_end_pfn > zone_movable_pfn[nid]) {
		*zone_end_pfn = zone_movable_pfn[nid];
	} else if (*zone_start_pfn >= zone_movable_pfn[nid]) {
		*zone_start_pfn = *zone_end_pfn;
	}
}

static unsigned long __init zone_spanned_pages_in_node(int nid, unsigned long zone_type,
						       unsigned long node_start_pfn,
						       unsigned long node_end_pfn,
						       unsigned long *zone_start_pfn,
						       unsigned long *zone_end_pfn)
{
	if (!node_start_pfn && !node_end_pfn)
		return 0;
	*zone_start_pfn = arch_zone_lowest_possible_pfn[zone_type];
	*zone_end_pfn = arch_zone_highest_possible_pfn[zone_type];
	adjust_zone_range_for_zone_movable(nid, zone_type, node_start_pfn, node_end_pfn,
					   zone_start_pfn, zone_end_pfn);
	// This test comes before the two cuts to the node's range, so a zone lying wholly outside the
	// node is reported as empty instead of being bent into it.
	if (*zone_end_pfn < node_start_pfn || *zone_start_pfn > node_end_pfn)
		return 0;
	*zone_end_pfn = min(*zone_end_pfn, node_end_pfn);
	*zone_start_pfn = max(*zone_start_pfn, node_start_pfn);
	/*
	 * The movable start is rounded up to 1024 pages and may pass the
	 * end of the zone it is carved from: that leaves nothing, not a
	 * negative span.
	 */
	if (*zone_end_pfn <= *zone_start_pfn)
		return 0;
	return *zone_end_pfn - *zone_start_pfn;
}

static unsigned long __init zone_absent_pages_in_node(int nid, unsigned long zone_type,
						      unsigned long node_start_pfn,
						      unsigned long node_end_pfn)
{
	if (!node_start_pfn && !node_end_pfn)
		return 0;
	// The limits are clamped to the node before the movable adjustment, and the length is tested
	// again afterwards, because the adjustment can leave an empty or reversed range.
	unsigned long zone_start_pfn = clamp(arch_zone_lowest_possible_pfn[zone_type],
					     node_start_pfn, node_end_pfn);
	unsigned long zone_end_pfn = clamp(arch_zone_highest_possible_pfn[zone_type],
					   node_start_pfn, node_end_pfn);

	adjust_zone_range_for_zone_movable(nid, zone_type, node_start_pfn, node_end_pfn,
					   &zone_start_pfn, &zone_end_pfn);
	if (zone_end_pfn <= zone_start_pfn)
		return 0;
	unsigned long nr_absent = __absent_pages_in_range(nid, zone_start_pfn, zone_end_pfn);

	/*
	 * With mirrored kernel memory the movable zone overlaps Normal:
	 * mirrored ranges belong to Normal, the others to Movable.
	 */
	if (mirrored_kernelcore && zone_movable_pfn[nid]) {
		struct memblock_region *r;

		for_each_memblock(memory, r) {
			// Blocks of the wrong kind for this zone count as holes. If both zones span the same
			// 1000 pages and 400 of them are mirrored, Normal has 600 absent and Movable 400, so
			// each page is present in exactly one zone.
			unsigned long start_pfn = clamp(memblock_region_memory_base_pfn(r),
							zone_start_pfn, zone_end_pfn);
			unsigned long end_pfn = clamp(memblock_region_memory_end_pfn(r),
						      zone_start_pfn, zone_end_pfn);

			if (zone_type == ZONE_MOVABLE && memblock_is_mirror(r))
				nr_absent += end_pfn - start_pfn;
			if (zone_type == ZONE_NORMAL && !memblock_is_mirror(r))
				nr_absent += end_pfn - start_pfn;
		}
	}
	return nr_absent;
}

static void __init calculate_node_totalpages(struct pglist_data *pgdat,
					     unsigned long node_start_pfn,
					     unsigned long node_end_pfn)
{
	unsigned long totalpages = 0, realtotalpages = 0;

	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = pgdat->node_zones + i;
		unsigned long zone_start_pfn = 0, zone_end_pfn = 0;
		unsigned long size = zone_spanned_pages_in_node(pgdat->node_id, i, node_start_pfn,
								node_end_pfn, &zone_start_pfn,
								&zone_end_pfn);
		unsigned long absent = size ? zone_absent_pages_in_node(pgdat->node_id, i,
									node_start_pfn,
									node_end_pfn) : 0;
		// Capping the holes at the span keeps present_pages from wrapping below zero.
		unsigned long real_size = size - min(absent, size);

		zone->zone_start_pfn = size ? zone_start_pfn : 0;
		zone->spanned_pages = size;
		zone->present_pages = real_size;
		totalpages += size;
		realtotalpages += real_size;
	}
	pgdat->node_spanned_pages = totalpages;
	pgdat->node_present_pages = realtotalpages;
	printk(KERN_DEBUG "On node %d totalpages: %lu\n", pgdat->node_id, realtotalpages);
}

/*
 * A node set up after boot has no boot memory blocks to read (they may be
 * gone): its zones follow each other from the node's start with the sizes
 * and holes the caller gives.
 */
static void calculate_node_totalpages_from_sizes(struct pglist_data *pgdat,
						 const unsigned long *zones_size,
						 const unsigned long *zholes_size)
{
	unsigned long totalpages = 0, realtotalpages = 0;
	unsigned long zone_start_pfn = pgdat->node_start_pfn;

	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = pgdat->node_zones + i;
		unsigned long size = zones_size[i];
		unsigned long absent = zholes_size ? zholes_size[i] : 0;
		unsigned long real_size = size - min(absent, size);

		zone->zone_start_pfn = size ? zone_start_pfn : 0;
		zone->spanned_pages = size;
		zone->present_pages = real_size;
		// An empty zone does not move the position, so the next non-empty zone begins right where
		// the last one ended. Holes are part of zones_size, not added to it.
		zone_start_pfn += size;
		totalpages += size;
		realtotalpages += real_size;
	}
	pgdat->node_spanned_pages = totalpages;
	pgdat->node_present_pages = realtotalpages;
	printk(KERN_DEBUG "On node %d totalpages: %lu\n", pgdat->node_id, realtotalpages);
}

/* ------------------------------------------------------ zones and pages */

static void zone_init_free_lists(struct zone *zone)
{
	for (unsigned int order = 0; order < MAX_ORDER; order++) {
		for (unsigned int t = 0; t < MIGRATE_TYPES; t++)
			INIT_LIST_HEAD(&zone->free_area[order].free_list[t]);
		zone->free_area[order].nr_free = 0;
	}
}

int init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn,
			      unsigned long size)
{
	struct pglist_data *pgdat = zone->zone_pgdat;
	int nr_zones = zone_idx(zone) + 1;

	/* A zone added below the highest one must not shrink the walk. */
	if (nr_zones > pgdat->nr_zones)
		pgdat->nr_zones = nr_zones;
	zone->zone_start_pfn = zone_start_pfn;
	mminit_dprintk(MMINIT_TRACE, "memmap_init",
		       "Initialising map node %d zone %lu pfns %lu -> %lu\n", pgdat->node_id,
		       (unsigned long)zone_idx(zone), zone_start_pfn, zone_start_pfn + size);
	// The list heads must be valid before the zone is marked initialised, since an unset head
	// cannot be walked or added to.
	zone_init_free_lists(zone);
	zone->initialized = 1;
	return 0;
}

static void __init_single_page(struct page *page, unsigned long pfn, unsigned long zone,
			       int nid)
{
	/* Only the page-flag bits survive; the placement fields are rewritten. */
	page->flags &= (1UL << LAST_CPUPID_PGSHIFT) - 1;
	set_page_links(page, (enum zone_type)zone, (unsigned long)nid, pfn);
	init_page_count(page);
	page_mapcount_reset(page);
	page_cpupid_reset_last(page);
	INIT_LIST_HEAD(&page->lru);
}

void memmap_init_zone(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn,
		      enum memmap_context context)
{
	// The empty range makes the first lookup search memblock. The cache serves a second purpose
	// further down, where its range tells how many frames can be handled in one run.
	struct mminit_pfnnid_cache nid_cache = { 0, 0, -1 };
	unsigned long end_pfn = start_pfn + size;
	struct memblock_region *r = nullptr;

	struct vmem_altmap *altmap = to_vmem_altmap((unsigned long)pfn_to_page(start_pfn));

	/* A device range's reserved frames at its start get no descriptor work. */
	if (altmap && start_pfn == altmap->base_pfn)
		start_pfn += altmap->reserve;
	if (!size || start_pfn >= end_pfn)
		return;
	// Only ever raised, so the order in which nodes and zones are set up does not matter. The end
	// is exclusive, hence the minus one.
	if (highest_memmap_pfn < end_pfn - 1)
		highest_memmap_pfn = end_pfn - 1;

	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++) {
		if (context == MEMMAP_EARLY) {
			if (!early_pfn_valid(pfn)) {
				/* Validity is a whole section's: skip to the next one. */
				pfn = min(SECTION_ALIGN_UP(pfn + 1), end_pfn) - 1;
				continue;
			}
			if (!early_pfn_in_nid(pfn, nid, &nid_cache))
				continue;
			/* Mirrored memory was set up as Normal: skip its whole block. */
			if (mirrored_kernelcore && zone == ZONE_MOVABLE) {
				// The block found last is kept until pfn passes its end. The search takes the
				// first block that ends above pfn, which may also start above it when pfn lies in
				// a hole; the base check below covers that case.
				if (!r || pfn >= memblock_region_memory_end_pfn(r)) {
					struct memblock_region *tmp;

					r = nullptr;
					for_each_memblock(memory, tmp) {
						if (pfn < memblock_region_memory_end_pfn(tmp)) {
							r = tmp;
							break;
						}
					}
				}
				if (r && pfn >= memblock_region_memory_base_pfn(r) &&
				    memblock_is_mirror(r)) {
					// One less than the end, because continue still runs the loop's increment,
					// which then lands exactly on the first frame after the mirrored block.
					pfn = memblock_region_memory_end_pfn(r) - 1;
					continue;
				}
			}
		}
		/*
		 * The run of frames that the checks above pass alike: the rest of
		 * this section, within the node's block just looked up (a frame
		 * in a hole passes alone). Mirrored memory is looked at frame by
		 * frame.
		 */
		unsigned long run_end = pfn + 1;
		// The plus one makes a pfn that already sits on a section boundary round up to the next
		// one; without it the run would have length zero.
		const unsigned long section_end = min(SECTION_ALIGN_UP(pfn + 1), end_pfn);
		// Outside early boot the memblock checks above are not made, so the whole rest of the
		// section can go in one run.
		if (context != MEMMAP_EARLY) {
			run_end = section_end;
		} else if (!(mirrored_kernelcore && zone == ZONE_MOVABLE) && nid_cache.last_start <= pfn &&
			   pfn < nid_cache.last_end) {
			run_end = min(section_end, nid_cache.last_end);
		}
		/* A section's descriptors lie side by side. */
		for (struct page *page = pfn_to_page(pfn); pfn < run_end; pfn++, page++) {
			__init_single_page(page, pfn, zone, nid);
			/* Everything starts movable; unmovable users convert blocks on demand. */
			if (!(pfn & (pageblock_nr_pages - 1)))
				set_pageblock_migratetype(page, MIGRATE_MOVABLE);
		}
		// The inner loop leaves pfn at the end of the run, and the outer loop adds one more.
		// Without this step the first frame of each following run would stay uninitialised.
		pfn--;
	}
}

/* Descriptor pages of a zone, taken out of its present pages. */
static unsigned long calc_memmap_size(unsigned long spanned_pages,
				      unsigned long present_pages)
{
	// Descriptors are charged for the span unless holes exceed a sixteenth of the present pages.
	// With 1600 present pages, a span of 1700 is charged in full, while a span of 1701 is charged
	// for 1600.
	unsigned long pages = spanned_pages;

	/* A zone with large holes only pays for what sparse gives memory maps to. */
	if (spanned_pages > present_pages + (present_pages >> 4))
		pages = present_pages;
	return PAGE_ALIGN(pages * sizeof(struct page)) >> PAGE_SHIFT;
}

// Takes the spans and present counts already stored in the node and readies its locks, wait queues
// and zones. calculate_node_totalpages or its from-sizes counterpart must have run first, or every
// zone would look empty.
static void free_area_init_core(struct pglist_data *pgdat)
{
	int nid = pgdat->node_id;

	spin_lock_init(&pgdat->node_size_lock);
	spin_lock_init(&pgdat->numabalancing_migrate_lock);
	pgdat->numabalancing_migrate_nr_pages = 0;
	pgdat->numabalancing_migrate_next_window = jiffies;
	init_waitqueue_head(&pgdat->kswapd_wait);
	init_waitqueue_head(&pgdat->pfmemalloc_wait);
	init_waitqueue_head(&pgdat->kcompactd_wait);
	spin_lock_init(&pgdat->lru_lock);
	lruvec_init(node_lruvec(pgdat));
	node_lruvec(pgdat)->pgdat = pgdat;

	for (int j = 0; j < MAX_NR_ZONES; j++) {
		struct zone *zone = pgdat->node_zones + j;
		unsigned long size = zone->spanned_pages;
		unsigned long freesize = zone->present_pages;
		unsigned long memmap_pages = calc_memmap_size(size, freesize);

		// The counts are unsigned, so descriptor pages are taken off only when they fit; otherwise
		// the estimate keeps the full present count and a warning is printed.
		if (freesize >= memmap_pages) {
			freesize -= memmap_pages;
			if (memmap_pages)
				printk(KERN_DEBUG "  %s zone: %lu pages used for memmap\n",
				       zone_names[j], memmap_pages);
		} else {
			pr_warn("  %s zone: %lu pages exceeds freesize %lu\n", zone_names[j],
				memmap_pages, freesize);
		}
		if (j == ZONE_DMA && freesize > dma_reserve) {
			freesize -= dma_reserve;
			printk(KERN_DEBUG "  %s zone: %lu pages reserved\n", zone_names[0],
			       dma_reserve);
		}
		nr_kernel_pages += freesize;
		nr_all_pages += freesize;

		/* An estimate until free_all_bootmem counts what it really releases. */
		zone->managed_pages = freesize;
		zone->node = nid;
		zone->name = zone_names[j];
		zone->zone_pgdat = pgdat;
		spin_lock_init(&zone->lock);
		seqcount_init(&zone->span_seqlock);
		// All zones share this per-CPU set at first. boot_pageset_init gives it a high mark of 0
		// and a batch of 1, so that it does not hoard pages for zones that share it;
		// build_all_zonelists calls setup_zone_pageset for a zone added later.
		zone->pageset = &boot_pageset;
		if (zone->present_pages)
			printk(KERN_DEBUG "  %s zone: %lu pages, LIFO batch:%u\n", zone->name,
			       zone->present_pages, (unsigned int)zone_batchsize(zone));
		// Empty zones leave only here, after their lock, name, node and page set are in place,
		// because the zonelist code looks at every zone of a node, populated or not.
		if (!size)
			continue;
		set_pageblock_order();
		init_currently_empty_zone(zone, zone->zone_start_pfn, size);
		memmap_init_zone(size, nid, j, zone->zone_start_pfn, MEMMAP_EARLY);
	}
}

/* The boot memory blocks give the node's range; only boot reads them. */
static void __init node_spans_from_memblock(struct pglist_data *pgdat)
{
	unsigned long start_pfn = 0, end_pfn = 0;

	get_pfn_range_for_nid((unsigned int)pgdat->node_id, &start_pfn, &end_pfn);
	pr_info("Initmem setup node %d [mem %#018llx-%#018llx]\n", pgdat->node_id,
		(unsigned long long)start_pfn << PAGE_SHIFT,
		end_pfn ? ((unsigned long long)end_pfn << PAGE_SHIFT) - 1 : 0ULL);
	calculate_node_totalpages(pgdat, start_pfn, end_pfn);
}

/*
 * Without zone sizes the boot memory blocks describe the node (boot only);
 * with them the node is laid out from the sizes, which is how a node
 * without memory comes up, at boot or when memory or a processor of a new
 * node arrives later.
 */
void free_area_init_node(int nid, unsigned long *zones_size, unsigned long node_start_pfn,
			 unsigned long *zholes_size)
{
	struct pglist_data *pgdat = NODE_DATA(nid);

	// Expects a node structure that has not been set up before. A leftover nr_zones matters, since
	// init_currently_empty_zone only ever raises it.
	WARN_ON(pgdat->nr_zones || pgdat->kswapd_classzone_idx);
	pgdat->node_id = nid;
	pgdat->node_start_pfn = node_start_pfn;
	pgdat->per_cpu_nodestats = nullptr;
	if (zones_size) {
		unsigned long end_pfn = node_start_pfn;

		for (int i = 0; i < MAX_NR_ZONES; i++)
			end_pfn += zones_size[i];
		pr_info("Initmem setup node %d [mem %#018llx-%#018llx]\n", nid,
			(unsigned long long)node_start_pfn << PAGE_SHIFT,
			end_pfn > node_start_pfn ? ((unsigned long long)end_pfn << PAGE_SHIFT) - 1 : 0ULL);
		calculate_node_totalpages_from_sizes(pgdat, zones_size, zholes_size);
	} else {
		node_spans_from_memblock(pgdat);
	}
	free_area_init_core(pgdat);
}

void __init free_area_init(unsigned long *zones_size)
{
	/* The boot memory blocks know the zones better than the sizes given. */
	free_area_init_node(0, nullptr, __pa(PAGE_OFFSET) >> PAGE_SHIFT, nullptr);
}

/* Page-flags layout of this build, for mminit_loglevel=3 and above. */
void __init mminit_verify_pageflags_layout(void)
{
	mminit_dprintk(MMINIT_TRACE, "pageflags_layout_widths",
		       "Section %d Node %d Zone %d Lastcpupid %d Flags %d\n", 0, NODES_SHIFT,
		       ZONES_SHIFT, LAST_CPUPID_SHIFT, (int)__NR_PAGEFLAGS);
	mminit_dprintk(MMINIT_TRACE, "pageflags_layout_shifts",
		       "Section %d Node %d Zone %d Lastcpupid %d\n", 19, NODES_SHIFT, ZONES_SHIFT,
		       LAST_CPUPID_SHIFT);
	mminit_dprintk(MMINIT_TRACE, "pageflags_layout_pgshifts",
		       "Section %lu Node %lu Zone %lu Lastcpupid %lu\n", 0UL,
		       (unsigned long)NODES_PGSHIFT, (unsigned long)ZONES_PGSHIFT,
		       (unsigned long)LAST_CPUPID_PGSHIFT);
	mminit_dprintk(MMINIT_TRACE, "pageflags_layout_nodezoneid", "Node/Zone ID: %lu -> %lu\n",
		       64UL, (unsigned long)ZONES_PGSHIFT);
	mminit_dprintk(MMINIT_TRACE, "pageflags_layout_usage",
		       "location: %d -> %d layout %d -> %d unused %d -> %d page-flags\n", 64,
		       LAST_CPUPID_PGSHIFT, LAST_CPUPID_PGSHIFT, (int)__NR_PAGEFLAGS,
		       (int)__NR_PAGEFLAGS, 0);
}

void __init free_area_init_nodes(unsigned long *max_zone_pfn)
{
	unsigned long start_pfn, end_pfn;
	int i, nid;

	memset(arch_zone_lowest_possible_pfn, 0, sizeof(arch_zone_lowest_possible_pfn));
	memset(arch_zone_highest_possible_pfn, 0, sizeof(arch_zone_highest_possible_pfn));
	start_pfn = find_min_pfn_with_active_regions();
	// Each zone begins where the previous one ended. With a lowest pfn of 1 and limits 4096 and
	// 0x100000, the first two zones become 1 to 4096 and 4096 to 0x100000. The max turns a limit
	// below the current start into an empty zone instead of a reversed one.
	for (i = 0; i < MAX_NR_ZONES; i++) {
		if (i == ZONE_MOVABLE)
			continue;
		end_pfn = max(max_zone_pfn[i], start_pfn);
		arch_zone_lowest_possible_pfn[i] = start_pfn;
		arch_zone_highest_possible_pfn[i] = end_pfn;
		start_pfn = end_pfn;
	}
	arch_zone_lowest_possible_pfn[ZONE_MOVABLE] = 0;
	arch_zone_highest_possible_pfn[ZONE_MOVABLE] = 0;

	memset(zone_movable_pfn, 0, sizeof(zone_movable_pfn));
	// Needs the zone ranges from the loop above, and must finish before any node is initialised,
	// since the spans of all zones depend on the movable starts it leaves.
	find_zone_movable_pfns_for_nodes();

	pr_info("Zone ranges:\n");
	for (i = 0; i < MAX_NR_ZONES; i++) {
		if (i == ZONE_MOVABLE)
			continue;
		if (arch_zone_lowest_possible_pfn[i] == arch_zone_highest_possible_pfn[i])
			pr_info("  %-8s empty\n", zone_names[i]);
		else
			pr_info("  %-8s [mem %#018llx-%#018llx]\n", zone_names[i],
				(unsigned long long)arch_zone_lowest_possible_pfn[i] << PAGE_SHIFT,
				((unsigned long long)arch_zone_highest_possible_pfn[i] << PAGE_SHIFT) - 1);
	}
	pr_info("Movable zone start for each node\n");
	for (i = 0; i < MAX_NUMNODES; i++) {
		if (zone_movable_pfn[i])
			pr_info("  Node %d: %#018llx\n", i,
				(unsigned long long)zone_movable_pfn[i] << PAGE_SHIFT);
	}
	pr_info("Early memory node ranges\n");
	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid)
		pr_info("  node %3d: [mem %#018llx-%#018llx]\n", nid,
			(unsigned long long)start_pfn << PAGE_SHIFT,
			((unsigned long long)end_pfn << PAGE_SHIFT) - 1);

	mminit_verify_pageflags_layout();
	int highest_possible = 0;

	// The count is the highest possible number plus one, not the number of nodes: possible nodes 0
	// and 3 give 4, so arrays indexed by node number are large enough.
	for_each_node(nid)
		highest_possible = nid;
	nr_node_ids = highest_possible + 1;
	for_each_online_node(nid) {
		struct pglist_data *pgdat = NODE_DATA(nid);

		free_area_init_node(nid, nullptr, find_min_pfn_for_node(nid), nullptr);
		if (pgdat->node_present_pages)
			node_set_state(nid, N_MEMORY);
	}
}

void reserve_bootmem_region(phys_addr_t start, phys_addr_t end)
{
	// The start is rounded down and the exclusive end up, so partly covered pages are reserved
	// whole. Bytes 0x1800 to 0x2800 touch pfns 1 and 2, and both are marked.
	unsigned long start_pfn = PFN_DOWN(start);
	unsigned long end_pfn = PFN_UP(end);

	for (; start_pfn < end_pfn; start_pfn++) {
		if (!pfn_valid(start_pfn))
			continue;
		struct page *page = pfn_to_page(start_pfn);

		/* Reserved pages are no one's list member: clear stale links. */
		INIT_LIST_HEAD(&page->lru);
		SetPageReserved(page);
	}
}

void adjust_managed_page_count(struct page *page, long count)
{
	// One lock covers both counters, so the zone's count and the system total move together even
	// when zones are adjusted concurrently. A negative count takes pages away.
	SpinLock guard(managed_page_count_lock);
	page_zone(page)->managed_pages += count;
	totalram_pages += count;
}

/* ------------------------------------------------------------- zonelists */

static void zoneref_set_zone(struct zone *zone, struct zoneref *zoneref)
{
	zoneref->zone = zone;
	zoneref->zone_idx = zone_idx(zone);
}

static void check_highest_zone(enum zone_type k)
{
	// Tracks the highest zone type that has managed pages, leaving Movable out. It is only raised,
	// so a rebuild never lowers it.
	if (k > policy_zone && k != ZONE_MOVABLE)
		policy_zone = k;
}

static void zonelist_terminate(struct zonelist *zonelist, int pos)
{
	// A null zone marks the end of a list. build_zonelists_in_node_order finds the place to append
	// by looking for it, so every list must be terminated before it is extended.
	zonelist->_zonerefs[pos].zone = nullptr;
	zonelist->_zonerefs[pos].zone_idx = 0;
}

/* Append pgdat's managed zones, highest index first; returns the new length. */
static int build_zonelists_node(struct pglist_data *pgdat, struct zonelist *zonelist, int nr_zones)
{
	int zone_type = MAX_NR_ZONES;

	do {
		zone_type--;
		struct zone *zone = pgdat->node_zones + zone_type;

		if (managed_zone(zone)) {
			zoneref_set_zone(zone, &zonelist->_zonerefs[nr_zones++]);
			check_highest_zone((enum zone_type)zone_type);
		}
	} while (zone_type);
	return nr_zones;
}

/*
 * The next node to fall back to from `node`: itself first, then the
 * nearest node with memory, preferring (on ties) nodes above it, nodes
 * without CPUs (whose memory no local allocation prefers) and lightly
 * loaded ones, so nodes at equal distance spread their fallbacks.
 */
static int find_next_best_node(int node, nodemask_t *used_node_mask)
{
	int best_node = NUMA_NO_NODE;
	int min_val = INT_MAX;
	int n;

	if (!node_isset(node, *used_node_mask)) {
		node_set(node, *used_node_mask);
		return node;
	}
	for_each_node_state(n, N_MEMORY) {
		if (node_isset(n, *used_node_mask))
			continue;
		int val = node_distance(node, n);

		val += (n < node);
		if (!cpumask_empty(cpumask_of_node(n)))
			val += 1;
		// Scaling distance and penalties by online nodes times MAX_NUMNODES leaves room below for
		// node_load, which is at most the number of online nodes. Load can therefore settle ties
		// but not outweigh a real difference.
		val *= (int)num_online_nodes() * MAX_NUMNODES;
		val += node_load[n];
		if (val < min_val) {
			min_val = val;
			best_node = n;
		}
	}
	// Marking the winner as used makes repeated calls return each node once. When none is left,
	// the negative NUMA_NO_NODE ends the caller's loop.
	if (best_node >= 0)
		node_set(best_node, *used_node_mask);
	return best_node;
}

static void build_zonelists_in_node_order(struct pglist_data *pgdat, int node)
{
	struct zonelist *zonelist = &pgdat->node_zonelists[ZONELIST_FALLBACK];
	int j = 0;

	while (zonelist->_zonerefs[j].zone)
		j++;
	j = build_zonelists_node(NODE_DATA(node), zonelist, j);
	zonelist_terminate(zonelist, j);
}

// Lists the highest zone type of every node before going down one type, so low zones anywhere are
// used only after the higher zones of all nodes. node_order must already hold nr_nodes entries,
// nearest first.
static void build_zonelists_in_zone_order(struct pglist_data *pgdat, int nr_nodes)
{
	struct zonelist *zonelist = &pgdat->node_zonelists[ZONELIST_FALLBACK];
	int pos = 0;

	for (int zone_type = MAX_NR_ZONES - 1; zone_type >= 0; zone_type--) {
		for (int j = 0; j < nr_nodes; j++) {
			struct zone *z = &NODE_DATA(node_order[j])->node_zones[zone_type];

			if (managed_zone(z)) {
				zoneref_set_zone(z, &zonelist->_zonerefs[pos++]);
				check_highest_zone((enum zone_type)zone_type);
			}
		}
	}
	zonelist_terminate(zonelist, pos);
}

static void build_thisnode_zonelists(struct pglist_data *pgdat)
{
	struct zonelist *zonelist = &pgdat->node_zonelists[ZONELIST_NOFALLBACK];

	zonelist_terminate(zonelist, build_zonelists_node(pgdat, zonelist, 0));
}

static void build_zonelists(struct pglist_data *pgdat)
{
	int local_node = pgdat->node_id;
	// With four equally distant nodes that all have memory and CPUs, node 0 falls back to node 1
	// first and gives it load 3. Node 1 then starts with 2, node 2 with 3 and node 3 with 0, so
	// the first fallbacks are spread out.
	int load = (int)num_online_nodes();
	int prev_node = local_node;
	int nr_nodes = 0;
	nodemask_t used_mask;
	int node;

	for (int i = 0; i < MAX_ZONELISTS; i++)
		zonelist_terminate(&pgdat->node_zonelists[i], 0);
	// Clearing the mask lets find_next_best_node return the local node first. That first round has
	// the same distance as prev_node, so the local node is never given a load.
	nodes_clear(used_mask);
	memset(node_order, 0, sizeof(node_order));

	while ((node = find_next_best_node(local_node, &used_mask)) >= 0) {
		/* A new distance tier: the first node of it takes the whole load. */
		if (node_distance(local_node, node) != node_distance(local_node, prev_node))
			node_load[node] = load;
		prev_node = node;
		load--;
		if (current_zonelist_order == ZONELIST_ORDER_NODE)
			build_zonelists_in_node_order(pgdat, node);
		else
			node_order[nr_nodes++] = node;
	}
	if (current_zonelist_order == ZONELIST_ORDER_ZONE)
		build_zonelists_in_zone_order(pgdat, nr_nodes);
	build_thisnode_zonelists(pgdat);
}

static void boot_pageset_init(struct per_cpu_pageset *p)
{
	memset(p, 0, sizeof(*p));
	p->pcp.count = 0;
	p->pcp.high = 0;
	p->pcp.batch = 1;
	for (int t = 0; t < MIGRATE_PCPTYPES; t++)
		INIT_LIST_HEAD(&p->pcp.lists[t]);
}

// Runs directly during boot and under stop_machine later, because the lists are emptied and
// refilled in place. data may name a node being brought up that is not online yet and that the
// loop over online nodes would miss.
static int __build_all_zonelists(void *data)
{
	struct pglist_data *self = (struct pglist_data *)data;
	int nid;
	unsigned int cpu;

	/*
	 * Every rebuild starts from fresh loads, a hot-add's too: with the
	 * loads the last build left behind, the order of equally distant nodes
	 * would depend on what had been built before.
	 */
	memset(node_load, 0, sizeof(node_load));
	if (self && !node_online(self->node_id))
		build_zonelists(self);
	for_each_online_node(nid)
		build_zonelists(NODE_DATA(nid));
	for_each_possible_cpu(cpu)
		boot_pageset_init(&per_cpu(boot_pageset, cpu));
	return 0;
}

void __init mminit_verify_zonelist(void)
{
	int nid;

	if (mminit_loglevel < MMINIT_VERIFY)
		return;
	for_each_online_node(nid) {
		struct pglist_data *pgdat = NODE_DATA(nid);

		for (int zoneid = 0; zoneid < MAX_NR_ZONES; zoneid++) {
			struct zone *zone = &pgdat->node_zones[zoneid];

			if (!populated_zone(zone))
				continue;
			for (int listid = 0; listid < MAX_ZONELISTS; listid++) {
				struct zonelist *zonelist = &pgdat->node_zonelists[listid];
				struct zoneref *z;
				struct zone *walk;

				printk(KERN_DEBUG "mminit::zonelist %s %d:%s = ",
				       listid > 0 ? "thisnode" : "general", nid, zone->name);
				for_each_zone_zonelist(walk, z, zonelist, (enum zone_type)zoneid)
					pr_cont("%d:%s ", walk->node, walk->name);
				pr_cont("\n");
			}
		}
	}
}

static void set_zonelist_order(void)
{
	current_zonelist_order = user_zonelist_order == ZONELIST_ORDER_DEFAULT ?
		ZONELIST_ORDER_NODE : user_zonelist_order;
}

void build_all_zonelists(struct pglist_data *pgdat, struct zone *zone)
{
	// Must come before the build, which reads current_zonelist_order but never the user's setting.
	set_zonelist_order();
	if (system_state == SYSTEM_BOOTING) {
		__build_all_zonelists(nullptr);
		mminit_verify_zonelist();
		cpuset_init_current_mems_allowed();
	} else {
		// A new zone gets its own page set before the rebuild puts it on lists where allocations
		// can find it.
		if (zone)
			setup_zone_pageset(zone);
		stop_machine(__build_all_zonelists, pgdat, nullptr);
	}
	vm_total_pages = nr_free_pagecache_pages();
	/* Too few pageblocks to be worth grouping by mobility. */
	page_group_by_mobility_disabled = vm_total_pages < pageblock_nr_pages * MIGRATE_TYPES;
	pr_info("Built %i zonelists in %s order, mobility grouping %s.  Total pages: %ld\n",
		(int)num_online_nodes(), zonelist_order_name[current_zonelist_order],
		page_group_by_mobility_disabled ? "off" : "on", (long)vm_total_pages);
	pr_info("Policy zone: %s\n", zone_names[policy_zone]);
}

/* The sysctl string handler (kernel/sysctl.cpp; the zone tests give their own). */
extern "C" int proc_dostring(struct ctl_table *table, int write, void *buffer, size_t *lenp,
			     loff_t *ppos);

static DEFINE_MUTEX(zl_order_mutex);

int numa_zonelist_order_handler(struct ctl_table *table, int write, void *buffer,
				size_t *length, loff_t *ppos)
{
	char saved_string[NUMA_ZONELIST_ORDER_LEN];
	int ret;

	// Held from saving the old text until the new one is accepted or undone, so two writers cannot
	// mix their strings. zonelists_mutex is taken inside it, and only for the rebuild.
	MutexGuard guard(zl_order_mutex);
	if (write) {
		if (strlen(numa_zonelist_order) >= NUMA_ZONELIST_ORDER_LEN) {
			return -EINVAL;
		}
		strscpy(saved_string, numa_zonelist_order, sizeof(saved_string));
	}
	// proc_dostring puts the user's text in place before it has been checked, which is why a copy
	// was saved above. A read ends right after this call.
	ret = proc_dostring(table, write, buffer, length, ppos);
	if (ret || !write)
		return ret;

	{
		int oldval = user_zonelist_order;

		ret = __parse_numa_zonelist_order(numa_zonelist_order);
		if (ret) {
			/* Refused: the old text and setting stay. */
			user_zonelist_order = oldval;
			// Reading the setting after a refused write shows the value still in force.
			strscpy(numa_zonelist_order, saved_string, NUMA_ZONELIST_ORDER_LEN);
		} else if (oldval != user_zonelist_order) {
			MutexGuard zonelists_guard(zonelists_mutex);
			build_all_zonelists(nullptr, nullptr);
		}
	}
	return ret;
}

/* --------------------------------------------------------- contiguity */

struct page *__pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn,
				     struct zone *zone)
{
	/* end_pfn is exclusive: the last pfn of the step is end_pfn - 1. */
	end_pfn--;
	// Only the first and last pfn of the step are examined, so callers should pass at most one
	// pageblock at a time. Comparing zone ids also catches a step that ends in another zone or
	// node. A null result means that the step cannot be treated as one piece of the zone.
	if (!pfn_valid(start_pfn) || !pfn_valid(end_pfn))
		return nullptr;
	struct page *start_page = pfn_to_page(start_pfn);

	if (page_zone(start_page) != zone)
		return nullptr;
	struct page *end_page = pfn_to_page(end_pfn);

	if (page_zone_id(start_page) != page_zone_id(end_page))
		return nullptr;
	return start_page;
}

void set_zone_contiguous(struct zone *zone)
{
	unsigned long block_start_pfn = zone->zone_start_pfn;
	// The plus one gives a full step when the zone starts on a block boundary. With blocks of 512
	// pages and a zone starting at 700, the steps are 700 to 1024, then 1024 to 1536, and the last
	// is cut at the zone's end.
	unsigned long block_end_pfn = ALIGN(block_start_pfn + 1, pageblock_nr_pages);

	for (; block_start_pfn < zone_end_pfn(zone);
	     block_start_pfn = block_end_pfn, block_end_pfn += pageblock_nr_pages) {
		block_end_pfn = min(block_end_pfn, zone_end_pfn(zone));
		// One failing step ends the scan with the flag untouched. The function only ever sets it,
		// so clear_zone_contiguous has to be called before a zone that has changed is checked
		// again.
		if (!__pageblock_pfn_to_page(block_start_pfn, block_end_pfn, zone))
			return;
	}
	zone->contiguous = true;
}

void clear_zone_contiguous(struct zone *zone)
{
	zone->contiguous = false;
}

void __init page_alloc_init_late(void)
{
	struct zone *zone;

	// Code that walks the memory blocks must be finished by now. The contiguity scan that follows
	// relies on page descriptors and zone spans instead.
	memblock_discard();
	for_each_populated_zone(zone)
		set_zone_contiguous(zone);
}
