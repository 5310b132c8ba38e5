/*
 * The zones, sections and zonelists the boot built, checked against the
 * boot memory blocks they were derived from. Suites run as a late initcall,
 * while the boot-time zone ranges (init data) are still in place.
 */
#include <varno/ktest.h>
#include <varno/mmzone.h>
#include <varno/mm.h>
#include <varno/memblock.h>
#include <varno/mminit.h>
#include <varno/sparse.h>
#include <varno/nodemask.h>
#include <varno/kernel.h>
#include <asm/setup.h>
#include <asm/e820.h>

/* Pages of node nid's memory blocks inside [start, end). */
static unsigned long node_pages_in(int nid, unsigned long start, unsigned long end)
{
	unsigned long s, e, pages = 0;
	int i;

	for_each_mem_pfn_range(i, nid, &s, &e, nullptr) {
		s = clamp(s, start, end);
		e = clamp(e, start, end);
		pages += e - s;
	}
	return pages;
}

static void zone_counts_match_memory_blocks(struct ktest *t)
{
	int nid;

	for_each_online_node(nid) {
		struct pglist_data *pgdat = NODE_DATA(nid);
		unsigned long node_start, node_end, present = 0;

		get_pfn_range_for_nid(nid, &node_start, &node_end);
		for (int z = 0; z < MAX_NR_ZONES; z++) {
			struct zone *zone = &pgdat->node_zones[z];

			if (!zone->spanned_pages)
				continue;
			/* Without a movable zone every page of a zone's span is its own. */
			if (!zone_movable_pfn[nid])
				KTEST_EXPECT_EQ(t, zone->present_pages,
						node_pages_in(nid, zone->zone_start_pfn, zone_end_pfn(zone)));
			KTEST_EXPECT(t, zone->zone_start_pfn >= node_start);
			KTEST_EXPECT(t, zone_end_pfn(zone) <= node_end);
			KTEST_EXPECT(t, zone->managed_pages <= zone->present_pages);
			KTEST_EXPECT_EQ(t, zone->initialized, 1);
			KTEST_EXPECT_EQ(t, zone->node, nid);
			present += zone->present_pages;
		}
		KTEST_EXPECT_EQ(t, present, node_pages_in(nid, 0, ~0UL));
		KTEST_EXPECT_EQ(t, pgdat->node_present_pages, present);
	}
}

static void zone_ranges_follow_the_x86_limits(struct ktest *t)
{
	const unsigned long limit[] = { min(0x1000UL, max_low_pfn), min(0x100000UL, max_low_pfn),
					max_low_pfn };
	unsigned long start = find_min_pfn_with_active_regions();

	/* Zone ranges are consecutive from the lowest memory pfn, each ending at its limit. */
	for (int z = ZONE_DMA; z <= ZONE_NORMAL; z++) {
		KTEST_EXPECT_EQ(t, arch_zone_lowest_possible_pfn[z], start);
		KTEST_EXPECT_EQ(t, arch_zone_highest_possible_pfn[z], max(limit[z], start));
		start = arch_zone_highest_possible_pfn[z];
	}
	KTEST_EXPECT_EQ(t, arch_zone_highest_possible_pfn[ZONE_MOVABLE], 0);
}

static void every_memory_page_has_its_descriptor(struct ktest *t)
{
	unsigned long s, e;
	int i, nid;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &s, &e, &nid) {
		/* First, last and a few pages between: each valid, in a zone that spans it. */
		for (unsigned long pfn = s; pfn < e; pfn += max(1UL, (e - s) / 7)) {
			KTEST_ASSERT(t, pfn_valid(pfn));
			KTEST_ASSERT(t, present_section_nr(pfn_to_section_nr(pfn)));
			struct page *page = pfn_to_page(pfn);

			KTEST_EXPECT_EQ(t, page_to_pfn(page), pfn);
			KTEST_EXPECT_EQ(t, page_to_nid(page), nid);
			KTEST_EXPECT(t, zone_spans_pfn(page_zone(page), pfn));
		}
		KTEST_EXPECT(t, pfn_valid(e - 1));
	}
}

