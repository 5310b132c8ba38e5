/*
 * Memory errors on free frames: a frame that memory_failure or soft
 * offlining poisons while it is free must never be handed out again, from
 * the buddy lists or from a processor's list of hot free pages, and the
 * poisoned-page count must come back when the frame is unpoisoned. A second
 * report on a poisoned frame in use keeps no reference of its caller's.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/hwpoison.h>
#include <varno/migrate_disable.h>
#include <varno/mm.h>
#include <varno/page-flags.h>

namespace {

constexpr int N = 32;
const gfp_t kinds[] = { GFP_HIGHUSER_MOVABLE, GFP_KERNEL, GFP_KERNEL | __GFP_RECLAIMABLE };

/* Allocates N pages of each kind on this processor and frees them; whether pfn was among them. */
bool allocations_hand_out(unsigned long pfn)
{
	static struct page *got[3][N];
	bool found = false;

	for (int k = 0; k < 3; k++)
		for (int i = 0; i < N; i++) {
			got[k][i] = alloc_page(kinds[k]);
			found |= got[k][i] && page_to_pfn(got[k][i]) == pfn;
		}
	for (int k = 0; k < 3; k++)
		for (int i = 0; i < N; i++)
			if (got[k][i])
				__free_page(got[k][i]);
	return found;
}

/*
 * A free frame hit by a memory error is retired where it lies, once: in the
 * buddy lists, or on this processor's list of hot pages where a frame just
 * freed sits (memory_failure moves it to the buddy lists first).
 */
void free_frame_retired(struct ktest *t)
{
	static const struct {
		const char *name;
		bool soft;      /* soft_offline_page, else memory_failure */
		bool drained;   /* the frame is in the buddy lists, else on this processor's list */
	} cases[] = {
		{ "memory_failure, processor list", false, false },
		{ "memory_failure, buddy", false, true },
		{ "soft_offline_page, buddy", true, true },
	};
	for (const auto &c : cases) {
		const long poisoned = atomic_long_read(&num_poisoned_pages);
		MigrateDisableGuard pin;
		struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE);
		KTEST_ASSERT(t, page);
		const unsigned long pfn = page_to_pfn(page);
		__free_page(page);
		if (c.drained)
			drain_all_pages(page_zone(pfn_to_page(pfn)));

		const int ret = c.soft ? soft_offline_page(pfn_to_page(pfn), 0) : memory_failure(pfn, 18, 0);
		KTEST_CASE_EQ(t, c.name, ret, 0);
		KTEST_CASE_EQ(t, c.name, PageHWPoison(pfn_to_page(pfn)), true);
		KTEST_CASE_EQ(t, c.name, allocations_hand_out(pfn), false);
		/* A second report on the frame changes nothing. */
		if (c.soft)
			KTEST_CASE_EQ(t, c.name, soft_offline_page(pfn_to_page(pfn), 0), -EBUSY);
		else
			KTEST_CASE_EQ(t, c.name, memory_failure(pfn, 18, 0), 0);
		KTEST_CASE_EQ(t, c.name, atomic_long_read(&num_poisoned_pages), poisoned + 1);
		KTEST_CASE_EQ(t, c.name, unpoison_memory(pfn), 0);
		KTEST_CASE_EQ(t, c.name, PageHWPoison(pfn_to_page(pfn)), false);
		KTEST_CASE_EQ(t, c.name, atomic_long_read(&num_poisoned_pages), poisoned);
	}
}

/*
 * A second report on a frame in use that is already poisoned changes
 * nothing: the first report keeps the reference it took, so the one the
 * caller hands over with MF_COUNT_INCREASED must be dropped, or the frame
 * could never be freed (unpoisoning refuses a page someone holds).
 */
void repeat_report_drops_caller_reference(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL);
	KTEST_ASSERT(t, page);
	const unsigned long pfn = page_to_pfn(page);
	const long poisoned = atomic_long_read(&num_poisoned_pages);

	/* A page of the kernel's own: poisoned and kept, not recoverable. */
	KTEST_EXPECT_EQ(t, memory_failure(pfn, 18, 0), -EBUSY);
	KTEST_EXPECT(t, PageHWPoison(page));
	const int count = page_count(page);
	get_page(page);
	KTEST_EXPECT_EQ(t, memory_failure(pfn, 18, MF_COUNT_INCREASED), 0);
	KTEST_EXPECT_EQ(t, page_count(page), count);
	KTEST_EXPECT_EQ(t, atomic_long_read(&num_poisoned_pages), poisoned + 1);

	/* Undone: down to the allocation's reference, which unpoisoning drops. */
	while (page_count(page) > 1)
		put_page(page);
	KTEST_EXPECT_EQ(t, unpoison_memory(pfn), 0);
	KTEST_EXPECT(t, !PageHWPoison(page));
	KTEST_EXPECT_EQ(t, atomic_long_read(&num_poisoned_pages), poisoned);
}

} // namespace

KTEST_SUITE(hwpoison, KTEST_CASE(free_frame_retired), KTEST_CASE(repeat_report_drops_caller_reference));
