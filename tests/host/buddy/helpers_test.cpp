/*
 * Page descriptor helpers, request-flag derivations and the host page
 * allocator other areas' tests rely on.
 */
#include "host_prefix.h"
#include <varno/mm.h>
#include <varno/gfp.h>
#include "host_unprefix.h"
#include "common/physmem_host.h"

#include <gtest/gtest.h>
#include <cstring>

extern "C" {
int page_group_by_mobility_disabled;
gfp_t gfp_allowed_mask = GFP_BOOT_MASK;
// Indexed by destructor number. Slots 0 and 2 are null, so code that looks one up must cope with
// null, as __put_page does by calling free_compound_page itself.
compound_page_dtor *const compound_page_dtors[NR_COMPOUND_DTORS] = { nullptr, free_compound_page, nullptr };
}

namespace {

TEST(GfpZone, HighestUsableZoneByModifiers)
{
	// __GFP_HIGHMEM or __GFP_MOVABLE alone still gives ZONE_NORMAL; only the two together reach
	// ZONE_MOVABLE. In the invalid rows __GFP_DMA wins over whatever is combined with it.
	struct Case {
		gfp_t gfp;
		int zone;
	} cases[] = {
		{ 0, ZONE_NORMAL },
		{ __GFP_DMA, ZONE_DMA },
		{ __GFP_HIGHMEM, ZONE_NORMAL },
		{ __GFP_DMA32, ZONE_DMA32 },
		{ __GFP_MOVABLE, ZONE_NORMAL },
		{ __GFP_MOVABLE | __GFP_DMA, ZONE_DMA },
		{ __GFP_MOVABLE | __GFP_HIGHMEM, ZONE_MOVABLE },
		{ __GFP_MOVABLE | __GFP_DMA32, ZONE_DMA32 },
		{ GFP_KERNEL, ZONE_NORMAL },
		{ GFP_HIGHUSER_MOVABLE, ZONE_MOVABLE },
		/* invalid combinations */
		{ __GFP_DMA | __GFP_DMA32, ZONE_DMA },
		{ __GFP_DMA | __GFP_HIGHMEM, ZONE_DMA },
		{ __GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32 | __GFP_MOVABLE, ZONE_DMA },
	};
	for (const auto &c : cases)
		EXPECT_EQ(gfp_zone(c.gfp), c.zone) << std::hex << c.gfp;
}

TEST(GfpMigratetype, MobilityBitsAndGroupingOff)
{
	EXPECT_EQ(gfpflags_to_migratetype(GFP_KERNEL), MIGRATE_UNMOVABLE);
	EXPECT_EQ(gfpflags_to_migratetype(__GFP_MOVABLE), MIGRATE_MOVABLE);
	EXPECT_EQ(gfpflags_to_migratetype(__GFP_RECLAIMABLE), MIGRATE_RECLAIMABLE);
	// The two mobility bits are read as a number, so setting both gives 3, which is neither of the
	// types checked above.
	EXPECT_EQ(gfpflags_to_migratetype(__GFP_RECLAIMABLE | __GFP_MOVABLE), 3);
	// This switch is a global shared by the whole test program, so it goes back to 0 once the
	// movable request has been seen to fall back to unmovable.
	page_group_by_mobility_disabled = 1;
	EXPECT_EQ(gfpflags_to_migratetype(__GFP_MOVABLE), MIGRATE_UNMOVABLE);
	page_group_by_mobility_disabled = 0;
}

TEST(PageLinks, ZoneNodeAndZoneId)
{
	struct page page;
	std::memset(static_cast<void *>(&page), 0, sizeof(page));
	// A flag set beforehand shows that set_page_links writes only its own fields of the flags
	// word.
	page.flags = 1UL << PG_dirty;
	set_page_links(&page, ZONE_NORMAL, 5, 0);
	EXPECT_EQ(page_zonenum(&page), ZONE_NORMAL);
	EXPECT_EQ(page_to_nid(&page), 5);
	// The node sits above three zone bits: node 5 and zone 2 give 5 * 8 + 2 = 42.
	EXPECT_EQ(page_zone_id(&page), (5 << 3) | 2);
	EXPECT_TRUE(PageDirty(&page));
	page_cpupid_reset_last(&page);
	// A reset sets all 17 bits of the field, giving 131071; the zone and node checked next must
	// survive it.
	EXPECT_EQ(page_cpupid_last(&page), (1 << 17) - 1);
	EXPECT_EQ(page_zonenum(&page), ZONE_NORMAL);
	EXPECT_EQ(page_to_nid(&page), 5);
}

TEST(PhysMem, DirectMapAndMemoryMapAgree)
{
	char *base = physmem_host_base();
	ASSERT_NE(base, nullptr);
	EXPECT_EQ(reinterpret_cast<unsigned long>(base) % (2UL << 20), 0u);
	EXPECT_EQ(__va(0), base);
	EXPECT_EQ(__pa(base + 0x5000), 0x5000u);
	// The offset within the page is dropped: 0x5123 lies in page 5.
	EXPECT_EQ(virt_to_page(base + 0x5123), pfn_to_page(5));
	EXPECT_EQ(page_to_pfn(physmem_host_map() + 7), 7u);
	EXPECT_EQ(page_address(pfn_to_page(9)), base + 9 * PAGE_SIZE);
	EXPECT_EQ(page_zonenum(pfn_to_page(0)), ZONE_DMA);
	EXPECT_EQ(page_zonenum(pfn_to_page(PHYSMEM_HOST_DMA_PAGES)), ZONE_DMA32);
}

TEST(PagesHost, AllocZeroCompoundAndFree)
{
	// Counts are compared with this starting value, so pages still held elsewhere do not matter.
	long live = pages_host_live_pages();
	struct page *p = alloc_pages(GFP_KERNEL | __GFP_ZERO | __GFP_COMP, 2);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(page_to_pfn(p) % 4, 0u);
	EXPECT_EQ(pages_host_live_pages(), live + 4);
	const char *mem = static_cast<const char *>(page_address(p));
	for (unsigned long i = 0; i < 4 * PAGE_SIZE; i++)
		ASSERT_EQ(mem[i], 0);
	EXPECT_TRUE(PageHead(p));
	EXPECT_EQ(compound_order(p), 2u);
	for (int i = 1; i < 4; i++) {
		EXPECT_EQ(compound_head(p + i), p);
		EXPECT_EQ(page_ref_count(p + i), 0);
	}
	get_page(p + 3); /* a tail reference counts on the head */
	EXPECT_EQ(page_count(p), 2);
	// Dropping through a different tail takes the head's count from 2 to 1, so all four pages stay
	// live until the final put_page.
	put_page(p + 1);
	EXPECT_EQ(pages_host_live_pages(), live + 4);
	put_page(p);
	EXPECT_EQ(pages_host_live_pages(), live);

	unsigned long a = __get_free_pages(GFP_DMA, 0);
	ASSERT_NE(a, 0u);
	EXPECT_LT(__pa(a), PHYSMEM_HOST_DMA_PAGES * PAGE_SIZE);
	free_pages(a, 0);
	free_pages(0, 3); /* ignored */
	EXPECT_EQ(pages_host_live_pages(), live);
}

TEST(PagesHost, FailureInjectionAndOrderLimit)
{
	{
		// One allocation succeeds and the next fails. The inner block ends the injection, so the
		// null for MAX_ORDER below comes from the order alone.
		PagesHostFailAfter f(1);
		struct page *p = alloc_page(GFP_KERNEL);
		EXPECT_NE(p, nullptr);
		EXPECT_EQ(alloc_page(GFP_KERNEL), nullptr);
		__free_page(p);
	}
	EXPECT_EQ(alloc_pages(GFP_KERNEL, MAX_ORDER), nullptr);
}

} // namespace