static void section_numbers_round_trip(struct ktest *t)
{
	unsigned long checked = 0;

	for (unsigned long nr = 0; nr < NR_MEM_SECTIONS && checked < 64; nr++) {
		if (!mem_section[SECTION_NR_TO_ROOT(nr)]) {
			nr |= SECTION_ROOT_MASK;
			continue;
		}
		struct mem_section *ms = __nr_to_section(nr);

		if (!valid_section(ms))
			continue;
		KTEST_EXPECT_EQ(t, __section_nr(ms), nr);
		KTEST_EXPECT(t, ms->pageblock_flags != nullptr);
		KTEST_EXPECT(t, sparse_decode_mem_map(ms->section_mem_map, nr) ==
				pfn_to_page(section_nr_to_pfn(nr)));
		checked++;
	}
	KTEST_EXPECT(t, checked > 0);
}

static void zonelists_fall_back_from_the_local_node(struct ktest *t)
{
	int nid;

	for_each_online_node(nid) {
		struct pglist_data *pgdat = NODE_DATA(nid);
		struct zoneref *z = pgdat->node_zonelists[ZONELIST_NOFALLBACK]._zonerefs;
		int last_idx = MAX_NR_ZONES;
		int managed = 0, listed = 0;

		/* This node only, highest zone first, every managed zone once. */
		for (; z->zone; z++, listed++) {
			KTEST_EXPECT_EQ(t, z->zone->node, nid);
			KTEST_EXPECT(t, z->zone_idx < last_idx);
			KTEST_EXPECT_EQ(t, z->zone_idx, zone_idx(z->zone));
			last_idx = z->zone_idx;
		}
		for (int i = 0; i < MAX_NR_ZONES; i++)
			managed += managed_zone(&pgdat->node_zones[i]);
		KTEST_EXPECT_EQ(t, listed, managed);

		/* The fallback list starts with the same local zones. */
		struct zoneref *f = pgdat->node_zonelists[ZONELIST_FALLBACK]._zonerefs;

		z = pgdat->node_zonelists[ZONELIST_NOFALLBACK]._zonerefs;
		if (current_zonelist_order == ZONELIST_ORDER_NODE)
			for (; z->zone; z++, f++)
				KTEST_EXPECT(t, f->zone == z->zone);
	}
}

/*
 * The start-up summary's totals: every whole page of the firmware's RAM
 * above page 0 is present in a node, and what the page allocator manages
 * leaves out at least the kernel image.
 */
static void memory_totals_match_the_firmware_map(struct ktest *t)
{
	unsigned long firmware = 0, present = 0;
	for (u32 i = 0; i < e820->nr_map; i++) {
		const struct e820entry *e = &e820->map[i];
		if (e->type != E820_RAM)
			continue;
		unsigned long start = PFN_UP(e->addr), end = PFN_DOWN(e->addr + e->size);
		start = max(start, 1UL);
		if (end > start)
			firmware += end - start;
	}
	pg_data_t *pgdat;
	for_each_online_pgdat(pgdat)
		present += pgdat->node_present_pages;
	KTEST_EXPECT_EQ(t, present, firmware);
	const unsigned long image = PFN_UP(__pa_symbol(_end)) - PFN_DOWN(__pa_symbol(_text));
	KTEST_EXPECT(t, totalram_pages + image <= present);
	KTEST_EXPECT(t, totalram_pages > present / 2);
}

KTEST_SUITE(mm_zones,
	    KTEST_CASE(memory_totals_match_the_firmware_map),
	    KTEST_CASE(zone_counts_match_memory_blocks),
	    KTEST_CASE(zone_ranges_follow_the_x86_limits),
	    KTEST_CASE(every_memory_page_has_its_descriptor),
	    KTEST_CASE(section_numbers_round_trip),
	    KTEST_CASE(zonelists_fall_back_from_the_local_node));
